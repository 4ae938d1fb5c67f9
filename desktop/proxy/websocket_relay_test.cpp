#include "desktop/proxy/websocket_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "desktop/framework/runtime.hpp"
#include "tests/support/io_runtime.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::desktop::proxy {
namespace KESSIMBAR_TEST_FILE_NS {

using asio::ip::tcp;
using testing::TestConn;
using testing::TestUpstream;

TEST(WebSocketRelayTest, FindAndParseHead) {
  EXPECT_FALSE(find_head_end("\r\n\r"));
  EXPECT_EQ(find_head_end("\r\n\r\n"), 0u);
  EXPECT_EQ(find_head_end("HTTP/1.1 101 X\r\n\r\nrest"), 14u);

  auto ok = parse_upstream_head(
      "HTTP/1.1  101 Switching\r\nUpgrade: websocket\r\nno colon here\r\n  X-Pad  :  v : w  "
      "\r\n\r\n",
      "left");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 101);
  ASSERT_EQ(ok->headers.size(), 2u);
  EXPECT_EQ(ok->headers[1], (std::pair<std::string, std::string>{"X-Pad", "v : w"}));
  EXPECT_EQ(ok->leftover, "left");
  EXPECT_EQ(parse_upstream_head("HTTP/1.1 +00101", "").value().status, 101);

  struct Case {
    std::string head;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1", "malformed status line: HTTP/1.1"},
           {"HTTP/1.1 abc", "bad status code: abc"},
           {"HTTP/1.1 65536", "bad status code: 65536"},
           {"HTTP/1.1 -1", "bad status code: -1"},
       }) {
    auto r = parse_upstream_head(c.head, "");
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto utf8 = parse_upstream_head("HTTP/1.1 101\r\nX: \xFF", "");
  ASSERT_FALSE(utf8);
  EXPECT_TRUE(utf8.error().message().starts_with("utf8: ")) << utf8.error().message();
}

TEST(WebSocketRelayTest, UpgradeRequestBytes) {
  ProxyConfig cfg;
  cfg.upstream_authority = "127.0.0.1:9443";
  cfg.bearer_token = "tok";
  cfg.request_signer = [](std::string_view method, std::string_view target, std::string_view body) {
    EXPECT_EQ(method, "GET");
    EXPECT_TRUE(target == "/ws?x=1" || target == "/");
    EXPECT_TRUE(body.empty());
    return SignerHeaders{{"X-Sig", "s"}, {"bad name", "v"}};
  };
  std::optional<std::string> stored = "gatekeeperSession=stored";
  cfg.session_cookie = [&] { return stored; };

  ProxyRequest req{http::verb::get, "/ws?x=1", 11};
  req.insert("Host", "127.0.0.1:5555");
  req.insert("Connection", "Upgrade");
  req.insert("Upgrade", "websocket");
  req.insert("Sec-WebSocket-Key", "k1");
  req.insert("X-Odd", "caf\xC3\xA9");
  req.insert("Cookie", "page=1");
  req.insert("Authorization", "Basic page");
  EXPECT_EQ(build_upgrade_request(req, cfg),
            "GET /ws?x=1 HTTP/1.1\r\n"
            "connection: Upgrade\r\n"
            "upgrade: websocket\r\n"
            "sec-websocket-key: k1\r\n"
            "authorization: Basic page\r\n"
            "Host: 127.0.0.1:9443\r\n"
            "X-Kessimbar-Client: webkitgtk\r\n"
            "Cookie: page=1; gatekeeperSession=stored\r\n"
            "Authorization: Bearer tok\r\n"
            "X-Sig: s\r\n"
            "\r\n");

  auto cookieLine = [&](std::optional<std::string> page, std::optional<std::string> store) {
    stored = std::move(store);
    ProxyRequest r{http::verb::get, "/", 11};
    if (page) r.insert("Cookie", *page);
    std::string text = build_upgrade_request(r, cfg);
    auto p = text.find("Cookie: ");
    if (p == std::string::npos) return std::string("<none>");
    return text.substr(p + 8, text.find("\r\n", p) - p - 8);
  };
  EXPECT_EQ(cookieLine("gatekeeperSession=page", "gatekeeperSession=s"), "gatekeeperSession=page");
  EXPECT_EQ(cookieLine(std::nullopt, "gatekeeperSession=s"), "gatekeeperSession=s");
  EXPECT_EQ(cookieLine("caf\xC3\xA9=1", "gatekeeperSession=s"), "gatekeeperSession=s");
  EXPECT_EQ(cookieLine("a=1", "bad\nvalue"), "a=1");
  EXPECT_EQ(cookieLine(std::nullopt, std::nullopt), "<none>");

  // An absolute-form target reaches the upstream and the signer as path and query.
  std::vector<std::string> signedTargets;
  cfg.request_signer = [&](std::string_view, std::string_view target, std::string_view) {
    signedTargets.emplace_back(target);
    return SignerHeaders{};
  };
  for (const auto& [target, line] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:5555/ws?x=1", "GET /ws?x=1 HTTP/1.1"},
           {"http://127.0.0.1:5555?x=1", "GET /?x=1 HTTP/1.1"},
           {"http://127.0.0.1:5555", "GET / HTTP/1.1"},
       }) {
    std::string text = build_upgrade_request(ProxyRequest{http::verb::get, target, 11}, cfg);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), line) << target;
  }
  EXPECT_EQ(signedTargets, (std::vector<std::string>{"/ws?x=1", "/?x=1", "/"}));
}

