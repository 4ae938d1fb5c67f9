/*
 * Runs a real HttpsServer on loopback and checks what a client sees on the wire. A test registers
 * handlers on the fixture's router, starts the server and connects to the port it reports. Whole
 * exchanges go through httpsRequest, which pins the server's certificate, while RawClient sends
 * exact bytes and observes how a connection ends. Handlers run on other threads than the test
 * body, so the two sides meet through latches, promises and atomics, and a test must open its
 * latch before it waits for the blocked handler's answer.
 */
#include "net/https_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/https_client.hpp"
#include "net/router.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_cert.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// A TLS client that sends exact bytes. Every operation has a generous safety deadline so a
// server that wrongly keeps a connection open fails the test (with beast::error::timeout)
// instead of hanging it.
class RawClient {
 public:
  struct Response {
    error_code ec;
    unsigned status = 0;
    http::fields headers;
    std::string body;
    int chunks = 0;
  };

  // Connects in the constructor and leaves the outcome in connectError, so a refused connection is
  // something a test can check. With handshake=false it stops after the TCP connect, and the
  // server never receives a TLS byte.
  explicit RawClient(std::uint16_t port, const testing::TestCert* identity = nullptr,
                     bool handshake = true)
      : ctx_(ssl::context::tls_client) {
    // No certificate is checked here; the pinned fingerprint is exercised through request()
    // instead.
    SSL_CTX_set_verify(ctx_.native_handle(), SSL_VERIFY_NONE, nullptr);
    if (identity != nullptr) {
      ctx_.use_certificate_chain(asio::buffer(identity->certPem));
      ctx_.use_private_key(asio::buffer(identity->keyPem), ssl::context::pem);
    }
    // Created after the context has its certificate and key, because an OpenSSL session takes its
    // settings from the context when it is made. That is why stream_ is an optional.
    stream_.emplace(ioc_, ctx_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    connectError = run([&](auto h) { tcp().async_connect(ep, std::move(h)); });
    if (!connectError && handshake) {
      connectError =
          run([&](auto h) { stream_->async_handshake(ssl::stream_base::client, std::move(h)); });
    }
  }

  error_code send(std::string_view data) {
    return run([&](auto h) {
      asio::async_write(*stream_, asio::buffer(data.data(), data.size()), std::move(h));
    });
  }

  // Reads one whole response, interim ones included. buffer_ outlives the call, so bytes of a
  // following response that arrived early are there for the next read().
  Response read(bool head = false) {
    Response out;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD may declare a Content-Length without sending a body; without the skip the
    // parser would wait for bytes that never come.
    if (head) parser.skip(true);
    // A named variable, because the parser keeps a reference to the callback and calls it during
    // the read below. The count stays 0 when the body is framed by Content-Length.
    auto onChunk = [&out](std::uint64_t, std::string_view, error_code&) { ++out.chunks; };
    parser.on_chunk_header(onChunk);
    out.ec = run([&](auto h) { http::async_read(*stream_, buffer_, parser, std::move(h)); });
    if (out.ec) return out;
    auto& msg = parser.get();
    out.status = msg.result_int();
    for (const auto& f : msg) out.headers.insert(f.name_string(), f.value());
    out.body = msg.body();
    return out;
  }

  // Raw bytes until `marker` has arrived (or an error).
  std::string readUntil(std::string_view marker) {
    // raw_ keeps everything since the first call, so a later call searches the earlier bytes too.
    // These bytes bypass buffer_, so read() cannot parse a response that was started here.
    while (raw_.find(marker) == std::string::npos) {
      char buf[4096];
      std::size_t n = 0;
      if (run([&](auto h) { stream_->async_read_some(asio::buffer(buf), std::move(h)); }, &n))
        break;
      raw_.append(buf, n);
    }
    return raw_;
  }

  // Reads until the server ends the connection; the error that ended it.
  error_code readUntilClosed(bool tls = true) {
    // Discards whatever still arrives. A server that stays silent and open ends the loop through
    // the deadline in run(), which closedByServer() does not accept as a close.
    for (;;) {
      char buf[4096];
      error_code ec =
          tls ? run([&](auto h) { stream_->async_read_some(asio::buffer(buf), std::move(h)); })
              : run([&](auto h) { tcp().async_read_some(asio::buffer(buf), std::move(h)); });
      if (ec) return ec;
    }
  }

  error_code connectError;

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(*stream_); }

