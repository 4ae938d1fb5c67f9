#include "desktop/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "desktop/framework/runtime.hpp"
#include "desktop/proxy/websocket_relay.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/io_runtime.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::desktop::proxy {
namespace KESSIMBAR_TEST_FILE_NS {

namespace beast = boost::beast;
using asio::ip::tcp;
using testing::RecordedRequest;
using testing::TestUpstream;

using Runtime = testing::IoRuntime;

struct Hooks {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// Every proxy case runs twice: on strands of one executor served by several threads, and on
// single-threaded workers as the desktop runtime gives them.
enum class Placement { CallerExecutor, Workers };

std::string placementName(const ::testing::TestParamInfo<Placement>& info) {
  return info.param == Placement::Workers ? "Workers" : "CallerExecutor";
}

struct ProxyFixture : ::testing::TestWithParam<Placement> {
  // The desktop's own runtime. Declared first, so its contexts outlive what the other runtime's
  // pending handlers own of them (a proxy's pooled upstream connections lie on the workers).
  framework::Runtime workers{2};
  Runtime rt;
  Hooks hooks;
  std::vector<AbortHandle> started;

  ProxyStarted start(const std::string& upstream, std::optional<std::string> bearer = std::nullopt,
                     std::optional<std::string> fingerprint = std::nullopt,
                     RequestSigner signer = {}, SessionCookie cookie = {},
                     std::shared_ptr<net::HttpClient> client = nullptr) {
    if (!client) client = net::HttpClient::create({});
    auto fut = asio::co_spawn(
        rt.ioc,
        start_proxy(
            upstream, std::move(bearer), std::move(fingerprint), std::move(signer),
            [this] { hooks.add("expired"); }, [this] { hooks.add("cleared"); }, std::move(cookie),
            [this] { hooks.add("down"); }, client,
            GetParam() == Placement::Workers ? workers.workers()
                                             : std::vector<asio::any_io_executor>{}),
        asio::use_future);
    auto r = fut.get();
    if (!r) throw std::runtime_error(r.error().message());
    started.push_back(r->abort);
    return *r;
  }
  ~ProxyFixture() override {
    for (auto& a : started) a.abort();
    // No callback may run once the members it touches are gone.
    rt.stop();
    workers.stop();
  }
};

INSTANTIATE_TEST_SUITE_P(Placements, ProxyFixture,
                         ::testing::Values(Placement::CallerExecutor, Placement::Workers),
                         placementName);

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

struct Answer {
  unsigned status = 0;
  beast::http::fields headers;
  std::string body;
  std::vector<std::string> values(beast::http::field f) const {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      if (h.name() == f) out.emplace_back(h.value());
    }
    return out;
  }
};

// Sends one request over a fresh connection to the proxy; Host is the proxy's own unless set.
Answer ask(std::uint16_t port, beast::http::request<beast::http::string_body> req) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  if (req.find(beast::http::field::host) == req.end())
    req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!req.body().empty()) req.prepare_payload();
  beast::http::write(s, req);
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> p;
  p.body_limit(boost::none);
  if (req.method() == beast::http::verb::head) p.skip(true);
  beast::http::read(s, buf, p);
  Answer a;
  a.status = p.get().result_int();
  a.headers = p.get().base();
  a.body = p.get().body();
  return a;
}

beast::http::request<beast::http::string_body> request(beast::http::verb v, std::string target) {
  return beast::http::request<beast::http::string_body>{v, target, 11};
}

TEST_P(ProxyFixture, StartGivesDistinctLoopbackUrls) {
  TestUpstream up(
      TestUpstream::http([](const RecordedRequest&) { return testing::rawResponse(200, {}, ""); }));
  auto a = start("http://" + up.authority());
  auto b = start("http://" + up.authority());
  EXPECT_TRUE(a.url.starts_with("http://127.0.0.1:"));
  EXPECT_NE(a.url.back(), '/');
  EXPECT_NE(a.url, b.url);
}

