// Two real daemons on one machine: pairing, the grant check, the peer proxy, a restart, a
// revoked key, removal and a broken peer store.
#include <gtest/gtest.h>

#include "common/gotext.hpp"
#include "platform/process.hpp"
#include "tests/support/https_by_node.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/two_daemons.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::httpsByNode;
using testing::loopbackUrl;
using testing::TwoDaemons;

std::string after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at);
  return text.substr(at + marker.size(), end - at - marker.size());
}

TEST(PeerE2E, TwoManagersPairCheckProxyAndForget) {
  if (!platform::lookPath("node")) GTEST_SKIP() << "node is needed";
  std::string why;
  if (!testing::enterPairNetwork(why)) GTEST_SKIP() << why;
  testing::TempDir tmp;
  TwoDaemons d(tmp.path(), KESSIMBAR_MANAGER_BIN);
  ASSERT_EQ(d.cli(d.a, {"name", "set", "Desk A"}).first, 0);
  ASSERT_EQ(d.cli(d.b, {"name", "set", "Box B"}).first, 0);
  ASSERT_TRUE(d.start(d.a)) << d.a.log();
  ASSERT_TRUE(d.start(d.b)) << d.b.log();
  EXPECT_NE(d.b.log().find("API port 41250 unavailable ("), std::string::npos) << d.b.log();

  // 1. Discovery from A lists B, not yet peered.
  auto found = httpsByNode("GET", loopbackUrl(41250, "/api/peers/discover"));
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("\"hostname\":\"Box B\""), std::string::npos) << found.body;
  EXPECT_NE(found.body.find("\"peered\":false"), std::string::npos) << found.body;

  // 2. A redeems a code minted on B; B enrolls A as a manager.
  auto [pairRc, pairOut] = d.cli(d.b, {"pair"});
  ASSERT_EQ(pairRc, 0) << pairOut;
  const std::string code = common::trimSpace(after(pairOut, "Pairing code: "));
  auto [addRc, addOut] = d.cli(d.a, {"peer", "add", "10.77.0.2:43800", "--code", code}, "y\n");
  ASSERT_EQ(addRc, 0) << addOut << d.a.log();
  EXPECT_NE(addOut.find("Manager at 10.77.0.2:43800\n"), std::string::npos) << addOut;
  EXPECT_NE(addOut.find("Verify with: kessimbar-manager peer check Box B\n"), std::string::npos)
      << addOut;
  auto [clientsRc, clientsOut] = d.cli(d.b, {"clients", "list"});
  EXPECT_EQ(clientsRc, 0);
  EXPECT_NE(clientsOut.find("manager"), std::string::npos) << clientsOut;

  // 3. The list, the check, and discovery now says peered.
  auto [listRc, listOut] = d.cli(d.a, {"peer", "list"});
  EXPECT_EQ(listRc, 0);
  EXPECT_NE(listOut.find("10.77.0.2:43800  Box B"), std::string::npos) << listOut;
  auto [checkRc, checkOut] = d.cli(d.a, {"peer", "check", "Box B"});
  EXPECT_EQ(checkRc, 0) << checkOut;
  EXPECT_TRUE(checkOut.starts_with("ok \u2014 the grant works (")) << checkOut;
  found = httpsByNode("GET", loopbackUrl(41250, "/api/peers/discover"));
  EXPECT_NE(found.body.find("\"peered\":true"), std::string::npos) << found.body;

  // 4. Through A's proxy, B's client list shows A's key.
  const std::string aFingerprint =
      common::trimSpace(after(d.a.log(), "API TLS cert fingerprint: "));
  auto viaProxy = httpsByNode("GET", loopbackUrl(41250, "/peer/Box%20B/api/clients"));
  EXPECT_EQ(viaProxy.status, 200) << viaProxy.body;
  EXPECT_NE(viaProxy.body.find(aFingerprint), std::string::npos) << viaProxy.body;

  // 5. A restarted (beside B) still holds the peer.
  EXPECT_EQ(d.stop(d.a), 0);
  ASSERT_TRUE(d.start(d.a)) << d.a.log();
  EXPECT_NE(d.cli(d.a, {"peer", "list"}).second.find("Box B"), std::string::npos);

  // 6. Revoked on B: the check fails.
  auto [revokeRc, revokeOut] = d.cli(d.b, {"clients", "revoke", aFingerprint.substr(0, 16)});
  EXPECT_EQ(revokeRc, 0) << revokeOut;
  std::tie(checkRc, checkOut) = d.cli(d.a, {"peer", "check", "Box B"});
  EXPECT_EQ(checkRc, 1);
  EXPECT_NE(checkOut.find("check failed: HTTP 401 "), std::string::npos) << checkOut;

  // 7. Removed.
  auto [removeRc, removeOut] = d.cli(d.a, {"peer", "remove", "Box B"});
  EXPECT_EQ(removeRc, 0);
  EXPECT_TRUE(removeOut.starts_with("Removed. local record forgotten")) << removeOut;
  EXPECT_NE(d.cli(d.a, {"peer", "list"}).second.find("No peers."), std::string::npos);

  // 8. A broken peers.json stops the start.
  EXPECT_EQ(d.stop(d.a), 0);
  ASSERT_TRUE(common::writeFileMode(d.a.root() + "/peers.json", "{broken", 0600));
  EXPECT_EQ(d.startExpectingExit(d.a), 1);
  EXPECT_NE(d.a.log().find("peers: "), std::string::npos);
  EXPECT_EQ(d.stop(d.b), 0);
}

}  // namespace
}  // namespace kessimbar::e2e