  // Turns one asynchronous operation into a blocking call: start launches it with the completion
  // handler given here, and the context runs until that handler has been called. A nonnull n
  // receives the byte count of a read or write.
  template <class Start>
  error_code run(Start&& start, std::size_t* n = nullptr) {
    // Set anew for each operation, so a long test does not use up the time of its later steps.
    tcp().expires_after(20s);
    error_code result;
    // A context that ran out of work stays stopped. Without the restart the next run() would
    // return at once and result would still say success.
    ioc_.restart();
    start([&](error_code ec, auto... k) {
      result = ec;
      // Reads and writes complete with an error and a byte count, connect and handshake with an
      // error alone, so the pack holds one value or none.
      if constexpr (sizeof...(k) == 1) {
        if (n != nullptr) *n = (static_cast<std::size_t>(k), ...);
      }
    });
    ioc_.run();
    return result;
  }

  asio::io_context ioc_;
  ssl::context ctx_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
  std::string raw_;
};

// Accepts every error except the client's own deadline: an orderly TLS end, a truncated stream and
// a reset all mean that the server let go. No error at all gives false.
bool closedByServer(const error_code& ec) { return ec && ec != beast::error::timeout; }

// extra holds complete header lines, each with its own CRLF, because the format adds just the
// blank line. With "Connection: close\r\n" the request ends in "close\r\n\r\n".
std::string get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra);
}

// A gate that a handler waits at until the test opens it.
class Latch {
 public:
  // The gate stays open, so a handler that reaches wait() after this call passes straight through.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers both a gate opened before the wait began and a spurious wakeup.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using common::Result;

class HttpsServerTest : public ::testing::Test {
 protected:
  // Overwrites the address, port and certificate in o; the timeouts and limits are the test's to
  // choose. The options come by value, so a test can change its own copy and start again.
  void start(ServerOptions o = {}) {
    o.address = "127.0.0.1";
    // Port 0 lets the system pick a free one, so tests do not collide; server->port() tells which
    // it was.
    o.port = 0;
    o.certPem = cert.certPem;
    o.keyPem = cert.keyPem;
    o.errorLog = [this](std::string_view line) {
      // The log is written from the server's side and read by the test body, so both take logMu.
      std::lock_guard lock(logMu);
      log.emplace_back(line);
    };
    auto s = HttpsServer::start(std::move(o), router.handler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
  }

  // Blocks until the exchange is over. An error means the transport failed; an HTTP error such as
  // 404 is still a value with its status. Without an identity no client certificate is presented.
  Result<ClientResponse> request(std::string target, const testing::TestCert* identity = nullptr) {
    ClientRequest r;
    r.target = std::move(target);
    ClientOptions o;
    o.pinnedFingerprint = cert.fingerprint;
    if (identity != nullptr) {
      o.clientCertPem = identity->certPem;
      o.clientKeyPem = identity->keyPem;
    }
    return httpsRequest("127.0.0.1", server->port(), r, o);
  }

  testing::TestCert cert = testing::makeTestCert("server");
  Router router;
  std::unique_ptr<HttpsServer> server;
  std::mutex logMu;
  std::vector<std::string> log;
};

TEST_F(HttpsServerTest, HandlersSeeTheClientCertificateAndThePeerAddress) {
  router.handle("/who", [](Request& r, ResponseWriter& w) {
    (void)w.send(200, {},
                 fmt::format("{}|{}|{}|{}", r.clientFingerprint(), r.peer().ip, r.peer().port != 0,
                             r.tls()));
  });
  start();
  auto identity = testing::makeTestCert("client");
  auto with = request("/who", &identity);
  ASSERT_TRUE(with.has_value()) << with.error().message();
  EXPECT_EQ(with->status, 200u);
  EXPECT_EQ(with->body, identity.fingerprint + "|127.0.0.1|true|true");
  EXPECT_EQ(with->peerFingerprint, cert.fingerprint);

  auto without = request("/who");
  ASSERT_TRUE(without.has_value()) << without.error().message();
  // Nothing stands before the first bar: without a client certificate the fingerprint is empty and
  // the request is served all the same.
  EXPECT_EQ(without->body, "|127.0.0.1|true|true");
}

TEST_F(HttpsServerTest, RoutesRedirectsAndNotFoundOverTls) {
  router.handle("/git/", [](Request& r, ResponseWriter& w) {
    (void)w.send(200, {}, r.path() + "|" + r.rawQuery());
  });
  router.handle("/api/info", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "info"); });
  start();

