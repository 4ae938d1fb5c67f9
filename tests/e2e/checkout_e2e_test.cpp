// Checkouts between two real daemons: B hosts a toolbox archive, A peers with B, clones it with
// the checkout command (granting itself read on B), pulls with plain git, pushes through the
// push route once B allows it, lists it among its points, and refuses to start on a broken
// checkout registry.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_by_node.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/two_daemons.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::TwoDaemons;

using testing::loopbackPost;
using Reply = testing::LoopbackReply;

std::string after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at);
  return text.substr(at + marker.size(), end - at - marker.size());
}

// The installed git with the machine's configuration switched off and no prompting: what a user
// runs in the checkout.
std::pair<int, std::string> userGit(const std::string& home, const std::string& dir,
                                    std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = {"-c", "user.name=T", "-c", "user.email=t@t.invalid"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.workDir = dir;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "GIT_TERMINAL_PROMPT=0",
                                   "GIT_CONFIG_NOSYSTEM=1"};
  auto run = platform::runCombined(o);
  if (!run) return {-1, run.error().message()};
  return {run->status.code(), run->out};
}

TEST(CheckoutE2E, CloneFromAPeerPullPushListAndABrokenRegistry) {
  if (!platform::lookPath("node")) GTEST_SKIP() << "node is needed";
  std::string why;
  if (!testing::enterPairNetwork(why)) GTEST_SKIP() << why;
  testing::TempDir tmp;
  const std::string home = tmp.path() + "/user-home";
  std::filesystem::create_directories(home);
  TwoDaemons d(tmp.path(), KESSIMBAR_MANAGER_BIN);
  ASSERT_EQ(d.cli(d.b, {"name", "set", "Box B"}).first, 0);
  ASSERT_TRUE(d.start(d.a)) << d.a.log();
  ASSERT_TRUE(d.start(d.b)) << d.b.log();

  // 1. B hosts "demo", seeded from a working copy; A peers with B.
  const std::string seed = tmp.path() + "/seed";
  std::filesystem::create_directories(seed);
  testing::writeText(seed + "/toolbox.json", R"({"id":"demo","name":"Demo"})");
  ASSERT_EQ(userGit(home, seed, {"init", "-q", "-b", "main"}).first, 0);
  ASSERT_EQ(userGit(home, seed, {"add", "-A"}).first, 0);
  ASSERT_EQ(userGit(home, seed, {"commit", "-q", "-m", "one"}).first, 0);
  auto hosted = loopbackPost(43800, "/api/archives",
                             R"({"toolboxId":"demo","fromCheckout":")" + seed + "\"}");
  ASSERT_EQ(hosted.status, 200) << hosted.body << d.b.log();
  auto [pairRc, pairOut] = d.cli(d.b, {"pair"});
  ASSERT_EQ(pairRc, 0) << pairOut;
  const std::string code = common::trimSpace(after(pairOut, "Pairing code: "));
  auto [addRc, addOut] = d.cli(d.a, {"peer", "add", "10.77.0.2:43800", "--code", code}, "y\n");
  ASSERT_EQ(addRc, 0) << addOut << d.a.log();

  // 2. The checkout: A holds no right on the archive yet, so it grants itself read first.
  const std::string co = tmp.path() + "/co/demo";
  auto [coRc, coOut] = d.cli(d.a, {"checkout", "demo", "--from", "Box B", "--dir", co});
  ASSERT_EQ(coRc, 0) << coOut << d.a.log();
  EXPECT_EQ(coOut, "checked out demo \u2192 " + co +
                       " (registered)\nIt's a normal git clone \u2014 plain `git pull` works in "
                       "it.\n");
  const std::string aFingerprint =
      common::trimSpace(after(d.a.log(), "API TLS cert fingerprint: "));
  ASSERT_EQ(aFingerprint.size(), 64u);
  EXPECT_NE(d.a.log().find("checkout: self-granted read on demo at Box B (key " +
                           aFingerprint.substr(0, 12) + ")"),
            std::string::npos)
      << d.a.log();
  auto [rightsRc, rightsOut] = d.cli(d.b, {"archive", "rights", "demo"});
  EXPECT_EQ(rightsRc, 0);
  EXPECT_NE(rightsOut.find("read  " + aFingerprint.substr(0, 12)), std::string::npos) << rightsOut;
  EXPECT_EQ(common::trimSpace(userGit(home, co, {"remote", "get-url", "origin"}).second),
            "https://10.77.0.2:43800/git/demo");
  auto [pullRc, pullOut] = userGit(home, co, {"pull", "-q"});
  EXPECT_EQ(pullRc, 0) << pullOut;

  // 3. Pushing through A's route needs a push right on B.
  testing::writeText(co + "/more.txt", "more");
  ASSERT_EQ(userGit(home, co, {"add", "more.txt"}).first, 0);
  ASSERT_EQ(userGit(home, co, {"commit", "-q", "-m", "more"}).first, 0);
  const std::string pushBody = R"({"path":")" + co + "\"}";
  auto refused = loopbackPost(41250, "/api/checkouts/push", pushBody);
  EXPECT_EQ(refused.status, 502) << refused.body;
  auto [allowRc, allowOut] =
      d.cli(d.b, {"archive", "allow", "demo", "push", aFingerprint.substr(0, 16)});
  ASSERT_EQ(allowRc, 0) << allowOut;
  auto pushed = loopbackPost(41250, "/api/checkouts/push", pushBody);
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.body, "{\"ok\":true}\n");

  // 4. A's points list the checkout.
  auto [pointsRc, pointsOut] = d.cli(d.a, {"points"});
  EXPECT_EQ(pointsRc, 0);
  EXPECT_NE(pointsOut.find("checkout  demo  " + co + "  (ok)\n"), std::string::npos) << pointsOut;

  // 5. A broken checkouts.json stops the start.
  EXPECT_EQ(d.stop(d.a), 0);
  ASSERT_TRUE(common::writeFileMode(d.a.root() + "/checkouts.json", "{broken", 0600));
  EXPECT_EQ(d.startExpectingExit(d.a), 1);
  EXPECT_NE(d.a.log().find("checkouts: "), std::string::npos) << d.a.log();
  EXPECT_EQ(d.stop(d.b), 0);
}

}  // namespace
}  // namespace kessimbar::e2e
