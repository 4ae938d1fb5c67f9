// The HTTPS server of the manager's API: HTTP/1.1 over TLS, one thread per connection.
//
// start() binds the address and port (SO_REUSEADDR, as Go's listeners do) and begins accepting
// at once. A port that cannot be bound fails with Go's text, e.g.
// "listen tcp 0.0.0.0:41250: bind: address already in use" (errno EADDRINUSE), so a caller can
// log it and try its next port. Port 0 takes an ephemeral port; port() tells which.
//
// TLS: the one certificate and key given as PEM. The handshake asks the client for a
// certificate but neither requires nor verifies one: any certificate is accepted (its
// possession is still proven by the handshake signature), none is fine too. Handlers see the
// SHA-256 of the client leaf's DER as lower-case hex ("" without one) and the TCP peer address.
// Protocols, suites, renegotiation and session resumption follow net/tls_settings.hpp; a
// resumed session keeps the client certificate of its first handshake.
//
// Connections: each accepted connection is served on its own thread with blocking reads and
// writes, so a handler may take as long as it needs without holding up any other connection.
// A new connection is closed at once when it does not fit the caps on live connections:
// maxConnections in all; callers from other than loopback addresses share all but
// loopbackReserve of them, and each such address holds at most maxPerRemoteAddress, so that
// hosts on the network cannot take the slots of the machine's own programs. Requests on a
// connection are served one after another (keep-alive) until either side asks to close.
//
// Limits: the TLS handshake (handshakeTimeout, by default the same) and each request head must
// arrive within headerTimeout from the moment the server starts waiting for them; between requests
// a connection may sit idle for idleTimeout; a request head over maxHeaderBytes is answered 431 and
// the connection closed. Request bodies have no limit and no time-out here: handlers read them in
// pieces and decide (Request::readAll takes the limit). When the handler answers without having
// read the whole body, the rest is dropped if it has already arrived; otherwise the answer says
// "Connection: close" and the connection ends after it (the server never waits for a body
// nobody reads, so a refusal such as 413 goes out at once).
// A client sending "Expect: 100-continue" gets "100 Continue" when the handler first reads.
// Malformed requests are answered 400 as Go's server does ("400 Bad Request: <reason>").
// A handler that throws has its connection closed (and the exception logged).
//
// Plain HTTP (plainHTTP): the same server without TLS, for loopback helpers that browsers reach
// by http://; no certificate is needed, and handlers see tls() false and no client fingerprint.
//
// stop(grace): stops accepting, closes idle connections, lets the requests in progress
// finish for up to `grace`, then closes whatever is still open, and returns once every
// connection thread has ended and been joined (a handler that never returns keeps stop
// waiting). The
// destructor stops with no grace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "net/http_handler.hpp"

namespace kessimbar::net {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;
  // Serve HTTP without TLS; certPem and keyPem are then unused.
  bool plainHTTP = false;
  std::string certPem;
  std::string keyPem;
  std::size_t maxConnections = 256;
  // Slots only loopback callers may take (all of them when it is not below maxConnections).
  std::size_t loopbackReserve = 32;
  // Live connections one address other than loopback may hold.
  std::size_t maxPerRemoteAddress = 32;
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds idleTimeout{120000};
  // The TLS handshake's own limit; unset: headerTimeout.
  std::optional<std::chrono::milliseconds> handshakeTimeout;
  std::size_t maxHeaderBytes = 1 << 20;
  // Receives the server's diagnostics, one line each without a line feed ("http: TLS
  // handshake error from 1.2.3.4:5: ...", "http: panic serving ..."). Empty: not logged.
  std::function<void(std::string_view)> errorLog;
  // Called once if accepting fails for good (not for stop()); the server then accepts no more.
  std::function<void(const common::Error&)> serveFailed;
};

class HttpsServer {
 public:
  static common::Result<std::unique_ptr<HttpsServer>> start(ServerOptions options, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // Live connections (accepted and not yet closed).
  std::size_t connections() const;
  void stop(std::chrono::milliseconds grace);

  struct State;
  struct Connection;

 private:
  explicit HttpsServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kessimbar::net
