// The companion event reader and the handoff, against the fake companion and a TLS daemon
// stand-in that records the client certificates it is shown.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/crypto.hpp"
#include "desktop/link/handoff.hpp"
#include "desktop/link/identity.hpp"
#include "desktop/link/link_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_cert.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
using testsupport::httpGet;
using testsupport::LinkHarness;
using Json = common::json::Value;

// A TLS server on a loopback port that asks for (and accepts any) client certificate, records
// its fingerprint and answers every request with 200 {"fingerprint": <its own>}.
class DaemonStandIn {
 public:
  DaemonStandIn()
      : cert_(testing::makeCert(testing::KeyKind::Rsa)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain(asio::buffer(cert_.certPem));
    ctx_.use_private_key(asio::buffer(cert_.keyPem), asio::ssl::context::pem);
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    ctx_.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    thread_ = std::thread([this] { serve(); });
  }
  ~DaemonStandIn() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  const std::string& fingerprint() const { return cert_.fingerprint; }
  std::vector<std::string> clientCerts() {
    std::lock_guard l(mu_);
    return clientCerts_;
  }

 private:
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(s), ctx_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      X509* peer = SSL_get1_peer_certificate(tls.native_handle());
      {
        std::lock_guard l(mu_);
        if (peer != nullptr) {
          unsigned char* der = nullptr;
          const int len = i2d_X509(peer, &der);
          clientCerts_.push_back(
              common::sha256Hex(std::string_view(reinterpret_cast<char*>(der), len)));
          OPENSSL_free(der);
          X509_free(peer);
        } else {
          clientCerts_.push_back("");
        }
      }
      asio::streambuf buf;
      asio::read_until(tls, buf, "\r\n\r\n", ec);
      const std::string body = R"({"fingerprint":")" + cert_.fingerprint + "\"}";
      const std::string res =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      asio::write(tls, asio::buffer(res), ec);
      tls.shutdown(ec);
    }
  }

  testing::TestCert cert_;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> clientCerts_;
};

std::string eventLine(const std::string& event, const std::string& url, const std::string& fp) {
  return common::json::compact(Json{{"event", event}, {"fingerprint", fp}, {"url", url}});
}

std::vector<testsupport::Emitted> named(LinkHarness& h, const std::string& name) {
  std::vector<testsupport::Emitted> out;
  for (auto& e : h.emitted()) {
    if (e.event == name) out.push_back(e);
  }
  return out;
}

// The process-wide desktop identity, made once in a folder of its own.
const DesktopIdentity& identity() {
  static testing::TempDir dir;
  static const bool made = ensure_identity_in(desktop_identity(), dir.path()).has_value();
  EXPECT_TRUE(made);
  return *desktop_identity().get();
}

TEST(Handoff, DaemonAddressRules) {
  EXPECT_EQ(daemon_address("https://127.0.0.1:41250/"), "127.0.0.1:41250");
  EXPECT_EQ(daemon_address("https://127.0.0.1:41250///"), "127.0.0.1:41250");
  EXPECT_EQ(daemon_address("HTTPS://h:1"), "HTTPS://h:1");
  EXPECT_EQ(daemon_address("http://h:1/"), "http://h:1");
  EXPECT_EQ(daemon_address(""), "");
}

