// The asynchronous HTTP/1.1 client (Asio coroutines) used by the desktop's loopback proxies.
//
// send() takes a method, an absolute http/https URL, a header list and an optional body, and
// completes with the response head once it arrived; the body is then read chunk by chunk with
// nextChunk(), exactly as the server sent it (no Content-Encoding is decoded and no
// Accept-Encoding is added). The client sets Host from the URL and Content-Length from the body
// (POST, PUT and PATCH without a body say 0), adds no other header of its own, and drops a
// caller's Transfer-Encoding. A later header of the same name replaces an earlier one.
//
// TLS uses the configured TlsSettings (pinned, or the default ordinary verification); the
// server name indication is sent only for DNS names. An optional cookie jar stores the
// cookies responses set and adds a Cookie header to requests that carry none.
//
// A body framed by Content-Length is read straight from the connection into the caller's
// buffer; chunked and close-delimited bodies go through the HTTP parser.
//
// Connections are kept alive and reused per scheme, host and port once a response body has
// been read to its end. A reused connection that turns out closed before any byte of the
// request went out is replaced by a fresh one, once; a request that was written is never sent
// again (the server may have acted on it), and its loss fails with "connection closed before
// message completed".
//
// Failures are common::Error values. isConnectFailure holds when the connection could not be
// established (name resolution, TCP connect or TLS handshake; such errors carry ENOTCONN);
// isTimeout when the optional total time-out of one exchange (connect, request, head and body)
// or a system time-out ended it (ETIMEDOUT). The client is shared by reference counting and may
// be used from any number of coroutines at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "common/error.hpp"
#include "net/cookie_jar.hpp"
#include "net/pinning.hpp"

namespace kessimbar::net {

bool isConnectFailure(const common::Error& e);
bool isTimeout(const common::Error& e);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

struct HttpClientOptions {
  std::shared_ptr<CookieJar> cookies;  // none: cookies are neither stored nor sent
  TlsSettings tls;                     // none: default_tls_config()
  // Total time-out of one exchange, from the start of send() to the end of the body.
  std::optional<std::chrono::milliseconds> timeout;
  // Idle connections kept per scheme, host and port. By default every connection whose exchange
  // ended cleanly is kept, so the pool never holds more than were in use at once: a cap below
  // the callers' concurrency would close and reopen connections under steady load.
  std::size_t maxIdlePerHost = std::numeric_limits<std::size_t>::max();
  std::chrono::seconds idleTimeout{90};
};

class HttpClientResponse;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> create(HttpClientOptions options);
  ~HttpClient();

  boost::asio::awaitable<common::Result<std::unique_ptr<HttpClientResponse>>> send(
      HttpClientRequest request);

  const std::shared_ptr<CookieJar>& cookieJar() const { return options_.cookies; }
  const TlsSettings& tls() const { return options_.tls; }

  struct Connection;
  struct Pool;

 private:
  explicit HttpClient(HttpClientOptions options);
  // A kept-alive connection for the key that still looks usable, or none.
  std::shared_ptr<Connection> takeIdle(const std::string& key);
  // Keeps a connection whose exchange ended cleanly for reuse, or closes it.
  void release(const std::shared_ptr<Connection>& conn, bool reusable);

  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
  friend class HttpClientResponse;
};

class HttpClientResponse {
 public:
  ~HttpClientResponse();
  unsigned status() const { return status_; }
  const boost::beast::http::fields& headers() const { return headers_; }
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  // Whether a body follows the head (not for HEAD requests, 1xx, 204, 304).
  bool hasBody() const { return hasBody_; }
  // The next piece of the body; an empty string once the body is complete.
  boost::asio::awaitable<common::Result<std::string>> nextChunk();
  // The next piece of the body, up to n bytes into buf; 0 once the body is complete. Waits for
  // the upstream only when none of the body has arrived yet.
  boost::asio::awaitable<common::Result<std::size_t>> read(char* buf, std::size_t n);
  // Body bytes that already arrived with the head, up to n, without waiting: the start of a
  // Content-Length body (0 for other framings, or when nothing is there yet).
  std::size_t readArrived(char* buf, std::size_t n);

 private:
  friend class HttpClient;
  HttpClientResponse() = default;
  struct State;
  std::unique_ptr<State> state_;
  unsigned status_ = 0;
  boost::beast::http::fields headers_;
  std::optional<std::uint64_t> contentLength_;
  bool hasBody_ = false;
};

// The pinned client of the desktop: a cookie jar (optionally seeded with the session cookie
// for "https://<address>", "; Path=/" added when the text has no ";"), and either pinned TLS
// (with the identity as client certificate when given) or the default verification (with the
// identity when it is usable, silently without otherwise).
struct ClientIdentity {
  std::string certPem;
  std::string keyPem;
};

common::Result<std::pair<std::shared_ptr<HttpClient>, std::shared_ptr<CookieJar>>>
build_pinned_client(std::string_view address, const std::optional<std::string>& sessionCookie,
                    const std::optional<std::string>& fingerprint,
                    const std::optional<ClientIdentity>& identity);

common::Result<std::pair<std::shared_ptr<HttpClient>, std::shared_ptr<CookieJar>>>
build_server_client(std::string_view address, const std::optional<std::string>& sessionCookie,
                    const std::optional<std::string>& fingerprint);

}  // namespace kessimbar::net
