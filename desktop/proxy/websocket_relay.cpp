#include "desktop/proxy/websocket_relay.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/ascii.hpp"
#include "common/gotext.hpp"

namespace kessimbar::desktop::proxy {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeadReadSize = 1024;
constexpr std::size_t kHeadInitialCapacity = 2048;
constexpr std::size_t kHeadCap = 65536;
constexpr std::size_t kCopyBuffer = 8192;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An invalid UTF-8 sequence described the way a strict decoder reports it.
std::string utf8Problem(const common::Utf8Fault& fault) {
  if (fault.length == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

// What a response library would refuse as header name or value.
bool acceptableHeader(std::string_view name, std::string_view value) {
  if (!is_header_token(name)) return false;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The answer given in place of one the HTTP server could not send: status 200, no headers.
ProxyResponse fallbackResponse(std::string_view body) {
  ProxyResponse r;
  r.body = std::string(body);
  return r;
}

bool silentCopyError(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string errorKindName(const error_code& ec) {
  if (ec == asio::error::timed_out) return "TimedOut";
  if (ec == asio::error::connection_aborted) return "ConnectionAborted";
  if (ec == asio::error::not_connected) return "NotConnected";
  if (ec == asio::error::operation_aborted) return "Interrupted";
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == ssl::error::get_stream_category()) {
    return "InvalidData";
  }
  return "Other";
}

// Sends the TLS closure alert and ends our sending direction, while reading goes on.
// The alert is produced into a private buffer and written below the TLS layer, so a read that
// is pending on the TLS stream is not disturbed.
asio::awaitable<void> closeUpstreamSending(UpstreamConnection& up) {
  error_code ec;
  SSL* ssl = up.tls.native_handle();
  BIO* original = SSL_get_wbio(ssl);
  std::string alert;
  if (original != nullptr && BIO_ctrl_wpending(original) == 0 && BIO_ctrl_pending(original) == 0) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr) {
      BIO_up_ref(original);
      SSL_set0_wbio(ssl, mem);
      SSL_shutdown(ssl);
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      if (n > 0) alert.assign(data, static_cast<std::size_t>(n));
      SSL_set0_wbio(ssl, original);
    }
  }
  if (!alert.empty()) {
    co_await asio::async_write(up.socket, asio::buffer(alert),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  up.socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

ProxyResponse ws_error_response(std::string_view message) {
  print_diag(fmt::format("ws upgrade: {}", message));
  ProxyResponse r;
  r.status = 502;
  r.headers.emplace_back("content-type", "text/plain");
  r.body = std::string(message);
  return r;
}

std::optional<std::size_t> find_head_end(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  auto p = bytes.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

common::Result<UpstreamHead> parse_upstream_head(std::string_view head, std::string leftover) {
  if (auto fault = common::findInvalidUtf8(head))
    return common::fail("utf8: " + utf8Problem(*fault));
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    auto crlf = head.find("\r\n", pos);
    if (crlf == std::string_view::npos) {
      lines.push_back(head.substr(pos));
      break;
    }
    lines.push_back(head.substr(pos, crlf - pos));
    pos = crlf + 2;
  }
  std::string_view statusLine = lines.front();
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < statusLine.size();) {
    while (i < statusLine.size() && isSpace(statusLine[i])) ++i;
    std::size_t start = i;
    while (i < statusLine.size() && !isSpace(statusLine[i])) ++i;
    if (i > start) words.push_back(statusLine.substr(start, i - start));
  }
  if (words.size() < 2) return common::fail(fmt::format("malformed status line: {}", statusLine));
  std::string_view code = words[1];
  std::string_view digits = code.starts_with("+") ? code.substr(1) : code;
  unsigned long value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return common::fail(fmt::format("bad status code: {}", code));
  UpstreamHead out;
  out.status = static_cast<std::uint16_t>(value);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  out.leftover = std::move(leftover);
  return out;
}

std::string build_upgrade_request(const ProxyRequest& request, const ProxyConfig& config) {
  const std::string target = path_and_query(request.target());
  std::string text = fmt::format("GET {} HTTP/1.1\r\n", target);

  // The page's headers grouped by name in order of first appearance; Host and Cookie left out.
  std::vector<std::string> names;
  for (const auto& field : request) {
    std::string name = common::asciiLower(field.name_string());
    if (name == "host" || name == "cookie") continue;
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    for (const auto& field : request) {
      if (common::asciiLower(field.name_string()) != name) continue;
      if (!visible_ascii_or_tab(field.value())) continue;
      text += fmt::format("{}: {}\r\n", name, std::string_view(field.value()));
    }
  }
  text += fmt::format("Host: {}\r\n", config.upstream_authority);
  text += fmt::format("X-Kessimbar-Client: {}\r\n", kClientWord);

  std::optional<std::string> pageCookie;
  for (const auto& field : request) {
    if (field.name() == http::field::cookie) pageCookie = std::string(field.value());
  }
  if (pageCookie && !visible_ascii_or_tab(*pageCookie)) pageCookie.reset();
  std::optional<std::string> stored;
  if (config.session_cookie) stored = config.session_cookie();
  if (stored && !visible_ascii_or_tab(*stored)) stored.reset();
  std::optional<std::string> cookie;
  if (pageCookie && stored) {
    cookie = pageCookie->find("gatekeeperSession") != std::string::npos
                 ? *pageCookie
                 : *pageCookie + "; " + *stored;
  } else if (pageCookie) {
    cookie = pageCookie;
  } else if (stored) {
    cookie = stored;
  }
  if (cookie) text += fmt::format("Cookie: {}\r\n", *cookie);

  if (config.bearer_token && visible_ascii_or_tab(*config.bearer_token)) {
    text += fmt::format("Authorization: Bearer {}\r\n", *config.bearer_token);
  }
  if (config.request_signer) {
    for (const auto& [name, value] : config.request_signer("GET", target, "")) {
      if (is_header_token(name) && visible_ascii_or_tab(value))
        text += fmt::format("{}: {}\r\n", name, value);
    }
  }
  text += "\r\n";
  return text;
}

namespace {

// A TCP connection to the first address of the authority that accepts one.
asio::awaitable<common::Result<tcp::socket>> connectTcp(asio::any_io_executor executor,
                                                        const std::string& authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) co_return common::fail("invalid socket address");
  std::string host = authority.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(executor);
  auto results = co_await resolver.async_resolve(host, authority.substr(colon + 1), token);
  if (ec) co_return common::fail(ec.message());
  if (results.empty()) co_return common::fail("could not resolve to any address");
  tcp::socket socket(executor);
  for (const auto& entry : results) {
    error_code closeEc;
    socket.close(closeEc);
    co_await socket.async_connect(entry.endpoint(), token);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return socket;
    }
  }
  co_return common::fail(ec.message());
}

// The relay's own TLS connection to the upstream: pinned to the proxy's fingerprint when it has
// one, else verified the ordinary way; never with a client certificate. Only an upstream that
// cannot be reached at all is reported down: a TLS failure is not an outage. Errors are the
// texts the page gets.
asio::awaitable<common::Result<std::unique_ptr<UpstreamConnection>>> openUpstream(
    const ProxyConfig& config) {
  auto executor = co_await asio::this_coro::executor;
  const std::string& authority = config.upstream_authority;
  auto socket = co_await connectTcp(executor, authority);
  if (!socket) {
    call_hook(config.on_upstream_down);
    co_return common::fail("upstream tcp: " + socket.error().message());
  }

  net::TlsSettings settings;
  if (config.pinned_fingerprint) {
    auto pinned = net::pinned_tls_config(*config.pinned_fingerprint);
    if (!pinned) co_return common::fail("upstream pin: " + pinned.error().message());
    settings = *pinned;
  } else {
    settings = net::default_tls_config();
  }

  const std::string hostPart = authority.substr(0, authority.find(':'));
  auto name = net::check_server_name(hostPart);
  if (!name) co_return common::fail("server name: " + name.error().message());

  auto upstream = std::make_unique<UpstreamConnection>(std::move(*socket), settings);
  settings->prepare(upstream->tls.native_handle(), hostPart, &upstream->state);
  error_code ec;
  co_await upstream->tls.async_handshake(ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return common::fail("upstream tls: " +
                           net::TlsClientConfig::handshakeError(upstream->tls.native_handle(),
                                                                upstream->state, ec.message()));
  }
  co_return upstream;
}

// Reads the upstream's response head in small steps until its blank line, keeping the bytes
// that came after it; a head that does not end within the cap is refused.
asio::awaitable<common::Result<UpstreamHead>> readUpstreamHead(UpstreamConnection& upstream) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::string headBuf;
  headBuf.reserve(kHeadInitialCapacity);
  char chunk[kHeadReadSize];
  for (;;) {
    std::size_t n = co_await upstream.tls.async_read_some(asio::buffer(chunk, sizeof chunk), token);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || (!ec && n == 0)) {
      co_return common::fail("upstream closed before headers");
    }
    if (ec) co_return common::fail("read: " + ec.message());
    headBuf.append(chunk, n);
    if (auto end = find_head_end(headBuf)) {
      co_return parse_upstream_head(std::string_view(headBuf).substr(0, *end),
                                    headBuf.substr(*end + 4));
    }
    if (headBuf.size() > kHeadCap) co_return common::fail("response headers exceeded 64KB");
  }
}

// The upstream switched protocols: the page gets its 101 with the upstream's headers, and once
// the server hands the page's connection over the bridge joins the two. The upstream's accept
// key is left to the page's WebSocket client to check against the key it sent.
ProxyResponse acceptUpgrade(UpstreamHead head, std::unique_ptr<UpstreamConnection> upstream,
                            asio::any_io_executor executor) {
  ProxyResponse response;
  response.status = 101;
  bool acceptable = true;
  for (auto& [n, v] : head.headers) {
    acceptable = acceptable && acceptableHeader(n, v);
    response.headers.emplace_back(std::move(n), std::move(v));
  }
  // The bridge still runs, and reports that it never got the page's connection.
  if (!acceptable) response = fallbackResponse("101 build failed");
  auto shared = std::make_shared<std::unique_ptr<UpstreamConnection>>(std::move(upstream));
  auto leftover = std::make_shared<std::string>(std::move(head.leftover));
  response.on_upgrade = [shared, leftover, executor](common::Result<UpgradedConnection> page) {
    asio::co_spawn(executor,
                   bridge_websocket(std::move(page), std::move(*shared), std::move(*leftover)),
                   asio::detached);
  };
  return response;
}

// The upstream refused the upgrade: the page gets its status and headers (hop-by-hop names
// dropped) with whatever body bytes came with the head; nothing more is read.
ProxyResponse passRefusal(UpstreamHead head) {
  // A status the page cannot be given, or body bytes under a status that allows none.
  if (head.status < 100 || head.status > 999 ||
      (!status_allows_body(head.status) && !head.leftover.empty())) {
    return fallbackResponse("upstream rejected upgrade");
  }
  ProxyResponse response;
  response.status = head.status;
  for (auto& [n, v] : head.headers) {
    std::string lname = common::asciiLower(n);
    if (lname == "connection" || lname == "keep-alive" || lname == "transfer-encoding") continue;
    // The body is exactly what was read, so its length is stated from it.
    if (lname == "content-length") continue;
    if (!acceptableHeader(n, v)) return fallbackResponse("upstream rejected upgrade");
    response.headers.emplace_back(std::move(n), std::move(v));
  }
  response.body = std::move(head.leftover);
  return response;
}

}  // namespace