  // Only "/git/" is registered, so "/git" is redirected to the form with the slash, and the query
  // has to survive the redirect.
  auto moved = request("/git?service=git-upload-pack");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->status, 301u);
  EXPECT_EQ(moved->headers[http::field::location], "/git/?service=git-upload-pack");

  // The path is cleaned before any route is looked up: "/a/../b" becomes "/b" and gets a 301
  // although no handler exists for "/b".
  auto unclean = request("/a/../b?x=1");
  ASSERT_TRUE(unclean.has_value());
  EXPECT_EQ(unclean->status, 301u);
  EXPECT_EQ(unclean->headers[http::field::location], "/b?x=1");

  // The path reaches the handler decoded, with "%20" as a space, while the raw query keeps its
  // "%20".
  auto served = request("/git/my%20tools.git/info/refs?service=x%20y");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200u);
  EXPECT_EQ(served->body, "/git/my tools.git/info/refs|service=x%20y");

  auto missing = request("/nothing/here");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->headers[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(HttpsServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> served{0};
  router.handle(
      "/n", [&](Request&, ResponseWriter& w) { (void)w.send(200, {}, std::to_string(++served)); });
  // A handler that writes nothing still yields a full answer, checked below as 200 with
  // Content-Length 0. Without that length the client could not tell where the answer ends on a
  // connection that stays open.
  router.handle("/empty", [](Request&, ResponseWriter&) {});
  start();

  RawClient c(server->port());
  ASSERT_FALSE(c.connectError) << c.connectError.message();
  ASSERT_FALSE(c.send(get("/n")));
  auto first = c.read();
  ASSERT_FALSE(first.ec) << first.ec.message();
  EXPECT_EQ(first.body, "1");
  // HTTP/1.1 connections persist by default, so the absence of a Connection header is what
  // announces reuse.
  EXPECT_EQ(first.headers.find(http::field::connection), first.headers.end());

  ASSERT_FALSE(c.send("HEAD /n HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read(/*head=*/true);
  ASSERT_FALSE(head.ec) << head.ec.message();
  // The handler runs for HEAD as well and raises served to 2. Its body "2" is withheld, but its
  // length of 1 is declared, and the last request below therefore gets "3".
  EXPECT_EQ(head.headers[http::field::content_length], "1");

  ASSERT_FALSE(c.send(get("/empty")));
  auto empty = c.read();
  ASSERT_FALSE(empty.ec);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.headers[http::field::content_length], "0");

  ASSERT_FALSE(c.send(get("/n", "Connection: close\r\n")));
  auto last = c.read();
  ASSERT_FALSE(last.ec);
  EXPECT_EQ(last.body, "3");
  EXPECT_EQ(last.headers[http::field::connection], "close");
  EXPECT_TRUE(closedByServer(c.readUntilClosed()));
}

TEST_F(HttpsServerTest, StreamsResponseBodiesAsTheHandlerWrites) {
  // Holds the handler between its two pieces. If the server kept the first piece back until the
  // handler returned, readUntil would run into its deadline.
  Latch second;
  router.handle("/stream", [&](Request&, ResponseWriter& w) {
    http::fields h;
    h.set(http::field::content_type, "text/plain");
    ASSERT_TRUE(w.writeHead(200, h).has_value());
    ASSERT_TRUE(w.write("first").has_value());
    ASSERT_TRUE(w.flush().has_value());
    second.wait();  // the client has the first piece before the second is written
    ASSERT_TRUE(w.write("second").has_value());
    ASSERT_TRUE(w.write(std::string(100 * 1024, 'z')).has_value());
  });
  router.handle("/fixed", [](Request&, ResponseWriter& w) {
    http::fields h;
    // A declared length makes the server send the body as it is: the flush between "abc" and "def"
    // must not switch it to chunks.
    h.set(http::field::content_length, "6");
    (void)w.writeHead(200, h);
    (void)w.write("abc");
    (void)w.flush();
    (void)w.write("def");
  });
  start();

  RawClient c(server->port());
  ASSERT_FALSE(c.send(get("/stream")));
  std::string raw = c.readUntil("first\r\n");
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The blank line that ends the head is followed directly by a chunk of size 5, so the first
  // write went out as a chunk of its own.
  EXPECT_NE(raw.find("\r\n\r\n5\r\nfirst\r\n"), std::string::npos);
  second.open();
  // Waits for the zero-size chunk that ends the body.
  raw = c.readUntil("\r\n0\r\n\r\n");
  EXPECT_NE(raw.find("6\r\nsecond\r\n"), std::string::npos);
  // The large write must arrive as a single chunk: 100 * 1024 is 102400 bytes, which the size line
  // gives in hex as 19000.
  EXPECT_NE(
      raw.find(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 100 * 1024, std::string(100 * 1024, 'z'))),
      std::string::npos);

  RawClient d(server->port());
  ASSERT_FALSE(d.send(get("/fixed")));
  auto fixed = d.read();
  ASSERT_FALSE(fixed.ec);
  EXPECT_EQ(fixed.body, "abcdef");
  EXPECT_EQ(fixed.chunks, 0);
  EXPECT_EQ(fixed.headers.find(http::field::transfer_encoding), fixed.headers.end());
}

TEST_F(HttpsServerTest, HandlersReadRequestBodiesInPieces) {
  std::promise<void> gotFirst;
  std::atomic<int> reads{0};
  router.handle("/upload", [&](Request& r, ResponseWriter& w) {
    std::string body;
    // Smaller than either 10-byte chunk on purpose, so that a chunk has to be spread over several
    // reads.
    char buf[7];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      // A read of 0 bytes is the end of the body, not a pause: read() waits while more is still to
      // come.
      if (*n == 0) break;
      // A promise can be set once, so only the first piece signals.
      if (reads++ == 0) gotFirst.set_value();
      body.append(buf, *n);
    }
    (void)w.send(200, {}, fmt::format("{} {}", r.head().contentLength.has_value(), body));
  });
  router.handle("/echo", [](Request& r, ResponseWriter& w) {
    auto body = r.readAll(1024);
    (void)w.send(200, {}, body ? *body : body.error().message());
  });
  start();

  // A chunked body, the second half sent only after the handler has read the first.
  RawClient c(server->port());
  ASSERT_FALSE(
      c.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "a\r\n0123456789\r\n"));
  // The rest is sent only after the handler has seen the first piece. A server that collected the
  // whole body before calling the handler would hang here.
  gotFirst.get_future().wait();
  ASSERT_FALSE(c.send("a\r\nabcdefghij\r\n0\r\n\r\n"));
  auto up = c.read();
  ASSERT_FALSE(up.ec) << up.ec.message();
  // "false" is the missing contentLength: a chunked request declares none.
  EXPECT_EQ(up.body, "false 0123456789abcdefghij");
  // The body has 20 bytes, and 20 / 7 rounded up makes at least 3 nonempty reads.
  EXPECT_GE(reads.load(), 3);  // pieces of at most 7 bytes

  // Expect: 100-continue gets its interim answer when the handler starts reading.
  ASSERT_FALSE(c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // A 100 answer has no body, so the parser takes it as a complete message and the next read()
  // gets the real answer.
  auto interim = c.read();
  ASSERT_FALSE(interim.ec) << interim.ec.message();
  EXPECT_EQ(interim.status, 100u);
  ASSERT_FALSE(c.send("hello"));
  auto echoed = c.read();
  ASSERT_FALSE(echoed.ec);
  EXPECT_EQ(echoed.status, 200u);
  EXPECT_EQ(echoed.body, "hello");
}

