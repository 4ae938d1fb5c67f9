// The TLS client context of the manager's HTTPS clients (https_client and https_stream):
// one place that applies the project's TLS settings, the server check of ClientOptions
// (pinned leaf, any certificate, or the system roots) and the client certificate.
//
// The pinned and any-certificate checks replace OpenSSL's chain verification with a look at
// the leaf alone; what they saw and why they refused is kept in ServerCheckState, which must
// outlive every connection made with the context, so the caller can word a failed handshake.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/error.hpp"
#include "net/https_client.hpp"

namespace kessimbar::net {

struct ServerCheckState {
  ServerCheck check = ServerCheck::Pinned;
  std::string pin;
  std::string seen;               // fingerprint of the presented leaf
  const char* refusal = nullptr;  // set when the check refused the leaf
};

// Sets up ctx for options; state must outlive the context's connections.
common::Status prepareClientContext(boost::asio::ssl::context& ctx, const ClientOptions& options,
                                    ServerCheckState& state);

// Server name (SNI) and, for SystemRoots, the name or address to verify, on one connection.
void prepareClientConnection(SSL* ssl, const std::string& host, ServerCheck check);

// Resolves, connects and completes the TLS handshake of a client stream, within the expiry
// the caller set on its lowest layer. Errors as Go's dialer and TLS client word them
// ("dial tcp 10.0.0.2:41250: connect: connection refused", "tls: ..."), carrying the errno
// (ETIMEDOUT for the expiry).
boost::asio::awaitable<common::Status> openClientStream(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host,
    std::uint16_t port, ServerCheck check, const ServerCheckState& state);

// "tls: <why the handshake failed>".
std::string handshakeErrorText(const ServerCheckState& state, const boost::system::error_code& ec);

// "host:port" as a URL or a Host header carries it (an IPv6 literal in brackets).
std::string hostPort(std::string_view host, std::uint16_t port);

}  // namespace kessimbar::net