asio::awaitable<ProxyResponse> forward_websocket_upgrade(ProxyRequest request, ConfigPtr config) {
  // Only the daemon's HTTPS upstream relays; the companion's plain HTTP never gets a connection.
  if (config->plain_http)
    co_return ws_error_response("websocket upgrade not supported for a plain-http upstream");

  auto upstream = co_await openUpstream(*config);
  if (!upstream) co_return ws_error_response(upstream.error().message());

  // The whole upgrade request goes out in one write.
  const std::string text = build_upgrade_request(request, *config);
  error_code ec;
  co_await asio::async_write((*upstream)->tls, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ws_error_response("upstream write: " + ec.message());

  auto head = co_await readUpstreamHead(**upstream);
  if (!head) co_return ws_error_response("upstream read: " + head.error().message());
  if (head->status == 101) {
    co_return acceptUpgrade(std::move(*head), std::move(*upstream),
                            co_await asio::this_coro::executor);
  }
  error_code ignored;
  (*upstream)->socket.close(ignored);
  co_return passRefusal(std::move(*head));
}

asio::awaitable<void> bridge_websocket(common::Result<UpgradedConnection> page,
                                       std::unique_ptr<UpstreamConnection> upstream,
                                       std::string leftover) {
  using namespace asio::experimental::awaitable_operators;
  if (!page) {
    print_diag(fmt::format("ws upgrade::on failed: {}", page.error().message()));
    co_return;
  }
  tcp::socket pageSocket = std::move(page->socket);
  std::string early = std::move(page->buffered);
  UpstreamConnection& up = *upstream;
  error_code ec;

  // Bytes that came with the upstream's 101 reach the page before anything else.
  if (!leftover.empty()) {
    std::size_t n = co_await asio::async_write(pageSocket, asio::buffer(leftover),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      print_diag(fmt::format("ws: flush leftover failed: {}",
                             ec ? ec.message() : std::string("write zero")));
      pageSocket.close(ec);
      up.socket.close(ec);
      co_return;
    }
  }

  error_code firstError;
  auto fail = [&](const error_code& e) {
    if (!firstError) firstError = e;
    error_code ignored;
    pageSocket.close(ignored);
    up.socket.close(ignored);
  };

  auto pageToUpstream = [&]() -> asio::awaitable<void> {
    error_code e;
    auto tok = asio::redirect_error(asio::use_awaitable, e);
    if (!early.empty()) {
      co_await asio::async_write(up.tls, asio::buffer(early), tok);
      if (e) {
        fail(e);
        co_return;
      }
    }
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      std::size_t n = co_await pageSocket.async_read_some(asio::buffer(buf), tok);
      if (e == asio::error::eof) {
        co_await closeUpstreamSending(up);
        co_return;
      }
      if (e) {
        if (e != asio::error::operation_aborted || !firstError) fail(e);
        co_return;
      }
      co_await asio::async_write(up.tls, asio::buffer(buf.data(), n), tok);
      if (e) {
        fail(e);
        co_return;
      }
    }
  };

  auto upstreamToPage = [&]() -> asio::awaitable<void> {
    error_code e;
    auto tok = asio::redirect_error(asio::use_awaitable, e);
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      std::size_t n = co_await up.tls.async_read_some(asio::buffer(buf), tok);
      if (e == asio::error::eof) {
        error_code ignored;
        pageSocket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (e) {
        if (e != asio::error::operation_aborted || !firstError) fail(e);
        co_return;
      }
      co_await asio::async_write(pageSocket, asio::buffer(buf.data(), n), tok);
      if (e) {
        fail(e);
        co_return;
      }
    }
  };

  co_await (pageToUpstream() && upstreamToPage());
  if (firstError && !silentCopyError(firstError) && firstError != asio::error::operation_aborted) {
    print_diag(fmt::format("ws copy_bidirectional: {} ({})", firstError.message(),
                           errorKindName(firstError)));
  }
  pageSocket.close(ec);
  up.socket.close(ec);
}

}  // namespace kessimbar::desktop::proxy