using Runtime = testing::IoRuntime;

// The relay runs on strands of one executor served by several threads, and on the
// single-threaded workers of the desktop runtime.
struct RelayFixture : ::testing::TestWithParam<bool> {
  // The desktop's own runtime. Declared first, so its contexts outlive what the other runtime's
  // pending handlers own of them (a proxy's pooled upstream connections lie on the workers).
  framework::Runtime workers{2};
  Runtime rt;
  std::atomic<int> down{0};
  std::vector<AbortHandle> started;
  std::vector<std::string> diag;
  std::mutex diagMu;

  RelayFixture() {
    set_diag_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(diagMu);
      diag.emplace_back(line);
    });
  }
  ~RelayFixture() override {
    for (auto& a : started) a.abort();
    // No callback may run once the members it touches are gone.
    rt.stop();
    workers.stop();
    set_diag_sink_for_testing(nullptr);
  }

  std::uint16_t start(const std::string& upstream, std::optional<std::string> fingerprint) {
    auto fut = asio::co_spawn(rt.ioc,
                              start_proxy(
                                  upstream, std::nullopt, std::move(fingerprint), {}, {}, {}, {},
                                  [this] { ++down; }, net::HttpClient::create({}),
                                  GetParam() ? workers.workers()
                                             : std::vector<asio::any_io_executor>{}),
                              asio::use_future);
    auto r = fut.get().value();
    started.push_back(r.abort);
    return static_cast<std::uint16_t>(std::stoi(r.url.substr(r.url.rfind(':') + 1)));
  }
};

INSTANTIATE_TEST_SUITE_P(Placements, RelayFixture, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Workers" : "CallerExecutor");
                         });

struct Page {
  asio::io_context ioc;
  tcp::socket s{ioc};
  asio::streambuf buf;

