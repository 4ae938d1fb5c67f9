#include "net/http_client_async.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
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

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/ascii.hpp"
namespace kessimbar::net {

namespace asio = boost::asio;
using common::Error;
using common::Result;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The piece size of nextChunk().
constexpr std::size_t kChunk = 64 * 1024;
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
    ssize_t n =
        ::recv(const_cast<tcp::socket&>(socket).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0)
      return tls != nullptr;  // TLS may carry late session tickets; a reuse failure is retried
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }

  void close() {
    error_code ignored;
    socket.close(ignored);
  }
};

// The idle connections, one bucket per key with a lock of its own. A key names the executor's
// context too, so tasks on different worker threads never wait for each other's bucket; the
// table of buckets is only read once a key has its bucket.
struct HttpClient::Pool {
  struct Bucket {
    std::mutex mu;
    std::vector<std::shared_ptr<Connection>> idle;
  };
  std::shared_mutex mu;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets;

  Bucket& bucket(const std::string& key) {
    {
      std::shared_lock lock(mu);
      if (auto it = buckets.find(key); it != buckets.end()) return *it->second;
    }
    std::unique_lock lock(mu);
    auto& b = buckets[key];
    if (!b) b = std::make_unique<Bucket>();
    return *b;
  }
};

// A total time-out over one exchange: when it fires, the connection's pending operations are
// cancelled and the failure counts as a time-out. Runs on the exchange's executor.
struct Deadline {
  asio::steady_timer timer;
  bool fired = false;
  std::weak_ptr<HttpClient::Connection> conn;

  explicit Deadline(asio::any_io_executor ex) : timer(ex) {}

  static std::shared_ptr<Deadline> start(asio::any_io_executor ex,
                                         std::optional<std::chrono::milliseconds> t) {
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
  bool done = false;
  // A Content-Length body read directly from the connection: the bytes still to come.
  std::optional<std::uint64_t> remaining;
  std::vector<char> chunk;

  // The body is complete: the connection goes back to the pool when it may be reused.
  void finish() {
    done = true;
    if (deadline) deadline->stop();
    client->release(conn, parser->keep_alive());
    conn.reset();
  }

  // Direct bodies: what already sits in the connection's read buffer, up to n bytes.
  std::size_t takeBuffered(char* buf, std::size_t n) {
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({n, *remaining, conn->buffer.size()}));
    if (take == 0) return 0;
    asio::buffer_copy(asio::buffer(buf, take), conn->buffer.data());
    conn->buffer.consume(take);
    *remaining -= take;
    if (*remaining == 0) finish();
    return take;
  }

  // Ends the exchange after a failure while reading the body.
  std::unexpected<Error> bodyFailed(const boost::system::error_code& ec) {
    const bool timedOut = deadline && deadline->fired;
    done = true;
    conn->close();
    conn.reset();
    if (timedOut || ec == asio::error::timed_out) {
      return common::fail(Error("error decoding response body: operation timed out", ETIMEDOUT));
    }
    return common::fail("error decoding response body: " + ec.message());
  }
};

namespace {

using Request = http::request<http::string_body>;
using ResponseParser = http::response_parser<http::buffer_body>;
using Connection = HttpClient::Connection;

// One exchange's fixed facts: where it goes, its total deadline, and how its failures read.
struct Exchange {
  asio::any_io_executor executor;
  Url url;
  std::string urlText;
  std::string key;  // the idle pool's key: scheme, host, port and the executor's context
  std::shared_ptr<Deadline> deadline;

