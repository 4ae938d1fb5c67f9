// One HTTPS exchange whose bodies stream both ways, for relaying a request to another server:
// the request body is read from a BodyReader and sent as it comes (with its Content-Length, or
// chunked when its length is unknown), the answer's head is handed over as soon as it arrives
// and its body in pieces as they arrive. Nothing is buffered whole and no body has a limit.
//
// A fresh connection per exchange, closed at its end. Server check and client certificate
// follow ClientOptions (net/https_client.hpp); options.timeout limits only the connection and
// TLS handshake — once connected, the exchange lasts until the server has answered, either side
// fails, or a handler refuses (a caller that went away). bodyLimit is not used.
//
// Errors are transport texts without a URL: "dial tcp 10.0.0.2:41250: connect: connection
// refused", "tls: peer certificate does not match the pinned fingerprint", "EOF" ... . Whether
// the head had already been handed over tells a caller whether it can still answer in its own
// words.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "common/error.hpp"
#include "net/http_handler.hpp"
#include "net/https_client.hpp"

namespace kessimbar::net {

struct StreamRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query
  // Sent as given (Host included); Content-Length and Transfer-Encoding are set here.
  http::fields headers;
  BodyReader* body = nullptr;  // nullptr: no body
  // With a body: its length, nullopt for chunked.
  std::optional<std::uint64_t> contentLength;
};

struct StreamHandlers {
  // The answer's status and headers (framing headers included, as the server sent them).
  std::function<common::Status(unsigned status, const http::fields& headers)> head;
  // One piece of the answer's body.
  std::function<common::Status(std::string_view chunk)> chunk;
};

common::Status httpsStream(std::string_view host, std::uint16_t port, const StreamRequest& request,
                           const ClientOptions& options, const StreamHandlers& handlers);

}  // namespace kessimbar::net