TEST(Handoff, PresentsTheIdentityThroughAPinnedDaemonProxy) {
  const DesktopIdentity& id = identity();
  DaemonStandIn daemon;
  LinkHarness h;
  const std::string url = "https://" + daemon.address() + "/";
  h.configure(Json{{"after",
                    {eventLine("route", url, daemon.fingerprint()),
                     eventLine("handoff", url, daemon.fingerprint())}}});
  auto surface = h.launch();
  ASSERT_TRUE(surface) << surface.error().message();
  ASSERT_TRUE(testing::eventually([&] { return !named(h, "companion-handoff").empty(); },
                                  std::chrono::seconds(10)));
  const Json payload = named(h, "companion-handoff").at(0).payload;
  EXPECT_EQ(payload["upstream"], daemon.address());
  const std::string proxyUrl = payload["url"];
  EXPECT_TRUE(proxyUrl.starts_with("http://127.0.0.1:"));
  EXPECT_NE(proxyUrl, *surface);

  auto info = httpGet(proxyUrl, "/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, 200) << info->second;
  EXPECT_NE(info->second.find(daemon.fingerprint()), std::string::npos);
  ASSERT_FALSE(daemon.clientCerts().empty());
  EXPECT_EQ(daemon.clientCerts().back(), id.fingerprint) << "the desktop identity is presented";

  auto records = h.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].target, "kessimbar_view::companion");
  EXPECT_EQ(records[0].message, "companion route: " + url);
  {
    auto held = h.companion->lock();
    ASSERT_TRUE((*held)->current_handoff);
    EXPECT_EQ((*held)->current_handoff->url, proxyUrl);
    EXPECT_EQ((*held)->current_handoff->address, daemon.address());
  }
  EXPECT_EQ((**h.appState->proxy_tasks.lock()).count("companion-handoff"), 1u);

  // A restart cancels the daemon proxy even without a new handoff.
  h.configure(Json{{"status", 500}});
  ASSERT_TRUE(h.launch());
  EXPECT_FALSE(httpGet(proxyUrl, "/api/info"));
  EXPECT_FALSE((**h.companion->lock()).current_handoff);
}

TEST(Handoff, AWrongPinFailsTheRequestAndReportsTheUpstreamDown) {
  identity();
  DaemonStandIn daemon;
  LinkHarness h;
  const std::string otherPin = common::sha256Hex("another certificate");
  h.configure(Json{{"after", {eventLine("handoff", "https://" + daemon.address(), otherPin)}}});
  ASSERT_TRUE(h.launch());
  ASSERT_TRUE(testing::eventually([&] { return !named(h, "companion-handoff").empty(); },
                                  std::chrono::seconds(10)));
  const std::string proxyUrl = named(h, "companion-handoff").at(0).payload["url"];
  auto res = httpGet(proxyUrl, "/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->first, 502);
  EXPECT_NE(res->second.find("certificate fingerprint mismatch"), std::string::npos) << res->second;
  ASSERT_TRUE(testing::eventually([&] { return !named(h, "proxy-upstream-down").empty(); },
                                  std::chrono::seconds(5)));
  EXPECT_EQ(named(h, "proxy-upstream-down").at(0).payload, Json(daemon.address()));
}

TEST(Handoff, EventLinesTable) {
  identity();
  DaemonStandIn daemon;
  LinkHarness h;
  const std::string url = "https://" + daemon.address();
  const std::string fp = daemon.fingerprint();
  h.configure(Json{{"after",
                    {eventLine("Handoff", url, fp),                         // logged as ignored
                     R"({"event":"handoff","url":null})",                   // dropped
                     R"({"event":"handoff","event":"handoff","url":"x"})",  // dropped
                     eventLine("handoff", url, fp) + " x",                  // dropped
                     eventLine("handoff", url, fp.substr(1)),               // pinned client fails
                     eventLine("handoff", url, fp),                         // first proxy
                     R"(["handoff",")" + url + R"(/",")" + fp + R"("])",    // second proxy
                     R"({"event":"handoff","url":"http://)" + daemon.address() + R"(/","x":1})"}}});
  ASSERT_TRUE(h.launch());
  ASSERT_TRUE(testing::eventually([&] { return named(h, "companion-handoff").size() == 3; },
                                  std::chrono::seconds(10)));
  auto events = named(h, "companion-handoff");
  EXPECT_EQ(events[0].payload["upstream"], daemon.address());
  EXPECT_EQ(events[1].payload["upstream"], daemon.address());
  EXPECT_EQ(events[2].payload["upstream"], "http://" + daemon.address());
  EXPECT_NE(events[0].payload["url"], events[1].payload["url"]);
  EXPECT_FALSE(httpGet(events[0].payload["url"], "/")) << "a replaced daemon proxy refuses";

  std::vector<std::string> messages;
  for (const auto& r : h.records()) messages.push_back(r.message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "companion event Handoff ignored");
  EXPECT_EQ(messages[1],
            "companion handoff: pinned client: fingerprint must be 64 hex chars, got 63");
  EXPECT_EQ(h.records()[1].level, LogLevel::Warn);
}

}  // namespace
}  // namespace kessimbar::desktop::link
