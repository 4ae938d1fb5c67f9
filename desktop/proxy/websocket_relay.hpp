// The WebSocket upgrade relay of the loopback proxy.
//
// forward_websocket_upgrade opens its own TLS connection to the proxy's upstream (pinned with
// the proxy's fingerprint, else ordinary verification; never a client certificate), writes a
// hand-built GET upgrade request (the page's headers but Host and Cookie, our Host and
// X-Kessimbar-Client, the merged cookie, the bearer token, the signer's headers), reads the
// response head (1 KiB reads, at most 64 KiB without its end) and either answers the page with
// the upstream's 101 — and bridges the two connections byte for byte, forwarding bytes that
// arrived early in either direction first — or passes the upstream's refusal through. Plain-HTTP
// upstreams are refused before any connection. Every failure answers 502 text/plain with the
// failure text and writes "ws upgrade: <text>" on standard error; a failed TCP connection also
// calls on_upstream_down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl/stream.hpp>

#include "desktop/proxy/proxy.hpp"

namespace kessimbar::desktop::proxy {

struct UpstreamHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string leftover;
};

// The relay's upstream connection: TCP wrapped in TLS, with the settings that made it.
struct UpstreamConnection {
  asio::ip::tcp::socket socket;
  asio::ssl::stream<asio::ip::tcp::socket&> tls;
  net::TlsConnState state;
  net::TlsSettings settings;

  UpstreamConnection(asio::ip::tcp::socket s, net::TlsSettings cfg)
      : socket(std::move(s)), tls(socket, cfg->context()), settings(std::move(cfg)) {}
};

asio::awaitable<ProxyResponse> forward_websocket_upgrade(ProxyRequest request, ConfigPtr config);
ProxyResponse ws_error_response(std::string_view message);
std::optional<std::size_t> find_head_end(std::string_view bytes);
common::Result<UpstreamHead> parse_upstream_head(std::string_view head, std::string leftover);
asio::awaitable<void> bridge_websocket(common::Result<UpgradedConnection> page,
                                       std::unique_ptr<UpstreamConnection> upstream,
                                       std::string leftover);

// The bytes of the upgrade request for the page's request (exposed for tests).
std::string build_upgrade_request(const ProxyRequest& request, const ProxyConfig& config);

}  // namespace kessimbar::desktop::proxy
