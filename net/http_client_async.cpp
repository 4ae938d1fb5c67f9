#include "net/http_client_async.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/ascii.hpp"

namespace kessimbar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::uint32_t kHeaderLimit = 1u << 20;

bool isConnectionLost(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == ssl::error::stream_truncated;
}

}  // namespace

struct HttpClient::Connection {
  std::string key;
  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buffer;
  TlsConnState tlsState;
  std::chrono::steady_clock::time_point idleSince;

  explicit Connection(asio::any_io_executor ex) : socket(ex) {}

  // Whether a pooled connection still looks usable.
  bool alive() const {
    if (!socket.is_open() || buffer.size() != 0) return false;
    char c;
    ssize_t n = ::recv(const_cast<tcp::socket&>(socket).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) return tls != nullptr;  // TLS may carry late session tickets; a reuse failure is retried
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  void close() {
    error_code ignored;
    socket.close(ignored);
  }
};

struct HttpClient::Pool {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle;
};

// A total time-out over one exchange: when it fires, the connection's pending operations are
// cancelled and the failure counts as a time-out. Runs on the exchange's executor.
struct Deadline {
  asio::steady_timer timer;
  bool fired = false;
  std::weak_ptr<HttpClient::Connection> conn;

  explicit Deadline(asio::any_io_executor ex) : timer(ex) {}

  static std::shared_ptr<Deadline> start(asio::any_io_executor ex, std::optional<std::chrono::milliseconds> t) {
    if (!t) return nullptr;
    auto d = std::make_shared<Deadline>(ex);
    d->timer.expires_after(*t);
    d->timer.async_wait([w = std::weak_ptr<Deadline>(d)](const error_code& ec) {
      auto self = w.lock();
      if (ec || !self) return;
      self->fired = true;
      if (auto c = self->conn.lock()) {
        error_code ignored;
        c->socket.cancel(ignored);
      }
    });
    return d;
  }
  void watch(const std::shared_ptr<HttpClient::Connection>& c) { conn = c; }
  void stop() {
    conn.reset();
    timer.cancel();
  }
};

struct HttpClientResponse::State {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HttpClient::Connection> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  std::shared_ptr<Deadline> deadline;
  std::string url;
  bool done = false;
  std::vector<char> chunk;
};

namespace {

HttpError makeError(HttpError::Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (!options_.tls) options_.tls = default_tls_config();
}

HttpClient::~HttpClient() = default;

HttpClientResponse::~HttpClientResponse() {
  if (state_ && state_->deadline) state_->deadline->stop();
}

asio::awaitable<HttpResult<std::unique_ptr<HttpClientResponse>>> HttpClient::send(HttpClientRequest request) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto parsed = parseUrl(request.url);
  if (!parsed) co_return std::unexpected(makeError(HttpError::Kind::InvalidUrl, "builder error: " + parsed.error().message()));
  const Url url = *parsed;
  const std::string urlText = url.str();
  auto sendError = [&](HttpError::Kind kind, const std::string& detail) {
    return std::unexpected(makeError(kind, fmt::format("error sending request for url ({}): {}", urlText, detail)));
  };

  // The request head and body.
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(url.target());
  bool haveCookie = false;
  for (const auto& [name, value] : request.headers) {
    const std::string lname = common::asciiLower(name);
    if (lname == "host" || lname == "content-length" || lname == "transfer-encoding") continue;
    if (lname == "cookie") haveCookie = true;
    req.set(name, value);
  }
  req.set(http::field::host, url.authority());
  if (!haveCookie && options_.cookies) {
    if (auto cookie = options_.cookies->cookiesFor(url)) req.set(http::field::cookie, *cookie);
  }
  const std::string methodUpper = [&] {
    std::string m = request.method;
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }();
  if (request.body) {
    req.body() = *request.body;
    req.content_length(request.body->size());
  } else if (methodUpper == "POST" || methodUpper == "PUT" || methodUpper == "PATCH") {
    req.content_length(0);
  }
  const bool isHead = methodUpper == "HEAD";

