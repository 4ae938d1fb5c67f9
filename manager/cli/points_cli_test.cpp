#include "manager/cli/points_cli.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manager/archives/store.hpp"
#include "manager/checkouts/checkout_test_support.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::runTestGit;
using checkouttest::makeToolboxRepo;
using testing::writeText;

using testsupport::CmdRun;
using testsupport::runCmd;

// The daemon's API with this build's handlers and a checkout registry.
class PointsCLITest : public testsupport::LoopbackApiTest {
 protected:
  void SetUp() override {
    ctx.checkouts = std::make_shared<CheckoutRegistry>(machine.instancesRoot() + "/checkouts.json");
    ASSERT_NO_FATAL_FAILURE(startApi());
  }

  CmdRun points() {
    return runCmd([&](CliIO& io) { return runPointsCLIWith(io, options); });
  }
  CmdRun checkout(const Args& args) {
    return runCmd([&](CliIO& io) { return runCheckoutCLIWith(args, io, options); });
  }
  CmdRun adopt(const Args& args) {
    return runCmd([&](CliIO& io) { return runAdoptCLIWith(args, io, options); });
  }

  std::string work = machine.path() + "/work";
};

TEST_F(PointsCLITest, UsageErrorsExit2BeforeTheDaemonIsLookedFor) {
  options.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
  const std::string checkoutUsage =
      "usage: kessimbar-manager checkout <toolboxId> --from <peer> [--dir d]\n"
      "       kessimbar-manager checkout --url <git-url> [--dir d]\n";
  for (const Args& args : std::vector<Args>{{}, {"demo"}, {"--from", "b"}, {"demo", "--dir", "x"},
                                            {"--url", "u", "--from", "b"}}) {
    auto r = checkout(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, checkoutUsage) << ::testing::PrintToString(args);
  }
  auto badFlag = checkout({"demo", "--bogus"});
  EXPECT_EQ(badFlag.status, 2);
  EXPECT_TRUE(badFlag.err.starts_with("flag provided but not defined: -bogus\n")) << badFlag.err;

  const std::string adoptUsage =
      "usage: kessimbar-manager adopt <path-to-checkout>\n"
      "       kessimbar-manager adopt --scan <dir>   (every toolbox checkout inside it)\n";
  for (const Args& args : std::vector<Args>{{}, {"--scan"}, {"a", "b"}, {"--scan", "a", "b"}}) {
    auto r = adopt(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, adoptUsage);
  }
  // Accepted forms go on to look for the daemon.
  const std::string none = fmt::format("no running manager on apiPorts [{}]\n", options.ports[0]);
  EXPECT_EQ(checkout({"--from", "b", "demo"}).err, "checkout: " + none);
  EXPECT_EQ(adopt({"--scan", "."}).err, "adopt: " + none);
  auto p = points();
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "points: " + none);
}

TEST(DefaultCheckoutDirTest, ToolboxIdElseTheURLsLastElement) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"demo", "https://h/x.git", "demo"},
      {"", "https://h/git/x.git", "x"},
      {"", "https://h/git/x.git/", "x"},
      {"", "https://h/git/plain", "plain"},
      {"", "/srv/.git", ""},
      {"", "git@h:team/tools.git", "tools"},
  };
  for (const auto& [id, url, dir] : cases) EXPECT_EQ(defaultCheckoutDir(id, url), dir) << url;
}

TEST_F(PointsCLITest, PointsLines) {
  EXPECT_EQ(points().out, "No points on this device.\n");

  ctx.registry = NewServerRegistry();
  ctx.registry->AddOfflineServer("srv1", 9001, std::nullopt);
  const std::string gone = makeToolboxRepo(work + "/gone", "demo");
  ASSERT_TRUE(ctx.checkouts->Add({"demo", gone, "", 0}));
  std::filesystem::remove_all(gone);
  ASSERT_TRUE(createArchive("hosted"));
  auto r = points();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("instance  <nil>  srv1  <nil>\n"
                               "origin    hosted  /git/hosted\n"
                               "checkout  demo  {}  (MISSING: missing (path gone or not a git repo))\n",
                               gone));
}

TEST_F(PointsCLITest, CheckoutByURLGoesToTheLastElementInTheCurrentDirectory) {
  const std::string src = makeToolboxRepo(machine.path() + "/src", "xtool");
  const std::string bare = machine.path() + "/x.git";
  runTestGit(machine.path(), {"clone", "--quiet", "--bare", src, bare});
  CmdRun r;
  {
    testing::ScopedCwd in(work);
    r = checkout({"--url", bare});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("checked out xtool \u2192 {}/x (registered)\n"
                               "It's a normal git clone \u2014 plain `git pull` works in it.\n",
                               work));
  EXPECT_TRUE(ctx.checkouts->Get(work + "/x"));
  // A second time the directory exists: the daemon's refusal and exit 1.
  r = checkout({"--url", bare, "--dir", work + "/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "peer: HTTP 400: {\"error\":\"dir already exists\"}\n");
}

TEST_F(PointsCLITest, AdoptScanAndSingle) {
  const std::string scan = work + "/scan";
  std::filesystem::create_directories(scan + "/folder");
  writeText(scan + "/a-file", "x");
  makeToolboxRepo(scan + "/clone", "demo");
  CmdRun r;
  {
    testing::ScopedCwd in(work);
    r = adopt({"--scan", "scan"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("adopted  demo               {0}/clone\n"
                               "skipped  {0}/folder (not a git repo)\n"
                               "1 adopted, 1 skipped\n",
                               scan));
  r = adopt({scan + "/clone"});
  EXPECT_EQ(r.out, fmt::format("adopted {}/clone as a checkout of demo\n", scan));
  r = adopt({scan + "/folder"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "peer: HTTP 400: {\"error\":\"not a git repo (adopt registers plain-git checkouts)\"}\n");
}

}  // namespace
}  // namespace kessimbar::manager::cli
