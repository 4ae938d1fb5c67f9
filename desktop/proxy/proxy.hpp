// The desktop's loopback proxy: an HTTP/1.1 server on 127.0.0.1 at a port the system picks that
// forwards every request to one fixed upstream (the companion over plain HTTP, or the manager
// daemon over pinned HTTPS).
//
// start_proxy binds the listener, builds the immutable ProxyConfig (shared by reference
// counting with every task of the proxy) and spawns the accept loop; it returns the proxy URL
// "http://127.0.0.1:<port>" and an AbortHandle. Aborting closes the listener — new connections
// are refused — while connections and WebSocket relays already running carry on.
//
// Each request: WebSocket upgrades go to forward_websocket_upgrade; "/__kessimbar_logout" is
// answered here (session cleared, then expired); everything else is forwarded through the
// config's HTTP client with the headers rewritten (hop-by-hop names dropped, values with
// control bytes dropped, the last acceptable value of a name wins), "x-kessimbar-client" set,
// the bearer token added when the page sent no Authorization, and the optional signer's headers
// set last. Methods other than POST, PUT, DELETE, PATCH, HEAD and OPTIONS go upstream as GET.
// Connection failures and time-outs call on_upstream_down; every send failure answers 502
// "Proxy error: <text>". A Set-Cookie that clears "gatekeeperSession" calls on_session_cleared
// then on_session_expired; a 401 to a GET that accepts text/html becomes a small HTML page and
// calls on_session_expired. Response bodies are relayed chunk by chunk as they arrive.
//
// Loopback gate: requests whose Host is not this proxy's own loopback authority, and
// state-changing requests or upgrades whose Origin is not an http(s) loopback origin (any port)
// or that say "Sec-Fetch-Site: cross-site", are refused with 403 before the upstream is
// contacted.
//
// Diagnostics are single lines on standard error ("Proxy accept error: ...",
// "Proxy connection error: ...", "ws upgrade: ..."). Callbacks run on runtime worker threads,
// possibly several at once, and must be thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.hpp"
#include "net/http_client_async.hpp"

namespace kessimbar::desktop::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The word that names the desktop webview framework in "x-kessimbar-client".
inline constexpr std::string_view kClientWord = "webkitgtk";

using Hook = std::function<void()>;
using SignerHeaders = std::vector<std::pair<std::string, std::string>>;
using RequestSigner = std::function<SignerHeaders(
    std::string_view method, std::string_view pathAndQuery, std::string_view body)>;
using SessionCookie = std::function<std::optional<std::string>()>;

struct ProxyConfig {
  std::string upstream_authority;
  std::string upstream_base;
  std::optional<std::string> bearer_token;
  std::optional<std::string> pinned_fingerprint;
  RequestSigner request_signer;  // empty: absent
  Hook on_session_expired;       // empty: absent
  Hook on_session_cleared;       // empty: absent
  SessionCookie session_cookie;  // empty: absent
  Hook on_upstream_down;         // empty: absent
  std::shared_ptr<net::HttpClient> http_client;
  bool plain_http = false;
  // The proxy's own port, for the loopback gate.
  std::uint16_t listen_port = 0;
};

using ConfigPtr = std::shared_ptr<const ProxyConfig>;

// Cancels a proxy's accept loop. Copies share one state; abort() may be called from any thread
// and more than once.
class AbortHandle {
 public:
  struct State;
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void abort() const;
  bool aborted() const;

 private:
  std::shared_ptr<State> state_;
};

struct ProxyStarted {
  std::string url;
  AbortHandle abort;
};

// The request as the connection task read it: head and whole body.
using ProxyRequest = http::request<http::string_body>;

// The page's connection after a 101 went out: the socket and any bytes the page had already
// sent beyond its upgrade request.
struct UpgradedConnection {
  asio::ip::tcp::socket socket;
  std::string buffered;
};

// What handle_request answers: a fixed body, or the upstream's streamed body; on_upgrade, when
// set, receives the page's connection once a 101 has been sent (or the reason it was not).
struct ProxyResponse {
  unsigned status = 200;
  net::HeaderList headers;
  std::string body;
  std::unique_ptr<net::HttpClientResponse> upstream;
  std::function<void(common::Result<UpgradedConnection>)> on_upgrade;
};

// Where connections run. `workers` are executors each served by exactly one thread (the
// runtime's workers): the listener lives on the first, and accepted connections are placed on
// them in turn; a connection's task, its upstream exchanges, time-outs and WebSocket relay then
// all stay on that one thread, with no strand and no hand-off between threads. When `workers`
// is empty, everything runs on the caller's executor, each connection on a strand of it (that
// executor may be served by several threads).
asio::awaitable<common::Result<ProxyStarted>> start_proxy(
    std::string upstream, std::optional<std::string> bearer_token,
    std::optional<std::string> pinned_fingerprint, RequestSigner request_signer,
    Hook on_session_expired, Hook on_session_cleared, SessionCookie session_cookie,
    Hook on_upstream_down, std::shared_ptr<net::HttpClient> http_client,
    std::vector<asio::any_io_executor> workers = {});

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> listener,
                                  ConfigPtr config, std::shared_ptr<AbortHandle::State> abort,
                                  std::vector<asio::any_io_executor> workers);
asio::awaitable<void> serve_connection(asio::ip::tcp::socket stream, ConfigPtr config);
asio::awaitable<ProxyResponse> handle_request(ProxyRequest request, ConfigPtr config);

bool is_websocket_upgrade(const http::fields& headers);
bool accepts_html(std::string_view method, std::string_view savedAccept);
bool response_clears_session(const http::fields& headers);
void call_hook(const Hook& hook);

// The path and query of a request target as received; an absolute-form target
// ("http://host:port/p?q") gives its path and query only, and an empty one "/".
std::string path_and_query(std::string_view target);

// Whether the request passes the loopback gate; the 403 answer when it does not.
std::optional<ProxyResponse> loopback_gate(const ProxyRequest& request, const ProxyConfig& config);

// Byte rules shared with the relay.
bool visible_ascii_or_tab(std::string_view value);      // TAB or 0x20..0x7E only
bool forwardable_header_value(std::string_view value);  // no 0x00-0x08, 0x0A-0x1F, 0x7F
bool is_header_token(std::string_view name);            // RFC 9110 token
// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool status_allows_body(unsigned status);

// One diagnostic line on standard error (a line feed is added). Tests may capture the lines.
void print_diag(std::string_view line);
void set_diag_sink_for_testing(std::function<void(std::string_view)> sink);

}  // namespace kessimbar::desktop::proxy
