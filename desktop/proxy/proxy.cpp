#include "desktop/proxy/proxy.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"
#include "desktop/proxy/websocket_relay.hpp"
#include "net/http_date.hpp"
#include "net/loopback.hpp"

namespace kessimbar::desktop::proxy {

namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::string_view kSessionPage =
    "<html><body>Session expired. Returning to server list...</body></html>";

std::mutex diagMu;
std::function<void(std::string_view)> diagSink;

// The first value of a header, "" when the header is missing or holds a byte outside TAB and
// 0x20..0x7E.
std::string firstVisible(const http::fields& h, std::string_view name) {
  auto it = h.find(name);
  if (it == h.end()) return {};
  std::string_view v = it->value();
  return visible_ascii_or_tab(v) ? std::string(v) : std::string();
}

ProxyResponse textResponse(unsigned status, std::string_view contentType, std::string body) {
  ProxyResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(contentType));
  r.body = std::move(body);
  return r;
}

}  // namespace

// ---- small predicates ------------------------------------------------------------------------

bool visible_ascii_or_tab(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool forwardable_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  }
  return true;
}

bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_websocket_upgrade(const http::fields& headers) {
  std::string connection = common::asciiLower(firstVisible(headers, "connection"));
  std::string upgrade = common::asciiLower(firstVisible(headers, "upgrade"));
  return connection.find("upgrade") != std::string::npos && upgrade == "websocket";
}

bool accepts_html(std::string_view method, std::string_view savedAccept) {
  return method == "GET" && savedAccept.find("text/html") != std::string_view::npos;
}

bool response_clears_session(const http::fields& headers) {
  for (const auto& field : headers) {
    if (field.name() != http::field::set_cookie) continue;
    std::string_view v = field.value();
    if (!visible_ascii_or_tab(v)) continue;
    if (v.find("gatekeeperSession") == std::string_view::npos) continue;
    std::string lower = common::asciiLower(v);
    if (lower.find("max-age=0") != std::string::npos ||
        lower.find("expires=thu, 01 jan 1970") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string path_and_query(std::string_view target) {
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      auto rest = target.find_first_of("/?", scheme + 3);
      if (rest == std::string_view::npos) return "/";
      if (target[rest] == '?') return "/" + std::string(target.substr(rest));
      target = target.substr(rest);
    }
  }
  return target.empty() ? std::string("/") : std::string(target);
}

bool status_allows_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void call_hook(const Hook& hook) {
  if (hook) hook();
}

void print_diag(std::string_view line) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(diagMu);
    sink = diagSink;
  }
  if (sink) {
    sink(line);
    return;
  }
  std::string text(line);
  text += '\n';
  // One write per line, so lines from several threads never interleave.
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void set_diag_sink_for_testing(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(diagMu);
  diagSink = std::move(sink);
}

// ---- abort handle ----------------------------------------------------------------------------

struct AbortHandle::State {
  std::shared_ptr<tcp::acceptor> listener;
  asio::any_io_executor strand;
  std::atomic<bool> aborted{false};
};

void AbortHandle::abort() const {
  if (!state_) return;
  state_->aborted = true;
  asio::post(state_->strand, [s = state_] {
    error_code ignored;
    s->listener->close(ignored);
  });
}

bool AbortHandle::aborted() const { return state_ && state_->aborted; }

// ---- start and accept ------------------------------------------------------------------------