  bool timedOut() const { return deadline && deadline->fired; }
  void watch(const std::shared_ptr<Connection>& conn) const {
    if (deadline) deadline->watch(conn);
  }
  std::unexpected<Error> fail(std::string_view detail, int err = 0) const {
    return std::unexpected(
        Error(fmt::format("error sending request for url ({}): {}", urlText, detail), err));
  }
  std::unexpected<Error> timeout() const { return fail("operation timed out", ETIMEDOUT); }
};

// The request head and body as they go out: the caller's headers but Host, Content-Length and
// Transfer-Encoding, our Host, the jar's cookies when the caller sent none, and Content-Length
// from the body (0 for a bodiless POST, PUT or PATCH).
Request buildRequest(const HttpClientRequest& request, const Url& url, CookieJar* cookies) {
  Request req;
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
  if (!haveCookie && cookies != nullptr) {
    if (auto cookie = cookies->cookiesFor(url)) req.set(http::field::cookie, *cookie);
  }
  const std::string method = common::asciiUpper(request.method);
  if (request.body) {
    req.body() = *request.body;
    req.content_length(request.body->size());
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    req.content_length(0);
  }
  return req;
}

// Runs a read or write on the connection's TLS stream when it has one, else on its socket.
template <class Op>
auto onStream(Connection& conn, Op&& op) {
  return conn.tls ? op(*conn.tls) : op(conn.socket);
}

// A new connection: name resolution, TCP connect and, for https, the TLS handshake. Every
// failure but the deadline's counts as a failure to connect.
asio::awaitable<Result<std::shared_ptr<Connection>>> openConnection(const Exchange& ex,
                                                                    const TlsSettings& tls) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto conn = std::make_shared<Connection>(ex.executor);
  conn->key = ex.key;
  ex.watch(conn);
  const Url& url = ex.url;
  tcp::resolver resolver(ex.executor);
  auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port), token);
  if (ex.timedOut()) co_return ex.timeout();
  if (ec)
    co_return ex.fail(fmt::format("error trying to connect: dns error: {}", ec.message()),
                      ENOTCONN);
  co_await asio::async_connect(conn->socket, endpoints, token);
  if (ex.timedOut()) co_return ex.timeout();
  if (ec)
    co_return ex.fail(fmt::format("error trying to connect: tcp connect error: {}", ec.message()),
                      ENOTCONN);
  conn->socket.set_option(tcp::no_delay(true), ec);
  if (url.https()) {
    conn->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn->socket, tls->context());
    tls->prepare(conn->tls->native_handle(), url.host, &conn->tlsState);
    co_await conn->tls->async_handshake(ssl::stream_base::client, token);
    if (ex.timedOut()) co_return ex.timeout();
    if (ec) {
      co_return ex.fail("error trying to connect: " +
                            TlsClientConfig::handshakeError(conn->tls->native_handle(),
                                                            conn->tlsState, ec.message()),
                        ENOTCONN);
    }
  }
  co_return conn;
}

// Writes the request on the kept-alive connection when one is given, else on a new one; the
// connection that carried it. A kept-alive connection that turns out closed before any byte of
// the request left is replaced by a new one; once bytes went out, a failure is final.
asio::awaitable<Result<std::shared_ptr<Connection>>> writeRequest(const Exchange& ex,
                                                                  const TlsSettings& tls,
                                                                  std::shared_ptr<Connection> idle,
                                                                  Request& req) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::shared_ptr<Connection> conn = std::move(idle);
  for (;;) {
    const bool reused = conn != nullptr;
    if (!reused) {
      auto opened = co_await openConnection(ex, tls);
      if (!opened) co_return std::unexpected(opened.error());
      conn = std::move(*opened);
    }
    ex.watch(conn);
    const std::size_t written = co_await onStream(
        *conn, [&](auto& stream) { return http::async_write(stream, req, token); });
    if (ex.timedOut()) co_return ex.timeout();
    if (!ec) co_return conn;
    conn->close();
    if (!reused || written != 0 || !isConnectionLost(ec)) co_return ex.fail(ec.message());
    conn.reset();
  }
}

// Stores the cookies a response head sets.
void storeCookies(CookieJar& jar, const http::response_header<>& head, const Url& url) {
  std::vector<std::string> setCookies;
  for (const auto& field : head) {
    if (field.name() == http::field::set_cookie) setCookies.emplace_back(field.value());
  }
  if (!setCookies.empty()) jar.setCookies(setCookies, url);
}