  auto deadline = Deadline::start(executor, options_.timeout);
  auto timedOut = [&] { return deadline && deadline->fired; };
  const std::string key = fmt::format("{}://{}:{}|{}", url.scheme, url.host, url.port,
                                      static_cast<const void*>(&asio::query(executor, asio::execution::context)));

  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> conn;
    bool reused = false;
    if (attempt == 0) {
      std::lock_guard lock(pool_->mu);
      auto& list = pool_->idle[key];
      const auto now = std::chrono::steady_clock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idleSince < options_.idleTimeout && c->alive()) {
          conn = std::move(c);
          reused = true;
          break;
        }
        c->close();
      }
    }
    if (!conn) {
      conn = std::make_shared<Connection>(executor);
      conn->key = key;
      if (deadline) deadline->watch(conn);
      tcp::resolver resolver(executor);
      auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port), token);
      if (timedOut()) co_return sendError(HttpError::Kind::Timeout, "operation timed out");
      if (ec) co_return sendError(HttpError::Kind::Connect, fmt::format("error trying to connect: dns error: {}", ec.message()));
      co_await asio::async_connect(conn->socket, endpoints, token);
      if (timedOut()) co_return sendError(HttpError::Kind::Timeout, "operation timed out");
      if (ec) {
        co_return sendError(HttpError::Kind::Connect,
                            fmt::format("error trying to connect: tcp connect error: {}", ec.message()));
      }
      conn->socket.set_option(tcp::no_delay(true), ec);
      if (url.https()) {
        conn->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn->socket, options_.tls->context());
        options_.tls->prepare(conn->tls->native_handle(), url.host, &conn->tlsState);
        co_await conn->tls->async_handshake(ssl::stream_base::client, token);
        if (timedOut()) co_return sendError(HttpError::Kind::Timeout, "operation timed out");
        if (ec) {
          co_return sendError(HttpError::Kind::Connect,
                              "error trying to connect: " +
                                  TlsClientConfig::handshakeError(conn->tls->native_handle(), conn->tlsState, ec.message()));
        }
      }
    } else if (deadline) {
      deadline->watch(conn);
    }

    if (conn->tls) {
      co_await http::async_write(*conn->tls, req, token);
    } else {
      co_await http::async_write(conn->socket, req, token);
    }
    if (timedOut()) co_return sendError(HttpError::Kind::Timeout, "operation timed out");
    if (ec) {
      conn->close();
      if (reused && isConnectionLost(ec)) continue;
      co_return sendError(HttpError::Kind::Other, ec.message());
    }

    // Response head; interim 1xx answers (except 101) are skipped.
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
    for (;;) {
      parser = std::make_unique<http::response_parser<http::buffer_body>>();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (isHead) parser->skip(true);
      if (conn->tls) {
        co_await http::async_read_header(*conn->tls, conn->buffer, *parser, token);
      } else {
        co_await http::async_read_header(conn->socket, conn->buffer, *parser, token);
      }
      if (ec) break;
      const unsigned st = parser->get().result_int();
      if (st >= 100 && st < 200 && st != 101) continue;
      break;
    }
    if (timedOut()) co_return sendError(HttpError::Kind::Timeout, "operation timed out");
    if (ec) {
      conn->close();
      if (reused && isConnectionLost(ec)) continue;
      if (ec == asio::error::timed_out) co_return sendError(HttpError::Kind::Timeout, "operation timed out");
      co_return sendError(HttpError::Kind::Other,
                          isConnectionLost(ec) ? "connection closed before message completed" : ec.message());
    }

    std::unique_ptr<HttpClientResponse> response(new HttpClientResponse());
    const auto& head = parser->get();
    response->status_ = head.result_int();
    for (const auto& field : head) response->headers_.insert(field.name_string(), field.value());
    if (auto cl = parser->content_length()) response->contentLength_ = *cl;
    if (options_.cookies) {
      std::vector<std::string> setCookies;
      for (const auto& field : head) {
        if (field.name() == http::field::set_cookie) setCookies.emplace_back(field.value());
      }
      if (!setCookies.empty()) options_.cookies->setCookies(setCookies, url);
    }
    auto state = std::make_unique<HttpClientResponse::State>();
    state->client = self;
    state->conn = conn;
    state->deadline = deadline;
    state->url = urlText;
    const bool upgraded = response->status_ == 101;
    state->done = parser->is_done() || upgraded;
    response->hasBody_ = !state->done;
    state->parser = std::move(parser);
    response->state_ = std::move(state);
    if (response->state_->done) {
      auto& st = *response->state_;
      if (deadline) deadline->stop();
      if (!upgraded && st.parser->keep_alive()) {
        conn->idleSince = std::chrono::steady_clock::now();
        std::lock_guard lock(pool_->mu);
        auto& list = pool_->idle[key];
        if (list.size() < options_.maxIdlePerHost) list.push_back(conn);
      } else {
        conn->close();
      }
      st.conn.reset();
    }
    co_return response;
  }
  co_return sendError(HttpError::Kind::Other, "connection closed before message completed");
}