  explicit Page(std::uint16_t port) {
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n"
                      "Origin: http://127.0.0.1:" +
                      std::to_string(port) + "\r\n\r\n";
    asio::write(s, asio::buffer(req));
  }
  // The response head (without the blank line).
  std::string head() {
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
    std::string all(asio::buffers_begin(buf.data()),
                    asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    return all.substr(0, n - 4);
  }
  std::string exactly(std::size_t n) {
    if (buf.size() < n) asio::read(s, buf, asio::transfer_exactly(n - buf.size()));
    std::string out(asio::buffers_begin(buf.data()),
                    asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    return out;
  }
};

TEST_P(RelayFixture, EchoThroughPinnedTlsWithEarlyFrameFirst) {
  const auto cert = testing::makeCert(testing::KeyKind::Rsa);
  TestUpstream up(
      [](TestConn& c, TestUpstream& self) {
        auto r = c.readRequest();
        if (!r) return;
        self.record(*r);
        c.write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: xyz\r\n\r\nFIRST");
        char buf[256];
        boost::system::error_code ec;
        for (;;) {
          std::size_t n = c.readSome(buf, sizeof buf, ec);
          if (ec || n == 0) return;
          c.write(std::string("echo:") + std::string(buf, n));
        }
      },
      cert);
  const auto port = start(up.authority(), "  " + cert.fingerprint + "\n");
  Page page(port);
  std::string head = page.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: xyz"), std::string::npos) << head;
  EXPECT_EQ(page.exactly(5), "FIRST");
  asio::write(page.s, asio::buffer(std::string("ping")));
  EXPECT_EQ(page.exactly(9), "echo:ping");

  auto got = up.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("host"), up.authority());
  EXPECT_EQ(got[0].header("sec-websocket-key"), "abc");
  EXPECT_EQ(got[0].header("x-kessimbar-client"), "webkitgtk");
  EXPECT_EQ(down, 0);
}

TEST_P(RelayFixture, RefusalsAndFailures) {
  const auto cert = testing::makeCert();
  TestUpstream up(
      [](TestConn& c, TestUpstream&) {
        auto r = c.readRequest();
        if (!r) return;
        if (r->target == "/ws" && r->header("x-case") == std::nullopt) {
          c.write(
              "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nX-Why: no\r\nContent-Length: "
              "4\r\n\r\nnope");
        }
      },
      cert);

  // A refusal passes through with the body that came with the head.
  {
    const auto port = start(up.authority(), cert.fingerprint);
    Page page(port);
    std::string head = page.head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
    EXPECT_NE(head.find("X-Why: no"), std::string::npos);
    EXPECT_EQ(head.find("Connection: close"), std::string::npos);
    EXPECT_EQ(page.exactly(4), "nope");
  }
  // A pin mismatch fails the handshake; the upstream is not reported down.
  {
    std::string other(64, '0');
    const auto port = start(up.authority(), other);
    Page page(port);
    std::string head = page.head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
    std::string len = head.substr(head.find("Content-Length: ") + 16);
    std::string body = page.exactly(std::stoul(len));
    EXPECT_TRUE(body.starts_with("upstream tls: ")) << body;
    EXPECT_NE(body.find("certificate fingerprint mismatch (pinned " + other + ", presented " +
                        cert.fingerprint + ")"),
              std::string::npos)
        << body;
    EXPECT_EQ(down, 0);
  }
  // A bad pin text.
  {
    const auto port = start(up.authority(), "abc");
    Page page(port);
    std::string head = page.head();
    std::string len = head.substr(head.find("Content-Length: ") + 16);
    EXPECT_EQ(page.exactly(std::stoul(len)),
              "upstream pin: fingerprint must be 64 hex chars, got 3");
  }
  std::lock_guard lock(diagMu);
  ASSERT_FALSE(diag.empty());
  EXPECT_TRUE(diag.back().starts_with("ws upgrade: upstream pin: ")) << diag.back();
}

TEST_P(RelayFixture, PlainUpstreamRefusesAndClosedPortIsDown) {
  TestUpstream plain(TestUpstream::http(
      [](const testing::RecordedRequest&) { return testing::rawResponse(200, {}, ""); }));
  {
    const auto port = start("http://" + plain.authority(), std::nullopt);
    Page page(port);
    std::string head = page.head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
    EXPECT_EQ(page.exactly(57), "websocket upgrade not supported for a plain-http upstream");
    EXPECT_EQ(plain.connections(), 0);
  }
  std::uint16_t closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  const auto port = start("127.0.0.1:" + std::to_string(closedPort), std::string(64, 'a'));
  Page page(port);
  std::string head = page.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
  std::string len = head.substr(head.find("Content-Length: ") + 16);
  EXPECT_TRUE(page.exactly(std::stoul(len)).starts_with("upstream tcp: "));
  EXPECT_EQ(down, 1);
}

TEST_P(RelayFixture, HeadReading) {
  const auto cert = testing::makeCert();
  TestUpstream up(
      [](TestConn& c, TestUpstream&) {
        auto r = c.readRequest();
        if (!r) return;
        if (r->target == "/big") {
          c.write("HTTP/1.1 101 X\r\n");
          c.write(std::string(70000, 'a'));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else if (r->target == "/status1000") {
          c.write("HTTP/1.1 1000 X\r\n\r\n");
        } else if (r->target == "/204" || r->target == "/304") {
          // A status that allows no body, with body bytes read together with the head.
          c.write("HTTP/1.1 " + r->target.substr(1) + " X\r\nX-Why: no\r\n\r\nbody");
        } else if (r->target == "/badname") {
          c.write("HTTP/1.1 101 X\r\nBad Name: v\r\n\r\n");
        }
        // "/closed": say nothing and close
      },
      cert);
  const auto port = start(up.authority(), cert.fingerprint);
  std::string head;  // of the last answer
  auto bodyFor = [&](const std::string& target) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    asio::write(s, asio::buffer(req));
    asio::streambuf buf;
    boost::system::error_code ec;
    std::size_t n = asio::read_until(s, buf, "\r\n\r\n");
    head.assign(asio::buffers_begin(buf.data()),
                asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    std::string len = head.substr(head.find("Content-Length: ") + 16);
    std::size_t want = std::stoul(len);
    if (buf.size() < want) asio::read(s, buf, asio::transfer_exactly(want - buf.size()));
    return std::string(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<long>(want));
  };
  EXPECT_EQ(bodyFor("/big"), "upstream read: response headers exceeded 64KB");
  EXPECT_EQ(bodyFor("/closed"), "upstream read: upstream closed before headers");

  // Answers the server could not send as the upstream gave them: 200, only the framing headers.
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/status1000", "upstream rejected upgrade"},
           {"/204", "upstream rejected upgrade"},
           {"/304", "upstream rejected upgrade"},
           {"/badname", "101 build failed"},
       }) {
    EXPECT_EQ(bodyFor(target), body) << target;
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_EQ(head.find("X-Why"), std::string::npos) << head;
    for (const char* name : {"content-type", "Content-Type", "Bad Name"}) {
      EXPECT_EQ(head.find(name), std::string::npos) << target << ": " << head;
    }
  }
}

}  // namespace
}  // namespace kessimbar::desktop::proxy