TEST_P(ProxyFixture, EachConnectionStaysOnTheWorkerThatAcceptedIt) {
  if (GetParam() != Placement::Workers) GTEST_SKIP() << "placement on workers only";
  TestUpstream up(
      TestUpstream::http([](const RecordedRequest&) { return testing::rawResponse(200, {}, "k"); }));
  // The signer runs on the connection's task: it tells which thread served each request.
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threadsOf;
  auto proxy = start("http://" + up.authority(), std::nullopt, std::nullopt,
                     [&](std::string_view, std::string_view path, std::string_view) {
                       std::lock_guard lock(mu);
                       threadsOf[std::string(path.substr(0, 2))].insert(std::this_thread::get_id());
                       return SignerHeaders{};
                     });
  const auto port = portOf(proxy.url);
  // Two kept-alive connections, three requests each, taking turns.
  asio::io_context ioc;
  std::vector<tcp::socket> conns;
  for (int i = 0; i < 2; ++i) {
    conns.emplace_back(ioc).connect({asio::ip::make_address("127.0.0.1"), port});
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto req = request(beast::http::verb::get, "/" + std::to_string(i) + "/r");
      req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
      beast::http::write(conns[i], req);
      beast::flat_buffer buf;
      beast::http::response<beast::http::string_body> res;
      beast::http::read(conns[i], buf, res);
      EXPECT_EQ(res.body(), "k");
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(threadsOf.size(), 2u);
  ASSERT_EQ(threadsOf["/0"].size(), 1u);
  ASSERT_EQ(threadsOf["/1"].size(), 1u);
  EXPECT_NE(*threadsOf["/0"].begin(), *threadsOf["/1"].begin());
}

TEST_P(ProxyFixture, RewritesHeadersAddsBearerAndSigner) {
  TestUpstream up(TestUpstream::http(
      [](const RecordedRequest&) { return testing::rawResponse(200, {}, "fine"); }));
  std::mutex mu;
  std::vector<std::string> signed_;
  auto proxy = start("http://" + up.authority(), std::string("tok123"), std::nullopt,
                     [&](std::string_view method, std::string_view path, std::string_view body) {
                       std::lock_guard lock(mu);
                       signed_.push_back(fmt::format("{} {} {}", method, path, body));
                       return SignerHeaders{
                           {"X-Kessimbar-Auth", "sig"}, {"bad name", "x"}, {"X-Bad-Value", "a\nb"}};
                     });
  const auto port = portOf(proxy.url);

  auto r1 = request(beast::http::verb::post, "/api/x?y=1");
  r1.insert("Cookie", "a=1");
  r1.insert("Cookie", "b=2");
  r1.insert("X-Kessimbar-Client", "page");
  r1.insert("Keep-Alive", "timeout=5");
  r1.insert("X-Multi", "first");
  r1.insert("X-Multi", "second");
  r1.insert("X-Obs", "caf\xC3\xA9");
  r1.body() = "payload";
  EXPECT_EQ(ask(port, r1).body, "fine");

  auto r2 = request(beast::http::verb::trace, "/t");
  r2.set(beast::http::field::authorization, "Basic own");
  ask(port, r2);

  auto r3 = request(beast::http::verb::post, "/empty");
  r3.set(beast::http::field::content_length, "0");
  ask(port, r3);

  auto got = up.requests();
  ASSERT_EQ(got.size(), 3u);
  const RecordedRequest& a = got[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.target, "/api/x?y=1");
  EXPECT_EQ(a.values("cookie"), std::vector<std::string>{"b=2"});
  EXPECT_EQ(a.values("x-kessimbar-client"), std::vector<std::string>{std::string(kClientWord)});
  EXPECT_EQ(a.values("authorization"), std::vector<std::string>{"Bearer tok123"});
  EXPECT_EQ(a.values("host"), std::vector<std::string>{up.authority()});
  EXPECT_TRUE(a.values("keep-alive").empty());
  EXPECT_EQ(a.values("x-multi"), std::vector<std::string>{"second"});
  EXPECT_EQ(a.values("x-obs"), std::vector<std::string>{"caf\xC3\xA9"});
  EXPECT_EQ(a.values("x-kessimbar-auth"), std::vector<std::string>{"sig"});
  EXPECT_TRUE(a.values("x-bad-value").empty());
  EXPECT_EQ(a.body, "payload");

  const RecordedRequest& b = got[1];
  EXPECT_EQ(b.method, "GET");  // TRACE goes upstream as GET
  EXPECT_EQ(b.values("authorization"), std::vector<std::string>{"Basic own"});

  const RecordedRequest& c = got[2];
  EXPECT_EQ(c.method, "POST");
  EXPECT_TRUE(c.body.empty());

  std::lock_guard lock(mu);
  EXPECT_EQ(signed_,
            (std::vector<std::string>{"POST /api/x?y=1 payload", "TRACE /t ", "POST /empty "}));
}

TEST_P(ProxyFixture, SessionExpiryAndCookieWatch) {
  TestUpstream up(TestUpstream::http([](const RecordedRequest& r) {
    if (r.target == "/clear") {
      return testing::rawResponse(
          200,
          {"Set-Cookie: a=1", "Set-Cookie: gatekeeperSession=; Max-Age=0; Path=/",
           "Set-Cookie: c=3"},
          "cleared");
    }
    if (r.target == "/caps")
      return testing::rawResponse(200, {"Set-Cookie: GATEKEEPERSESSION=; max-age=0"}, "");
    return testing::rawResponse(401, {"Content-Type: application/json"},
                                R"({"error":"unauthorized"})");
  }));
  auto proxy = start("http://" + up.authority());
  const auto port = portOf(proxy.url);

  auto html = request(beast::http::verb::get, "/page");
  html.set(beast::http::field::accept, "text/html,application/xhtml+xml");
  auto a = ask(port, html);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "<html><body>Session expired. Returning to server list...</body></html>");
  EXPECT_EQ(hooks.take(), std::vector<std::string>{"expired"});

  auto json = request(beast::http::verb::get, "/api");
  json.set(beast::http::field::accept, "application/json");
  auto b = ask(port, json);
  EXPECT_EQ(b.status, 401u);
  EXPECT_EQ(b.body, R"({"error":"unauthorized"})");
  auto post = request(beast::http::verb::post, "/api");
  post.set(beast::http::field::accept, "text/html");
  EXPECT_EQ(ask(port, post).status, 401u);
  EXPECT_TRUE(hooks.take().empty());

  auto c = ask(port, request(beast::http::verb::get, "/clear"));
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.body, "cleared");
  EXPECT_EQ(c.values(beast::http::field::set_cookie).size(), 3u);
  EXPECT_FALSE(c.values(beast::http::field::date).empty());
  EXPECT_EQ(hooks.take(), (std::vector<std::string>{"cleared", "expired"}));

  ask(port, request(beast::http::verb::get, "/caps"));
  EXPECT_TRUE(hooks.take().empty());

  // The logout route answers itself; with a query it is forwarded.
  for (auto verb : {beast::http::verb::get, beast::http::verb::post}) {
    auto l = ask(port, request(verb, "/__kessimbar_logout"));
    EXPECT_EQ(l.status, 200u);
    EXPECT_EQ(l.body, R"({"ok":true})");
    EXPECT_EQ(hooks.take(), (std::vector<std::string>{"cleared", "expired"}));
  }
  const auto before = up.requests().size();
  ask(port, request(beast::http::verb::get, "/__kessimbar_logout?x=1"));
  EXPECT_EQ(up.requests().size(), before + 1);
}