TEST_F(HttpsServerTest, BodyOverTheHandlersLimitIsRefusedWithoutReadingIt) {
  router.handle("/json", [](Request& r, ResponseWriter& w) {
    auto body = r.readAll(1024);
    if (!body) {
      writeError(w, body.error().message(), isBodyTooLarge(body.error()) ? 413 : 400);
      return;
    }
    (void)w.send(200, {}, "ok");
  });
  router.handle("/ignore", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "ignored"); });
  start();

  // Declared 50 MiB, sent a few bytes: the answer comes anyway and the connection ends.
  {
    RawClient c(server->port());
    ASSERT_FALSE(
        c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n{\"a\":"));
    auto r = c.read();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "http: request body too large\n");
    // The unsent rest of the declared body makes the connection unusable for another request, so
    // the server announces the close and carries it out.
    EXPECT_EQ(r.headers[http::field::connection], "close");
    EXPECT_TRUE(closedByServer(c.readUntilClosed()));
  }
  // With Expect: 100-continue the client is told before it sends anything.
  {
    RawClient c(server->port());
    ASSERT_FALSE(
        c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto r = c.read();
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.status, 413u);
  }
  // A chunked body declares nothing: it is refused once it passes the limit.
  {
    RawClient c(server->port());
    // The size line is hex: 258 is 600 bytes. One chunk fits the limit of 1024, two make 1200 and
    // pass it.
    std::string chunk = fmt::format("258\r\n{}\r\n", std::string(600, 'x'));
    ASSERT_FALSE(c.send("POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunk + chunk));
    auto r = c.read();
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.status, 413u);
  }
  // A small body the handler ignores is skipped, and the connection serves the next request.
  {
    RawClient c(server->port());
    ASSERT_FALSE(c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                        std::string(100, 'y')));
    auto r = c.read();
    ASSERT_FALSE(r.ec);
    EXPECT_EQ(r.headers.find(http::field::connection), r.headers.end());
    // If the 100 skipped bytes were left on the connection, the server would take them for the
    // start of this request.
    ASSERT_FALSE(c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    auto next = c.read();
    ASSERT_FALSE(next.ec);
    EXPECT_EQ(next.body, "ok");
  }
}