asio::awaitable<common::Result<ProxyStarted>> start_proxy(
    std::string upstream, std::optional<std::string> bearer_token,
    std::optional<std::string> pinned_fingerprint, RequestSigner request_signer,
    Hook on_session_expired, Hook on_session_cleared, SessionCookie session_cookie,
    Hook on_upstream_down, std::shared_ptr<net::HttpClient> http_client,
    std::vector<asio::any_io_executor> workers) {
  asio::any_io_executor home =
      workers.empty() ? co_await asio::this_coro::executor : workers.front();
  auto strand = asio::make_strand(home);
  auto listener = std::make_shared<tcp::acceptor>(strand);
  error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->open(where.protocol(), ec);
  if (!ec) listener->bind(where, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return common::fail("Failed to bind proxy: " + ec.message());
  auto local = listener->local_endpoint(ec);
  if (ec) co_return common::fail("Failed to get proxy addr: " + ec.message());
  std::string url = fmt::format("http://127.0.0.1:{}", local.port());

  auto config = std::make_shared<ProxyConfig>();
  if (upstream.starts_with("http://")) {
    config->upstream_authority = upstream.substr(7);
    config->upstream_base = "http://" + config->upstream_authority;
    config->plain_http = true;
  } else {
    config->upstream_authority = upstream;
    config->upstream_base = "https://" + config->upstream_authority;
    config->plain_http = false;
  }
  config->bearer_token = std::move(bearer_token);
  config->pinned_fingerprint = std::move(pinned_fingerprint);
  config->request_signer = std::move(request_signer);
  config->on_session_expired = std::move(on_session_expired);
  config->on_session_cleared = std::move(on_session_cleared);
  config->session_cookie = std::move(session_cookie);
  config->on_upstream_down = std::move(on_upstream_down);
  config->http_client = std::move(http_client);
  config->listen_port = local.port();

  auto state = std::make_shared<AbortHandle::State>();
  state->listener = listener;
  state->strand = strand;
  asio::co_spawn(strand, accept_loop(listener, std::move(config), state, std::move(workers)),
                 asio::detached);
  co_return ProxyStarted{std::move(url), AbortHandle(state)};
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, ConfigPtr config,
                                  std::shared_ptr<AbortHandle::State> abort,
                                  std::vector<asio::any_io_executor> workers) {
  // Without workers, connections get strands of the executor under the listener's strand.
  asio::any_io_executor shared = listener->get_executor();
  if (auto* s = shared.target<asio::strand<asio::any_io_executor>>())
    shared = s->get_inner_executor();
  std::size_t next = 0;
  error_code ec;
  for (;;) {
    // The accepted socket is registered with the executor its connection runs on.
    asio::any_io_executor home = workers.empty() ? asio::any_io_executor(asio::make_strand(shared))
                                                 : workers[next++ % workers.size()];
    tcp::socket socket =
        co_await listener->async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
    if (abort->aborted || !listener->is_open()) co_return;
    if (ec) {
      print_diag("Proxy accept error: " + ec.message());
      continue;
    }
    // Answers go out as soon as they are written, not held back for more bytes.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(home, serve_connection(std::move(socket), config), asio::detached);
  }
}

// ---- one connection --------------------------------------------------------------------------

namespace {

// Writes a response whose body is fixed (or absent); false when the connection is broken.
asio::awaitable<bool> writeFixed(tcp::socket& socket, http::response<http::string_body>& res) {
  error_code ec;
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    print_diag("Proxy connection error: " + ec.message());
    co_return false;
  }
  co_return true;
}

// The largest piece of a streamed body read from the upstream and written to the page at once.
constexpr std::size_t kRelayChunk = 256 * 1024;

// A response head as Beast writes it, so that it can leave in one write with the first body
// bytes.
std::string serializedHead(http::response<http::empty_body>& res) {
  std::string out;
  http::response_serializer<http::empty_body> sr{res};
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// Sends the upstream's head and relays its body piece by piece as it arrives (body bytes that
// came with the head leave with it); false when the connection must end (an error, or a
// close-delimited body).
asio::awaitable<bool> writeStreamed(tcp::socket& socket, ProxyResponse& pr, unsigned version,
                                    bool keepAlive, bool headRequest) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto& up = *pr.upstream;
  const unsigned status = pr.status;
  const bool noBody = headRequest || !status_allows_body(status);

  if (noBody || !up.hasBody()) {
    // The upstream's framing headers stay as they are (a HEAD answer keeps its Content-Length).
    http::response<http::empty_body> res{static_cast<http::status>(status), version};
    for (const auto& [n, v] : pr.headers) res.insert(n, v);
    if (!noBody && !up.contentLength()) res.content_length(0);
    res.keep_alive(keepAlive);
    co_await http::async_write(socket, res, token);
    if (ec) {
      print_diag("Proxy connection error: " + ec.message());
      co_return false;
    }
    co_return keepAlive;
  }

  http::response<http::empty_body> res{static_cast<http::status>(status), version};
  for (const auto& [n, v] : pr.headers) res.insert(n, v);
  bool chunked = false;
  bool closeDelimited = false;
  if (up.contentLength()) {
    res.content_length(*up.contentLength());
  } else if (version >= 11) {
    res.chunked(true);
    chunked = true;
  } else {
    closeDelimited = true;
    keepAlive = false;
  }
  res.keep_alive(keepAlive);
  std::string head = serializedHead(res);

  const std::size_t size = up.contentLength()
                               ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                     *up.contentLength(), kRelayChunk))
                               : kRelayChunk;
  auto buf = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
  // The head (the first time) and one piece of the body in its framing. The buffers live in
  // this frame: the write starts only when it is awaited.
  char sizeLine[24];
  std::array<asio::const_buffer, 4> out;
  auto frame = [&](std::size_t n) {
    std::size_t sizeLen = 0;
    if (chunked && n > 0) sizeLen = fmt::format_to_n(sizeLine, sizeof sizeLine, "{:x}\r\n", n).size;
    out = {asio::buffer(head), asio::buffer(sizeLine, sizeLen), asio::buffer(buf.get(), n),
           asio::buffer("\r\n", chunked && n > 0 ? 2 : 0)};
    return out;
  };

  std::size_t n = up.readArrived(buf.get(), size);
  co_await asio::async_write(socket, frame(n), token);
  head.clear();
  if (ec) {
    print_diag("Proxy connection error: " + ec.message());
    co_return false;
  }
  for (;;) {
    auto next = co_await up.read(buf.get(), size);
    if (!next) {
      print_diag("Proxy connection error: " + next.error().message());
      co_return false;
    }
    if (*next == 0) break;
    co_await asio::async_write(socket, frame(*next), token);
    if (ec) {
      print_diag("Proxy connection error: " + ec.message());
      co_return false;
    }
  }
  if (chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(kLastChunk), token);
    if (ec) {
      print_diag("Proxy connection error: " + ec.message());
      co_return false;
    }
  }
  co_return keepAlive && !closeDelimited;
}