TEST_P(ProxyFixture, ClosedUpstreamAnswers502AndReportsDown) {
  std::uint16_t closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = a.local_endpoint().port();
  }
  auto proxy = start("http://127.0.0.1:" + std::to_string(closedPort));
  for (int i = 0; i < 2; ++i) {
    auto a = ask(portOf(proxy.url), request(beast::http::verb::get, "/x"));
    EXPECT_EQ(a.status, 502u);
    EXPECT_TRUE(a.body.starts_with("Proxy error: ")) << a.body;
    EXPECT_EQ(hooks.take(), std::vector<std::string>{"down"});
  }
}

TEST_P(ProxyFixture, TimeOutOfTheClientCountsAsUpstreamDown) {
  TestUpstream up([](testing::TestConn& c, TestUpstream&) {
    c.readRequest();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  });
  net::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(100);
  auto proxy = start("http://" + up.authority(), {}, {}, {}, {}, net::HttpClient::create(options));
  auto a = ask(portOf(proxy.url), request(beast::http::verb::get, "/slow"));
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(hooks.take(), std::vector<std::string>{"down"});
}

TEST_P(ProxyFixture, AbortRefusesNewConnectionsWhileADownloadCompletes) {
  constexpr std::size_t kSize = 4 << 20;
  std::atomic<bool> release{false};
  TestUpstream up([&](testing::TestConn& c, TestUpstream&) {
    if (!c.readRequest()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    c.write(std::string(64 * 1024, 'x'));
    testing::eventually([&] { return release.load(); }, std::chrono::seconds(60),
                        std::chrono::milliseconds(5));
    c.write(std::string(kSize - 64 * 1024, 'x'));
  });
  auto proxy = start("http://" + up.authority());
  const auto port = portOf(proxy.url);

  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  auto req = request(beast::http::verb::get, "/big");
  req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  beast::http::write(s, req);
  beast::flat_buffer buf;
  beast::http::response_parser<beast::http::string_body> p;
  p.body_limit(boost::none);
  beast::http::read_header(s, buf, p);
  EXPECT_EQ(p.get().result_int(), 200u);

  proxy.abort.abort();
  // The listener closes on the proxy's strand; wait until a connect is refused.
  EXPECT_TRUE(testing::eventually(
      [&] {
        tcp::socket probe(ioc);
        boost::system::error_code ec;
        probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        return ec == asio::error::connection_refused;
      },
      std::chrono::seconds(10)));

  release = true;
  beast::http::read(s, buf, p);
  EXPECT_EQ(p.get().body().size(), kSize);
}

TEST_P(ProxyFixture, LoopbackGate) {
  TestUpstream up(TestUpstream::http(
      [](const RecordedRequest&) { return testing::rawResponse(200, {}, "ok"); }));
  auto proxy = start("http://" + up.authority());
  const auto port = portOf(proxy.url);

  auto foreignHost = request(beast::http::verb::get, "/");
  foreignHost.set(beast::http::field::host, "evil.example:" + std::to_string(port));
  EXPECT_EQ(ask(port, foreignHost).status, 403u);

  auto crossOrigin = request(beast::http::verb::post, "/api/x");
  crossOrigin.set(beast::http::field::origin, "https://evil.example");
  crossOrigin.body() = "x";
  EXPECT_EQ(ask(port, crossOrigin).status, 403u);

  auto crossSite = request(beast::http::verb::delete_, "/api/x");
  crossSite.set("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(ask(port, crossSite).status, 403u);

  auto nullOrigin = request(beast::http::verb::post, "/__kessimbar_logout");
  nullOrigin.set(beast::http::field::origin, "null");
  EXPECT_EQ(ask(port, nullOrigin).status, 403u);
  EXPECT_TRUE(hooks.take().empty());
  EXPECT_TRUE(up.requests().empty());

  auto otherLoopbackPort = request(beast::http::verb::post, "/api/x");
  otherLoopbackPort.set(beast::http::field::origin, "http://127.0.0.1:" + std::to_string(port + 1));
  otherLoopbackPort.body() = "x";
  EXPECT_EQ(ask(port, otherLoopbackPort).status, 200u);
  auto localhost = request(beast::http::verb::get, "/");
  localhost.set(beast::http::field::host, "localhost:" + std::to_string(port));
  localhost.set(beast::http::field::origin,
                "https://evil.example");  // reads are not gated by Origin
  EXPECT_EQ(ask(port, localhost).status, 200u);
  EXPECT_EQ(up.requests().size(), 2u);
}

TEST_P(ProxyFixture, RelaysEveryBodyFramingOnOneKeptAliveConnection) {
  const std::string big(200000, 'b');
  TestUpstream up([&](testing::TestConn& c, TestUpstream&) {
    while (auto r = c.readRequest()) {
      if (r->target == "/length") {
        // The head and the start of the body together, the rest in pieces.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                big.substr(0, 100));
        c.write(big.substr(100, 70000));
        c.write(big.substr(70100));
      } else if (r->target == "/chunked") {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        c.write("6\r\n world\r\n0\r\n\r\n");
      } else if (r->target == "/close") {
        c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
        return;
      } else {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
        return;
      }
    }
  });
  std::mutex diagMu;
  std::vector<std::string> diags;
  set_diag_sink_for_testing([&](std::string_view line) {
    std::lock_guard lock(diagMu);
    diags.emplace_back(line);
  });
  auto proxy = start("http://" + up.authority());
  const auto port = portOf(proxy.url);

  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::flat_buffer buf;
  struct Case {
    std::string target;
    std::string body;
    std::string contentLength;  // "" when the answer must be chunked
  };
  const std::vector<Case> cases = {
      {"/length", big, std::to_string(big.size())},
      {"/chunked", "hello world", ""},
      {"/close", "until the end", ""},
      {"/length", big, std::to_string(big.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = request(beast::http::verb::get, c.target);
    req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
    beast::http::write(s, req);
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(boost::none);
    beast::http::read(s, buf, p);
    EXPECT_EQ(p.get().body(), c.body);
    EXPECT_EQ(p.chunked(), c.contentLength.empty());
    if (!c.contentLength.empty()) {
      EXPECT_EQ(p.get()[beast::http::field::content_length], c.contentLength);
    }
    EXPECT_TRUE(p.keep_alive());
  }

  // An upstream that ends before its declared length ends the page's connection too.
  auto req = request(beast::http::verb::get, "/short");
  req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  beast::http::write(s, req);
  beast::http::response_parser<beast::http::string_body> p;
  boost::system::error_code ec;
  beast::http::read(s, buf, p, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(diagMu);
        return std::any_of(diags.begin(), diags.end(), [](const std::string& d) {
          return d.starts_with("Proxy connection error: ");
        });
      },
      std::chrono::seconds(10)));
  set_diag_sink_for_testing(nullptr);
}

TEST(ProxyPredicatesTest, HostMustNameThisProxy) {
  ProxyConfig config;
  config.listen_port = 4711;
  for (const auto& [host, passes] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:4711", true},
           {"localhost:4711", true},
           {"LocalHost:4711", true},
           {"127.0.0.1:47110", false},
           {"127.0.0.1:471", false},
           {"localhost", false},
           {"127.0.0.1", false},
           {"localhost:4711x", false},
           {"xlocalhost:4711", false},
           {"127.0.0.2:4711", false},
           {"", false},
       }) {
    ProxyRequest req{http::verb::get, "/", 11};
    req.set(http::field::host, host);
    EXPECT_EQ(!loopback_gate(req, config).has_value(), passes) << host;
  }
  EXPECT_TRUE(loopback_gate(ProxyRequest{http::verb::get, "/", 11}, config).has_value());
}

TEST(ProxyPredicatesTest, UpgradeAcceptAndCookieRules) {
  auto fields = [](std::vector<std::pair<std::string, std::string>> list) {
    beast::http::fields f;
    for (auto& [n, v] : list) f.insert(n, v);
    return f;
  };
  EXPECT_TRUE(is_websocket_upgrade(
      fields({{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}})));
  EXPECT_FALSE(
      is_websocket_upgrade(fields({{"Connection", "Upgrade"}, {"Upgrade", "websocket, h2c"}})));
  EXPECT_FALSE(
      is_websocket_upgrade(fields({{"Connection", "Upgrade"}, {"Upgrade", "websocket\x80"}})));

  // Control bytes never reach the upstream (the HTTP parser already refuses most of them).
  EXPECT_TRUE(forwardable_header_value("a\tb caf\xC3\xA9"));
  EXPECT_FALSE(forwardable_header_value("a\x01"));
  EXPECT_FALSE(forwardable_header_value("a\nb"));
  EXPECT_FALSE(forwardable_header_value("a\x7F"));
  EXPECT_FALSE(is_websocket_upgrade(fields({{"Upgrade", "websocket"}})));

  EXPECT_TRUE(accepts_html("GET", "text/html,*/*"));
  EXPECT_FALSE(accepts_html("GET", "TEXT/HTML"));
  EXPECT_FALSE(accepts_html("POST", "text/html"));

  EXPECT_TRUE(response_clears_session(fields({{"Set-Cookie", "gatekeeperSession=; Max-Age=00"}})));
  EXPECT_TRUE(response_clears_session(
      fields({{"Set-Cookie", "gatekeeperSession=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}})));
  EXPECT_FALSE(response_clears_session(
      fields({{"Set-Cookie", "gatekeeperSession=x; Expires=Thu, 01-Jan-1970 00:00:00 GMT"}})));
  EXPECT_FALSE(
      response_clears_session(fields({{"Set-Cookie", "gatekeeperSession=x; Max-Age=0\x01"}})));
  EXPECT_FALSE(response_clears_session(fields({{"Set-Cookie", "other=; Max-Age=0"}})));
}

}  // namespace
}  // namespace kessimbar::desktop::proxy