// Reads the response head, skipping interim 1xx answers other than 101.
asio::awaitable<std::unique_ptr<ResponseParser>> readHead(Connection& conn, bool headRequest,
                                                          error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  for (;;) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (headRequest) parser->skip(true);
    co_await onStream(conn, [&](auto& stream) {
      return http::async_read_header(stream, conn.buffer, *parser, token);
    });
    if (ec) co_return parser;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return parser;
  }
}

}  // namespace

bool isConnectFailure(const Error& e) { return e.sysErrno() == ENOTCONN; }
bool isTimeout(const Error& e) { return e.sysErrno() == ETIMEDOUT; }

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (!options_.tls) options_.tls = default_tls_config();
}

HttpClient::~HttpClient() = default;

HttpClientResponse::~HttpClientResponse() {
  if (state_ && state_->deadline) state_->deadline->stop();
}

std::shared_ptr<HttpClient::Connection> HttpClient::takeIdle(const std::string& key) {
  auto& bucket = pool_->bucket(key);
  std::lock_guard lock(bucket.mu);
  auto& list = bucket.idle;
  const auto now = std::chrono::steady_clock::now();
  while (!list.empty()) {
    auto conn = std::move(list.back());
    list.pop_back();
    if (now - conn->idleSince < options_.idleTimeout && conn->alive()) return conn;
    conn->close();
  }
  return nullptr;
}

void HttpClient::release(const std::shared_ptr<Connection>& conn, bool reusable) {
  if (reusable) {
    conn->idleSince = std::chrono::steady_clock::now();
    auto& bucket = pool_->bucket(conn->key);
    std::lock_guard lock(bucket.mu);
    auto& list = bucket.idle;
    if (list.size() < options_.maxIdlePerHost) {
      list.push_back(conn);
      return;
    }
  }
  conn->close();
}

asio::awaitable<Result<std::unique_ptr<HttpClientResponse>>> HttpClient::send(
    HttpClientRequest request) {
  auto self = shared_from_this();
  auto parsed = parseUrl(request.url);
  if (!parsed) co_return common::fail("builder error: " + parsed.error().message());
  Exchange ex;
  ex.executor = co_await asio::this_coro::executor;
  ex.url = std::move(*parsed);
  ex.urlText = ex.url.str();
  ex.key =
      fmt::format("{}://{}:{}|{}", ex.url.scheme, ex.url.host, ex.url.port,
                  static_cast<const void*>(&asio::query(ex.executor, asio::execution::context)));
  Request req = buildRequest(request, ex.url, options_.cookies.get());
  const bool headRequest = common::asciiUpper(request.method) == "HEAD";
  ex.deadline = Deadline::start(ex.executor, options_.timeout);

  auto written = co_await writeRequest(ex, options_.tls, takeIdle(ex.key), req);
  if (!written) co_return std::unexpected(written.error());
  std::shared_ptr<Connection> conn = std::move(*written);

  // Once written, the request is never sent again: the server may already have acted on it.
  error_code ec;
  auto parser = co_await readHead(*conn, headRequest, ec);
  if (ex.timedOut()) co_return ex.timeout();
  if (ec) {
    conn->close();
    if (ec == asio::error::timed_out) co_return ex.timeout();
    co_return ex.fail(isConnectionLost(ec) ? "connection closed before message completed"
                                           : ec.message());
  }

  std::unique_ptr<HttpClientResponse> response(new HttpClientResponse());
  const auto& head = parser->get();
  response->status_ = head.result_int();
  for (const auto& field : head) response->headers_.insert(field.name_string(), field.value());
  if (auto cl = parser->content_length()) response->contentLength_ = *cl;
  if (options_.cookies) storeCookies(*options_.cookies, head, ex.url);

  // A response without a body ends the exchange here; an upgraded connection is never reused.
  const bool upgraded = response->status_ == 101;
  const bool done = parser->is_done() || upgraded;
  response->hasBody_ = !done;
  if (done) {
    if (ex.deadline) ex.deadline->stop();
    release(conn, !upgraded && parser->keep_alive());
    conn.reset();
  }
  auto state = std::make_unique<HttpClientResponse::State>();
  state->client = std::move(self);
  state->conn = std::move(conn);
  state->deadline = std::move(ex.deadline);
  state->done = done;
  if (!done && !parser->chunked() && parser->content_length())
    state->remaining = *parser->content_length();
  state->parser = std::move(parser);
  response->state_ = std::move(state);
  co_return response;
}

