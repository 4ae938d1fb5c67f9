#include "manager/cli/diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/cli/manager_config.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

using cli::testsupport::CmdRun;

CmdRun run(int (*fn)(const cli::Args&, cli::CliIO&), cli::Args args) {
  return cli::testsupport::runCmd([&](cli::CliIO& io) { return fn(args, io); });
}

TEST(TailFile, KeepsTheLastLinesOfTheLastPart) {
  testing::TempDir tmp;
  std::string big;
  for (int i = 0; big.size() <= 300 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string content;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"three lines", "a\nb\nc\n", 50, {"a", "b", "c"}},
      {"trailing newlines are not lines", "a\r\nb\n\n\n", 50, {"a\r", "b"}},
      {"last n", "1\n2\n3\n4\n", 2, {"3", "4"}},
      {"empty file", "", 50, {""}},
      {"no final newline", "x\ny", 1, {"y"}},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / c.name;
    testing::writeText(path, c.content);
    auto lines = tailFile(path, c.n);
    ASSERT_TRUE(lines) << c.name << ": " << lines.error().message();
    EXPECT_EQ(*lines, c.want) << c.name;
  }

  // Over 256 KiB only the last 256 KiB are read: the first line taken may be partial.
  testing::writeText(tmp / "big", big);
  auto all = tailFile(tmp / "big", 1'000'000);
  ASSERT_TRUE(all);
  std::size_t bytes = 0;
  for (const auto& l : *all) bytes += l.size() + 1;
  EXPECT_EQ(bytes - 1, 256u * 1024 - 1);  // the window less the dropped final newline
  EXPECT_EQ(all->back(), big.substr(big.rfind('\n', big.size() - 2) + 1,
                                    big.size() - big.rfind('\n', big.size() - 2) - 2));

  auto missing = tailFile(tmp / "none", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "none") + ": no such file or directory");
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "srv-a/server");
    fs::create_directories(root / "srv-a/logs");
    testing::writeText(root / "srv-a/server/config.json", R"({"port":9042})");
  }
  std::string logs() const { return root / "srv-a/logs"; }

  testing::TempDir root;
  testing::ScopedEnv env{"KESSIMBAR_INSTANCES_ROOT", root.path()};
};

TEST_F(LogsTest, ArgumentsAndTargets) {
  struct Case {
    cli::Args args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "usage: kessimbar-manager logs <serverId|port> [-n lines]\n"},
      {{"srv-a", "-x"}, 2, "logs: unknown arg \"-x\"\n"},
      {{"srv-a", "-n"}, 2, "logs: unknown arg \"-n\"\n"},
      {{"9001"}, 1, "logs: no instance on port 9001\n"},
      {{"../srv-a"}, 1, "logs: invalid server id \"../srv-a\"\n"},
      {{"nope"}, 1, "logs: no logs dir for nope (" + (root / "nope/logs") + ")\n"},
      {{"9042"}, 1, "logs: no log files found under " + logs() + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run(runLogsCLI, c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

TEST_F(LogsTest, ShowsTheLastLinesOfEachReadableLog) {
  std::string many;
  for (int i = 1; i <= 60; ++i) many += std::to_string(i) + "\n";
  testing::writeText(logs() + "/server.log", many);
  testing::writeText(logs() + "/cloudflared.log", "tunnel up\n");

  // -n 0 and -n abc are ignored: the count stays 50; by port and by id alike.
  for (const cli::Args& args : {cli::Args{"9042", "-n", "0"}, cli::Args{"srv-a", "-n", "abc"}}) {
    auto r = run(runLogsCLI, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("==> " + logs() + "/server.log (last 50 lines) <==\n11\n12\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("59\n60\n\n==> " + logs() +
                                "/cloudflared.log (last 1 lines) <==\ntunnel up\n\n"))
        << r.out;
  }
  auto two = run(runLogsCLI, {"srv-a", "-n", "5", "-n", "2"});
  ASSERT_EQ(two.status, 0);
  EXPECT_EQ(two.out, "==> " + logs() + "/server.log (last 2 lines) <==\n59\n60\n\n==> " + logs() +
                         "/cloudflared.log (last 1 lines) <==\ntunnel up\n\n");
}

TEST(ProfileCLI, SetAlwaysOnWorksWithoutADaemon) {
  testing::TempDir root;
  testing::ScopedEnv env{"KESSIMBAR_INSTANCES_ROOT", root.path()};
  auto yes = run(runProfileCLI, {"set", "always-on", "yes", "ignored"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "declared always-on = true\n");
  EXPECT_EQ(loadManagerConfig().AlwaysOn, std::optional<bool>(true));
  auto off = run(runProfileCLI, {"set", "always-on", "off"});
  EXPECT_EQ(off.out, "declared always-on = false\n");
  EXPECT_EQ(loadManagerConfig().AlwaysOn, std::optional<bool>(false));

  struct Case {
    cli::Args args;
    std::string err;
  } usage[] = {
      {{"set", "always-on", "maybe"},
       "usage: kessimbar-manager profile set always-on true|false\n"},
      {{"set", "always-on", "True"}, "usage: kessimbar-manager profile set always-on true|false\n"},
      {{"set"}, "usage: kessimbar-manager profile [set always-on true|false]\n"},
      {{"show"}, "usage: kessimbar-manager profile [set always-on true|false]\n"},
  };
  for (const auto& c : usage) {
    auto r = run(runProfileCLI, c.args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_EQ(loadManagerConfig().AlwaysOn, std::optional<bool>(false));
}

}  // namespace
}  // namespace kessimbar::manager