bool expectsContinue(const http::fields& h) {
  auto it = h.find(http::field::expect);
  return it != h.end() && common::asciiLower(it->value()) == "100-continue";
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket stream, ConfigPtr config) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, token);
    if (ec) {
      if (ec != http::error::end_of_stream) print_diag("Proxy connection error: " + ec.message());
      break;
    }
    bool bodyFailed = false;
    if (!parser.is_done()) {
      if (expectsContinue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue), token);
      }
      if (!ec) co_await http::async_read(stream, buffer, parser, token);
      if (ec) bodyFailed = true;
    }
    ProxyRequest request = parser.release();
    if (bodyFailed) {
      // The body counts as empty; a copied Content-Length would no longer match it.
      request.body().clear();
      request.erase(http::field::content_length);
    }
    const unsigned version = request.version();
    bool keepAlive = request.keep_alive() && !bodyFailed;
    const bool headRequest = request.method() == http::verb::head;

    ProxyResponse response;
    try {
      response = co_await handle_request(std::move(request), config);
    } catch (const std::exception& e) {
      // A callback failed fatally: this connection ends, the proxy carries on.
      print_diag(std::string("Proxy connection error: ") + e.what());
      break;
    }

    if (response.on_upgrade) {
      if (response.status == 101) {
        http::response<http::empty_body> res{http::status::switching_protocols, version};
        for (const auto& [n, v] : response.headers) res.insert(n, v);
        co_await http::async_write(stream, res, token);
        if (ec) {
          response.on_upgrade(common::fail(ec.message()));
          print_diag("Proxy connection error: " + ec.message());
          break;
        }
        std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
        response.on_upgrade(UpgradedConnection{std::move(stream), std::move(early)});
        co_return;
      }
      response.on_upgrade(common::fail("connection was not upgraded"));
    }

    bool goOn = false;
    if (response.upstream) {
      goOn = co_await writeStreamed(stream, response, version, keepAlive, headRequest);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(response.status), version};
      for (const auto& [n, v] : response.headers) res.insert(n, v);
      if (res.find(http::field::date) == res.end()) res.set(http::field::date, net::httpDate());
      res.body() = std::move(response.body);
      res.prepare_payload();
      res.keep_alive(keepAlive);
      goOn = co_await writeFixed(stream, res) && keepAlive;
    }
    if (!goOn) break;
  }
  stream.shutdown(tcp::socket::shutdown_send, ec);
  stream.close(ec);
}