asio::awaitable<Result<std::string>> HttpClientResponse::nextChunk() {
  if (!state_ || state_->done) co_return std::string();
  auto& chunk = state_->chunk;
  if (chunk.size() != kChunk) chunk.resize(kChunk);
  auto n = co_await read(chunk.data(), chunk.size());
  if (!n) co_return std::unexpected(n.error());
  co_return std::string(chunk.data(), *n);
}

std::size_t HttpClientResponse::readArrived(char* buf, std::size_t n) {
  if (!state_ || state_->done || !state_->remaining) return 0;
  return state_->takeBuffered(buf, n);
}

asio::awaitable<Result<std::size_t>> HttpClientResponse::read(char* buf, std::size_t n) {
  if (!state_ || state_->done || n == 0) co_return std::size_t{0};
  auto& st = *state_;
  auto& conn = *st.conn;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  if (st.remaining) {
    if (std::size_t got = st.takeBuffered(buf, n)) co_return got;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *st.remaining));
    const std::size_t got = co_await onStream(conn, [&](auto& stream) {
      return stream.async_read_some(asio::buffer(buf, want), token);
    });
    // The connection ended before the declared length: the same failure the parser reports.
    if (ec == asio::error::eof) ec = http::error::partial_message;
    if (ec || (st.deadline && st.deadline->fired)) co_return st.bodyFailed(ec);
    *st.remaining -= got;
    if (*st.remaining == 0) st.finish();
    co_return got;
  }

  for (;;) {
    auto& body = st.parser->get().body();
    body.data = buf;
    body.size = n;
    co_await onStream(conn, [&](auto& stream) {
      return http::async_read(stream, conn.buffer, *st.parser, token);
    });
    if (ec == http::error::need_buffer) ec = {};
    if (ec || (st.deadline && st.deadline->fired)) co_return st.bodyFailed(ec);
    const std::size_t got = n - st.parser->get().body().size;
    if (st.parser->is_done()) st.finish();
    if (got > 0 || st.done) co_return got;
  }
}

// ---- the pinned client ----------------------------------------------------------------------

common::Result<std::pair<std::shared_ptr<HttpClient>, std::shared_ptr<CookieJar>>>
build_pinned_client(std::string_view address, const std::optional<std::string>& sessionCookie,
                    const std::optional<std::string>& fingerprint,
                    const std::optional<ClientIdentity>& identity) {
  auto jar = std::make_shared<CookieJar>();
  if (sessionCookie) {
    const std::string urlText = fmt::format("https://{}", address);
    auto url = parseUrl(urlText);
    if (!url) return common::fail("Invalid URL: " + url.error().message());
    const std::string cookie = sessionCookie->find(';') != std::string::npos
                                   ? *sessionCookie
                                   : *sessionCookie + "; Path=/";
    jar->addCookieStr(cookie, *url);
  }
  HttpClientOptions options;
  options.cookies = jar;
  if (fingerprint) {
    auto tls = identity ? pinned_tls_config_with_identity(*fingerprint, identity->certPem,
                                                          identity->keyPem)
                        : pinned_tls_config(*fingerprint);
    if (!tls) return common::fail(tls.error());
    options.tls = *tls;
  } else {
    options.tls = default_tls_config(
        identity ? fmt::format("{}\n{}", identity->certPem, identity->keyPem) : std::string());
  }
  return std::make_pair(HttpClient::create(std::move(options)), jar);
}

common::Result<std::pair<std::shared_ptr<HttpClient>, std::shared_ptr<CookieJar>>>
build_server_client(std::string_view address, const std::optional<std::string>& sessionCookie,
                    const std::optional<std::string>& fingerprint) {
  return build_pinned_client(address, sessionCookie, fingerprint, std::nullopt);
}

}  // namespace kessimbar::net