TEST_F(HttpsServerTest, SlowHandshakesHeadersAndIdleConnectionsAreCutOff) {
  router.handle("/", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "hi"); });
  ServerOptions o;
  o.headerTimeout = 200ms;
  o.handshakeTimeout = 200ms;
  start(o);
  RawClient noTls(server->port(), nullptr, /*handshake=*/false);
  ASSERT_FALSE(noTls.connectError);
  // The client connects and sends nothing, so the handshake timeout has to end the connection.
  EXPECT_TRUE(closedByServer(noTls.readUntilClosed(/*tls=*/false)));

  // The handshake may take its time here (a loaded machine); only the header is short.
  server.reset();
  o.handshakeTimeout = 30s;
  o.idleTimeout = 200ms;
  start(o);
  RawClient partial(server->port());
  ASSERT_FALSE(partial.connectError) << partial.connectError.message();
  ASSERT_FALSE(partial.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
  EXPECT_TRUE(closedByServer(partial.readUntilClosed()));

  server.reset();
  // Longer than RawClient's 20 s deadline, so a close seen below can come only from the 200 ms
  // idle timeout.
  o.headerTimeout = 30s;
  start(o);
  RawClient idle(server->port());
  ASSERT_FALSE(idle.send(get("/")));
  ASSERT_FALSE(idle.read().ec);
  EXPECT_TRUE(closedByServer(idle.readUntilClosed()));
}

TEST_F(HttpsServerTest, ConnectionsBeyondTheCapAreClosed) {
  router.handle("/", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "hi"); });
  ServerOptions o;
  o.maxConnections = 1;
  start(o);

  auto first = std::make_unique<RawClient>(server->port());
  ASSERT_FALSE(first->send(get("/")));
  ASSERT_FALSE(first->read().ec);

  {
    RawClient extra(server->port());
    // The refusal may show at the handshake, the write or the read, depending on how far the
    // client gets before the server closes; any of the three counts.
    bool refused = static_cast<bool>(extra.connectError) || extra.send(get("/")) || extra.read().ec;
    EXPECT_TRUE(refused);
  }

  ASSERT_FALSE(first->send(get("/")));  // the first one is untouched
  auto again = first->read();
  ASSERT_FALSE(again.ec);
  EXPECT_EQ(again.body, "hi");

  first.reset();  // its slot frees once the server has seen it go
  // The count falls only when the server notices the disconnect. With a cap of 1, a request sent
  // earlier could still be turned away.
  testing::eventually([&] { return server->connections() == 0; }, 10s);
  auto later = request("/");
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(later->body, "hi");
}