asio::awaitable<HttpResult<std::string>> HttpClientResponse::nextChunk() {
  if (!state_ || state_->done) co_return std::string();
  auto& st = *state_;
  auto& conn = *st.conn;
  if (st.chunk.size() != kChunk) st.chunk.resize(kChunk);
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    auto& body = st.parser->get().body();
    body.data = st.chunk.data();
    body.size = st.chunk.size();
    if (conn.tls) {
      co_await http::async_read(*conn.tls, conn.buffer, *st.parser, token);
    } else {
      co_await http::async_read(conn.socket, conn.buffer, *st.parser, token);
    }
    if (ec == http::error::need_buffer) ec = {};
    const bool timedOut = st.deadline && st.deadline->fired;
    if (ec || timedOut) {
      st.done = true;
      conn.close();
      st.conn.reset();
      if (timedOut || ec == asio::error::timed_out) {
        co_return std::unexpected(HttpError{HttpError::Kind::Timeout, "error decoding response body: operation timed out"});
      }
      co_return std::unexpected(HttpError{HttpError::Kind::Other, "error decoding response body: " + ec.message()});
    }
    const std::size_t n = st.chunk.size() - st.parser->get().body().size;
    if (st.parser->is_done()) {
      st.done = true;
      if (st.deadline) st.deadline->stop();
      auto client = st.client;
      if (st.parser->keep_alive()) {
        conn.idleSince = std::chrono::steady_clock::now();
        std::lock_guard lock(client->pool_->mu);
        auto& list = client->pool_->idle[conn.key];
        if (list.size() < client->options_.maxIdlePerHost) list.push_back(st.conn);
      } else {
        conn.close();
      }
      st.conn.reset();
    }
    if (n > 0 || st.done) co_return std::string(st.chunk.data(), n);
  }
}

// ---- the pinned client ----------------------------------------------------------------------

common::Result<std::pair<std::shared_ptr<HttpClient>, std::shared_ptr<CookieJar>>> build_pinned_client(
    std::string_view address, const std::optional<std::string>& sessionCookie,
    const std::optional<std::string>& fingerprint, const std::optional<ClientIdentity>& identity) {
  auto jar = std::make_shared<CookieJar>();
  if (sessionCookie) {
    const std::string urlText = fmt::format("https://{}", address);
    auto url = parseUrl(urlText);
    if (!url) return common::fail("Invalid URL: " + url.error().message());
    const std::string cookie =
        sessionCookie->find(';') != std::string::npos ? *sessionCookie : *sessionCookie + "; Path=/";
    jar->addCookieStr(cookie, *url);
  }
  HttpClientOptions options;
  options.cookies = jar;
  if (fingerprint) {
    auto tls = identity ? pinned_tls_config_with_identity(*fingerprint, identity->certPem, identity->keyPem)
                        : pinned_tls_config(*fingerprint);
    if (!tls) return common::fail(tls.error());
    options.tls = *tls;
  } else {
    options.tls = default_tls_config(identity ? fmt::format("{}\n{}", identity->certPem, identity->keyPem) : std::string());
  }
  return std::make_pair(HttpClient::create(std::move(options)), jar);
}

common::Result<std::pair<std::shared_ptr<HttpClient>, std::shared_ptr<CookieJar>>> build_server_client(
    std::string_view address, const std::optional<std::string>& sessionCookie,
    const std::optional<std::string>& fingerprint) {
  return build_pinned_client(address, sessionCookie, fingerprint, std::nullopt);
}

}  // namespace kessimbar::net