// ---- one request -----------------------------------------------------------------------------

std::optional<ProxyResponse> loopback_gate(const ProxyRequest& request, const ProxyConfig& config) {
  auto host = request.find(http::field::host);
  bool hostOk = false;
  if (host != request.end()) {
    // "127.0.0.1:<port>" or "localhost:<port>", any letter case, compared without copies.
    char portText[8];
    const auto port = std::string_view(
        portText, fmt::format_to_n(portText, sizeof portText, ":{}", config.listen_port).size);
    const std::string_view h = host->value();
    for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
      hostOk = hostOk || (h.size() == name.size() + port.size() &&
                          beast::iequals(h.substr(0, name.size()), name) &&
                          h.substr(name.size()) == port);
    }
  }
  if (!hostOk)
    return textResponse(403, "text/plain", "Forbidden: request is not addressed to this proxy");

  const auto method = request.method();
  const bool safe =
      method == http::verb::get || method == http::verb::head || method == http::verb::options;
  if (!safe || is_websocket_upgrade(request)) {
    for (auto it = request.find(http::field::origin);
         it != request.end() && it->name() == http::field::origin; ++it) {
      if (!net::isLoopbackOrigin(it->value()))
        return textResponse(403, "text/plain", "Forbidden: cross-origin request");
    }
    auto site = request.find("sec-fetch-site");
    if (site != request.end() && common::asciiLower(site->value()) == "cross-site") {
      return textResponse(403, "text/plain", "Forbidden: cross-origin request");
    }
  }
  return std::nullopt;
}