// The caps on callers from the network leave loopback callers alone: with every slot reserved
// for loopback and one connection per remote address, loopback still fills every slot.
TEST_F(HttpsServerTest, LoopbackCallersMayTakeEverySlot) {
  router.handle("/", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "hi"); });
  ServerOptions o;
  o.maxConnections = 3;
  o.loopbackReserve = 3;
  o.maxPerRemoteAddress = 1;
  start(o);
  // Keeps the clients alive, so that all three connections are open at once when they are counted.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_FALSE(clients.back()->send(get("/"))) << i;
    auto answer = clients.back()->read();
    ASSERT_FALSE(answer.ec) << i << ": " << answer.ec.message();
    EXPECT_EQ(answer.body, "hi");
  }
  EXPECT_EQ(server->connections(), 3u);
}

TEST_F(HttpsServerTest, ASlowHandlerDoesNotBlockOtherConnections) {
  Latch release;
  std::promise<void> entered;
  router.handle("/slow", [&](Request&, ResponseWriter& w) {
    entered.set_value();
    release.wait();
    (void)w.send(200, {}, "slow");
  });
  router.handle("/fast", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "fast"); });
  start();

  // request() blocks until the answer arrives, so the slow one needs its own thread.
  auto slow = std::async(std::launch::async, [&] { return request("/slow"); });
  // Ensures that the slow handler is really occupied before the fast request is sent; otherwise
  // the test could pass without any overlap.
  entered.get_future().wait();
  auto fast = request("/fast");
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  EXPECT_EQ(fast->body, "fast");
  release.open();
  auto slowAnswer = slow.get();
  ASSERT_TRUE(slowAnswer.has_value()) << slowAnswer.error().message();
  EXPECT_EQ(slowAnswer->body, "slow");
}

TEST_F(HttpsServerTest, StopClosesIdleConnectionsAndLetsActiveRequestsFinish) {
  Latch release;
  std::promise<void> entered;
  router.handle("/slow", [&](Request&, ResponseWriter& w) {
    entered.set_value();
    release.wait();
    (void)w.send(200, {}, "done");
  });
  router.handle("/", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "hi"); });
  start();
  const auto port = server->port();

  RawClient idle(port);
  ASSERT_FALSE(idle.send(get("/")));
  ASSERT_FALSE(idle.read().ec);

  RawClient active(port);
  ASSERT_FALSE(active.send(get("/slow")));
  entered.get_future().wait();

  // Runs on its own thread because this one still has to open the latch that lets the active
  // request finish. With a grace of an hour, an early cut cannot be the reason stop() returns.
  std::thread stopper([&] { server->stop(1h); });
  // The idle connection's end also shows that stopping has begun, so the active request finishes
  // during the shutdown and its answer must say "close".
  EXPECT_TRUE(closedByServer(idle.readUntilClosed()));
  release.open();
  auto finished = active.read();
  ASSERT_FALSE(finished.ec) << finished.ec.message();
  EXPECT_EQ(finished.body, "done");
  EXPECT_EQ(finished.headers[http::field::connection], "close");
  stopper.join();
  EXPECT_EQ(server->connections(), 0u);

  // The port was saved before the stop; connecting to it now has to fail because nobody listens
  // there.
  RawClient after(port);
  EXPECT_TRUE(after.connectError);
}

