#include "manager/cli/dispatch.hpp"

#include <gtest/gtest.h>

#include "manager/cli/cli_test_support.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

testsupport::CmdRun run(const Args& argv) {
  return testsupport::runCmd([&](CliIO& io) { return dispatch(argv, io); });
}

TEST(DispatchTest, VersionAndHelpWords) {
  for (const char* w : {"version", "-v", "--version"}) {
    auto r = run({w});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, "0.7.7\n") << w;
    EXPECT_EQ(r.err, "") << w;
  }
  for (const char* w : {"help", "-h", "--help"}) {
    auto r = run({w, "ignored"});
    EXPECT_EQ(r.status, 0) << w;
    EXPECT_EQ(r.out, usageText()) << w;
  }
}

TEST(DispatchTest, UnknownWordsAreUsageErrors) {
  // Matching is exact and case-sensitive; lengths outside 2..20 are never compared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"x", "\"x\""},
      {"HELP", "\"HELP\""},
      {"Stop", "\"Stop\""},
      {"stop ", "\"stop \""},
      {"provision-secret-keys", "\"provision-secret-keys\""},  // 21 bytes
      {"bad\nword", "\"bad\\nword\""},
  };
  for (const auto& [word, quoted] : cases) {
    auto r = run({word});
    EXPECT_EQ(r.status, 2) << quoted;
    EXPECT_EQ(r.out, "") << quoted;
    EXPECT_EQ(r.err, "unknown command " + quoted + "\n\n" + usageText()) << quoted;
  }
}

TEST(DispatchTest, ThePointCommandsReachTheirHandlers) {
  // Usage errors come before the daemon is looked for.
  for (const char* w : {"checkout", "adopt"}) {
    auto r = run({w});
    EXPECT_EQ(r.status, 2) << w;
    EXPECT_TRUE(r.err.starts_with(std::string("usage: kessimbar-manager ") + w)) << r.err;
  }
}

TEST(DispatchTest, UsageListsEveryCommandInOrderWithAlignedDescriptions) {
  const std::string& u = usageText();
  EXPECT_TRUE(u.starts_with("Kessimbar Manager 0.7.7\n\nUsage:\n"));
  EXPECT_TRUE(u.ends_with("  help                 show this help\n"));
  EXPECT_NE(u.find("  provision-secret-key provision the secret-store master key (as the daemon's "
                   "user)\n"),
            std::string::npos);
  EXPECT_NE(
      u.find("  peer                 hold a grant on another manager (add/list/check/remove;\n"
             "                       directional \u2014 redeem a code minted THERE)\n"),
      std::string::npos);
  EXPECT_EQ(u.find('\t'), std::string::npos);
  std::size_t last = 0;
  for (const char* w : {"setup",        "restart",
                        "stop",         "export",
                        "name",         "pair",
                        "peer",         "archive",
                        "points",       "checkout",
                        "adopt",        "toolbox",
                        "clients",      "secret",
                        "tunnel",       "service",
                        "companion",    "uninstall",
                        "profile",      "doctor",
                        "logs",         "provision-secret-key",
                        "verify-vault", "test-mount",
                        "version",      "help"}) {
    auto pos = u.find("\n  " + std::string(w) + " ");
    ASSERT_NE(pos, std::string::npos) << w;
    EXPECT_GT(pos, last) << w;
    last = pos;
  }
}

}  // namespace
}  // namespace kessimbar::manager::cli