namespace {

// Sets a header of the outgoing list, replacing an earlier value of that name in its place.
void setHeader(net::HeaderList& headers, std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

bool hasHeader(const net::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

// The logout route is the proxy's own: the session is forgotten and the page told it ended,
// without asking the upstream.
ProxyResponse logout(const ProxyConfig& config) {
  call_hook(config.on_session_cleared);
  call_hook(config.on_session_expired);
  return textResponse(200, "application/json", R"({"ok":true})");
}

// The page's headers as the upstream gets them. Names are lower-cased and hop-by-hop names
// dropped (Host comes from the URL); a value with control bytes is left out, so a repeated
// name keeps its last acceptable value. The proxy then names the desktop client, and adds the
// bearer token unless the page brought its own Authorization.
net::HeaderList upstreamHeaders(const ProxyRequest& request, const ProxyConfig& config) {
  net::HeaderList out;
  for (const auto& field : request) {
    std::string name = common::asciiLower(field.name_string());
    if (name == "host" || name == "connection" || name == "keep-alive" ||
        name == "transfer-encoding")
      continue;
    if (!forwardable_header_value(field.value())) continue;
    setHeader(out, std::move(name), std::string(field.value()));
  }
  setHeader(out, "x-kessimbar-client", std::string(kClientWord));
  if (config.bearer_token && !hasHeader(out, "authorization")) {
    std::string bearer = "Bearer " + *config.bearer_token;
    if (forwardable_header_value(bearer)) setHeader(out, "authorization", std::move(bearer));
  }
  return out;
}

// The signer's headers win over everything set before them; a pair that could not go on the
// wire is dropped.
void addSignature(net::HeaderList& headers, const ProxyConfig& config, std::string_view method,
                  std::string_view pathAndQuery, std::string_view body) {
  if (!config.request_signer) return;
  for (auto& [name, value] : config.request_signer(method, pathAndQuery, body)) {
    if (is_header_token(name) && forwardable_header_value(value))
      setHeader(headers, common::asciiLower(name), std::move(value));
  }
}

// The method the upstream sees: the ordinary request methods as they came, anything else
// (TRACE, CONNECT, extension methods) as GET.
std::string upstreamMethod(const ProxyRequest& request) {
  switch (request.method()) {
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::patch:
    case http::verb::head:
    case http::verb::options:
      return std::string(request.method_string());
    default:
      return "GET";
  }
}

// A request that did not get through: an upstream that could not be reached or did not answer
// in time is reported down; the page gets the client's reason.
ProxyResponse sendFailure(const common::Error& error, const ProxyConfig& config) {
  if (net::isConnectFailure(error) || net::isTimeout(error)) call_hook(config.on_upstream_down);
  return textResponse(502, "text/plain", "Proxy error: " + error.message());
}

// The upstream's answer as the page gets it. A Set-Cookie that clears the session cookie is
// reported; a 401 to a page load becomes a small page that sends the window back to the server
// list; otherwise the status and headers pass (hop-by-hop names dropped) and the body streams.
ProxyResponse relayResponse(std::unique_ptr<net::HttpClientResponse> upstream,
                            const ProxyConfig& config, std::string_view method,
                            std::string_view savedAccept) {
  if (response_clears_session(upstream->headers())) {
    call_hook(config.on_session_cleared);
    call_hook(config.on_session_expired);
  }
  if (upstream->status() == 401 && accepts_html(method, savedAccept)) {
    call_hook(config.on_session_expired);
    return textResponse(200, "text/html", std::string(kSessionPage));
  }
  ProxyResponse response;
  response.status = upstream->status();
  bool haveDate = false;
  for (const auto& field : upstream->headers()) {
    // Known names compare by their field code, which ignores letter case.
    const auto name = field.name();
    if (name == http::field::transfer_encoding || name == http::field::connection ||
        name == http::field::keep_alive)
      continue;
    haveDate = haveDate || name == http::field::date;
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (!haveDate) response.headers.emplace_back("Date", net::httpDate());
  response.upstream = std::move(upstream);
  return response;
}

}  // namespace

asio::awaitable<ProxyResponse> handle_request(ProxyRequest request, ConfigPtr config) {
  if (auto refusal = loopback_gate(request, *config)) co_return std::move(*refusal);
  // The HTTP client cannot carry an upgrade: the relay opens a connection of its own.
  if (is_websocket_upgrade(request))
    co_return co_await forward_websocket_upgrade(std::move(request), config);

  const std::string pathAndQuery = path_and_query(request.target());
  if (pathAndQuery == "/__kessimbar_logout") co_return logout(*config);

  // Read before the headers are rewritten: the 401 page depends on what the page accepts.
  const std::string savedAccept = firstVisible(request, "accept");
  const std::string method(request.method_string());

  net::HttpClientRequest upstreamRequest;
  upstreamRequest.method = upstreamMethod(request);
  upstreamRequest.url = config->upstream_base + pathAndQuery;
  upstreamRequest.headers = upstreamHeaders(request, *config);
  // The signer sees the method as the page sent it, before it may be turned into GET.
  addSignature(upstreamRequest.headers, *config, method, pathAndQuery, request.body());
  if (!request.body().empty()) upstreamRequest.body = std::move(request.body());

  if (!config->http_client)
    co_return textResponse(502, "text/plain", "Proxy error: no HTTP client");
  auto sent = co_await config->http_client->send(std::move(upstreamRequest));
  if (!sent) co_return sendFailure(sent.error(), *config);
  co_return relayResponse(std::move(*sent), *config, method, savedAccept);
}

}  // namespace kessimbar::desktop::proxy
