#include "manager/peers/peer_client.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/x509.hpp"
#include "net/https_server.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/tls_helpers.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;

ManagerIdentity makeIdentity() {
  auto cert = kessimbar::testing::makeCert();
  auto pair = common::x509::x509KeyPair(cert.certPem, cert.keyPem);
  EXPECT_TRUE(pair.has_value());
  return ManagerIdentity{*pair, cert.fingerprint};
}

// A manager stand-in on a loopback port: presents a leaf and one more certificate, records
// the client certificate and body of each request, answers by path.
class FakeManager {
 public:
  FakeManager() : leaf_(kessimbar::testing::makeCert()), extra_(kessimbar::testing::makeCert()) {
    net::ServerOptions o;
    o.address = "127.0.0.1";
    o.certPem = leaf_.certPem + extra_.certPem;
    o.keyPem = leaf_.keyPem;
    auto server = net::HttpsServer::start(o, [this](net::Request& r, net::ResponseWriter& w) {
      std::string body = r.readAll(1 << 20).value_or("");
      {
        std::lock_guard lock(mu_);
        clients_.push_back(r.clientFingerprint());
        bodies_.push_back(body);
      }
      if (r.path() == "/api/info") {
        // A well-formed object, made longer than the peer cap of 1 MiB when asked.
        const std::string pad = bigInfo ? std::string((1u << 20) + 1, 'x') : "";
        (void)w.send(200, {}, R"({"name":"Box","fingerprint":"x","pad":")" + pad + "\"}");
      } else if (r.path() == "/api/pair") {
        if (body.find("GOOD-CODE") != std::string::npos) {
          (void)w.send(200, {}, R"({"ok":true,"fingerprint":"enrolled-fp"})");
        } else {
          (void)w.send(401, {}, "{\"error\":\"invalid or expired pairing code\"}\n");
        }
      } else if (r.path() == "/notjson/api/info") {
        (void)w.send(200, {}, "[1]");
      } else {
        (void)w.send(404, {}, "{\"error\":\"Not found\"}\n");
      }
    });
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  std::atomic<bool> bigInfo{false};

  int port() const { return server_->port(); }
  const std::string& fingerprint() const { return leaf_.fingerprint; }
  std::vector<std::string> clients() {
    std::lock_guard lock(mu_);
    return clients_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  kessimbar::testing::TestCert leaf_, extra_;
  std::unique_ptr<net::HttpsServer> server_;
  std::mutex mu_;
  std::vector<std::string> clients_, bodies_;
};

net::ClientRequest get(std::string target) {
  net::ClientRequest req;
  req.target = std::move(target);
  return req;
}

TEST(PeerClientTest, PinsTheFirstCertificateOfAChainAndPresentsTheIdentity) {
  FakeManager peer;
  const ManagerIdentity me = makeIdentity();
  const auto port = static_cast<std::uint16_t>(peer.port());
  auto ok = net::httpsRequest("127.0.0.1", port, get("/api/info"),
                              peerClient(peer.fingerprint(), kPeerCheckTimeout, me));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(common::sha256Hex(ok->peerCertificate), peer.fingerprint());
  EXPECT_EQ(peer.clients(), std::vector<std::string>{me.fingerprint});

  for (const std::string& pin : {std::string(64, '0'), std::string()}) {
    auto refused = net::httpsRequest("127.0.0.1", port, get("/api/info"),
                                     peerClient(pin, kPeerCheckTimeout, me));
    ASSERT_FALSE(refused.has_value()) << "pin " << pin;
    EXPECT_NE(
        refused.error().message().find("peer certificate does not match the pinned fingerprint"),
        std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(peer.clients().size(), 1u) << "no request goes out past a refused pin";
}

TEST(PeerClientTest, ProbeCapturesTheCertificateAndTheInfoObject) {
  FakeManager peer;
  const ManagerIdentity me = makeIdentity();
  auto probed = probePeerAt("127.0.0.1", peer.port(), me);
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  EXPECT_EQ(probed->fingerprint, peer.fingerprint());
  EXPECT_EQ(common::sha256Hex(probed->certificate), peer.fingerprint());
  EXPECT_EQ(probed->info["name"], "Box");
  EXPECT_EQ(probed->port, peer.port());
  EXPECT_EQ(peer.clients(), std::vector<std::string>{me.fingerprint});
}

TEST(PeerClientTest, ProbeReadsTheInfoWithThePeerCap) {
  FakeManager peer;
  peer.bigInfo = true;
  auto probed = probePeerAt("127.0.0.1", peer.port(), makeIdentity());
  ASSERT_FALSE(probed.has_value()) << "an answer over 1 MiB was read whole";
  EXPECT_TRUE(probed.error().message().starts_with(
      fmt::format("probe: 127.0.0.1:{} is not a manager API (", peer.port())))
      << probed.error().message();
}

TEST(PeerClientTest, ProbeTriesThePortsInOrderAndNamesThemAllWhenNoneAnswers) {
  FakeManager peer;
  const ManagerIdentity me = makeIdentity();
  const auto closed = static_cast<std::uint16_t>(kessimbar::testing::freeTcpPort());
  const auto open = static_cast<std::uint16_t>(peer.port());
  auto probed = probePeer("127.0.0.1", 0, me, {closed, open});
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  EXPECT_EQ(probed->port, open);

  auto only = probePeer("127.0.0.1", closed, me, {open});
  ASSERT_FALSE(only.has_value());
  EXPECT_TRUE(only.error().message().starts_with(fmt::format(
      "no manager answered at 127.0.0.1 (ports [{}]): Get \"https://127.0.0.1:{}/api/info\"",
      closed, closed)))
      << only.error().message();
}

TEST(PeerClientTest, RedeemSendsTheManagerKindAndReportsARefusedCode) {
  FakeManager peer;
  const ManagerIdentity me = makeIdentity();
  auto good =
      redeemPeerGrant("127.0.0.1", peer.port(), peer.fingerprint(), "GOOD-CODE", "hostA", me);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(*good, "enrolled-fp");
  ASSERT_EQ(peer.bodies().size(), 1u);
  EXPECT_EQ(peer.bodies()[0], R"({"kind":"manager","pairingCode":"GOOD-CODE","label":"hostA"})");

  auto bad = redeemPeerGrant("127.0.0.1", peer.port(), peer.fingerprint(), "nope", "hostA", me);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "grantor refused the code: HTTP 401: {\"error\":\"invalid or expired pairing code\"}");

  auto pinned =
      redeemPeerGrant("127.0.0.1", peer.port(), std::string(64, 'f'), "GOOD-CODE", "h", me);
  ASSERT_FALSE(pinned.has_value());
  EXPECT_NE(pinned.error().message().find("peer certificate does not match the pinned fingerprint"),
            std::string::npos);
  EXPECT_EQ(peer.bodies().size(), 2u);
}

}  // namespace
}  // namespace kessimbar::manager
