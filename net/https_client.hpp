// The HTTPS client of the manager: one request per connection, HTTP/1.1, with a deadline for
// the whole exchange (connect, handshake, request, response).
//
// Server certificates are checked in one of three ways:
//   - Pinned: the SHA-256 of the DER of the first certificate the server presents, as 64
//     lower-case hex characters, must equal the pin exactly. No chain, name or date check
//     applies (our servers present self-signed certificates naming no address); the handshake's
//     own signatures are still verified by TLS. An empty pin matches no certificate, so a pin
//     that could not be read fails closed. No certificate at all fails with "peer presented no
//     certificate", any other one with "peer certificate does not match the pinned fingerprint".
//   - AnyCertificate: whatever the server presents is accepted and its fingerprint reported
//     (used to learn a fingerprint before pinning it, or when only "is anybody there" counts).
//   - SystemRoots: ordinary verification against the system's CA bundle and the host name.
// A client certificate (PEM certificate and key) is presented when the server asks for one.
//
// Errors read the way Go's HTTP client words them: `Get "https://127.0.0.1:9001/health": ...`.
// A refused or unreachable connection carries errno ECONNREFUSED (or the connect errno), a
// deadline that passed carries ETIMEDOUT, so callers can tell them apart with sysErrno().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/error.hpp"

namespace kessimbar::net {

namespace http = boost::beast::http;

enum class ServerCheck { Pinned, AnyCertificate, SystemRoots };

struct ClientOptions {
  ServerCheck check = ServerCheck::Pinned;
  std::string pinnedFingerprint;  // for Pinned
  std::string clientCertPem;      // both empty: no client certificate
  std::string clientKeyPem;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  std::size_t bodyLimit = 64u << 20;         // larger response bodies fail the request...
  bool cutAtLimit = false;  // ...unless this is set: then the body is cut at bodyLimit, the rest
                            // is left unread, and no error is raised
};

struct ClientRequest {
  http::verb method = http::verb::get;
  std::string target = "/";  // path and query
  http::fields headers;      // Host, Content-Length and User-Agent are set by the client
  std::string body;
};

struct ClientResponse {
  unsigned status = 0;
  http::fields headers;
  std::string body;
  std::string peerFingerprint;  // of the server's leaf certificate
  std::string peerCertificate;  // that leaf certificate, DER
};

// The cap on answers read from peers and from the local daemon: 1 MiB, cut without an error.
inline constexpr std::size_t kLimitedBodyBytes = 1u << 20;
inline ClientOptions readBodyLimited(ClientOptions options) {
  options.bodyLimit = kLimitedBodyBytes;
  options.cutAtLimit = true;
  return options;
}

// Sends one request to https://host:port and reads the whole answer.
common::Result<ClientResponse> httpsRequest(std::string_view host, std::uint16_t port,
                                            const ClientRequest& request,
                                            const ClientOptions& options);

}  // namespace kessimbar::net