TEST_F(HttpsServerTest, StopCutsConnectionsThatOutlastTheGrace) {
  Latch release;
  std::promise<void> entered;
  router.handle("/hang", [&](Request&, ResponseWriter& w) {
    (void)w.writeHead(200);
    (void)w.write("partial");
    (void)w.flush();
    entered.set_value();
    release.wait();
    (void)w.write("never seen");
  });
  start();

  RawClient c(server->port());
  ASSERT_FALSE(c.send(get("/hang")));
  // The client must hold part of the answer first, so that the cut happens in the middle of a
  // response.
  c.readUntil("partial");
  entered.get_future().wait();
  std::thread stopper([&] { server->stop(50ms); });
  EXPECT_TRUE(closedByServer(c.readUntilClosed()));
  // The close was observed while the handler was still blocked, so it came from the expired grace
  // of 50 ms and not from the handler returning.
  release.open();
  stopper.join();
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(HttpsServerTest, MalformedRequestsGetGoAnswersAndTheConnectionCloses) {
  router.handle("/", [](Request&, ResponseWriter& w) { (void)w.send(200, {}, "hi"); });
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  start(o);
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  // The cases are a missing Host, an invalid percent escape, a header of 8192 bytes against the
  // limit of 4096, an unsupported expectation and a line that is not HTTP. Bodies are compared
  // whole, so the 417 must come with an empty one.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'b') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", 417, ""},
      {"NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    // Each case needs a new connection because the server closes it after the answer.
    RawClient client(server->port());
    ASSERT_FALSE(client.send(c.request));
    auto r = client.read();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers[http::field::connection], "close");
    EXPECT_TRUE(closedByServer(client.readUntilClosed()));
  }
}

TEST_F(HttpsServerTest, AThrowingHandlerClosesItsConnectionAndIsLogged) {
  router.handle("/", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  start();
  RawClient c(server->port());
  ASSERT_FALSE(c.send(get("/")));
  EXPECT_TRUE(closedByServer(c.readUntilClosed()));
  // The client may see the close before the log line is written, so the server is stopped before
  // the log is examined.
  server->stop(0ms);
  std::lock_guard lock(logMu);
  ASSERT_FALSE(log.empty());
  // The client's port varies, so only the text before and after it is compared.
  EXPECT_TRUE(log.back().starts_with("http: panic serving 127.0.0.1:")) << log.back();
  EXPECT_TRUE(log.back().ends_with(": boom")) << log.back();
}

TEST_F(HttpsServerTest, PlainHttpServesWithoutTlsOrCertificate) {
  router.handle("/echo", [](Request& r, ResponseWriter& w) {
    auto body = r.readAll(1024);
    w.send(200, {}, fmt::format("tls={} fp={} body={}", r.tls(), r.clientFingerprint(),
                                body.value_or("?")));
  });
  ServerOptions o;
  o.address = "127.0.0.1";
  o.plainHTTP = true;
  // Calls the server directly, since the fixture's start() would fill in a certificate and key.
  auto s = HttpsServer::start(std::move(o), router.handler());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  server = std::move(*s);

  asio::io_context ioc;
  beast::tcp_stream conn(ioc);
  conn.expires_after(30s);
  conn.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // Both requests go out in one write, so the server must keep what follows the first body "hi"
  // and parse it as the second request.
  const std::string two =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"
      "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(conn.socket(), asio::buffer(two));
  beast::flat_buffer buf;
  http::response<http::string_body> first, second;
  // Both reads share buf, because the first may already pull in part of the second answer.
  http::read(conn, buf, first);
  EXPECT_EQ(first.body(), "tls=false fp= body=hi");
  EXPECT_TRUE(first.keep_alive());
  http::read(conn, buf, second);
  EXPECT_EQ(second.body(), "tls=false fp= body=");
  EXPECT_FALSE(second.keep_alive());
  char c;
  error_code ec;
  conn.socket().read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(HttpsServerTest, ABoundPortFailsWithGoText) {
  start();
  ServerOptions o;
  o.address = "127.0.0.1";
  // The fixture's server still holds this port, so the bind must fail.
  o.port = server->port();
  o.certPem = cert.certPem;
  o.keyPem = cert.keyPem;
  auto second = HttpsServer::start(o, router.handler());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", server->port()));
  EXPECT_EQ(second.error().sysErrno(), EADDRINUSE);

  // Port 0 rules out the bind error, leaving the key as the cause: it belongs to a newly generated
  // certificate and does not match the one in certPem.
  o.port = 0;
  o.keyPem = testing::makeTestCert().keyPem;
  auto mismatch = HttpsServer::start(o, router.handler());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
}

}  // namespace
}  // namespace kessimbar::net
