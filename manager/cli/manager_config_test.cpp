#include "manager/cli/manager_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "platform/runtime.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

class ManagerConfigTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string root = tmp / "root/nested";
  testing::ScopedEnv rootEnv{"KESSIMBAR_INSTANCES_ROOT", root};
  testing::ScopedEnv nameEnv{"KESSIMBAR_MANAGER_NAME", std::nullopt};
  testing::ScopedEnv home{"HOME", tmp.path()};

  std::string file() const { return root + "/manager-config.json"; }
  std::string contents() const { return common::readFile(file()).value_or("<missing>"); }

  using Run = cli::testsupport::CmdRun;
  Run run(const cli::Args& args) {
    return cli::testsupport::runCmd([&](cli::CliIO& io) { return runNameCLI(args, io); });
  }
};

TEST_F(ManagerConfigTest, MissingFileReadsEmptyAndNameIsHostName) {
  ManagerConfig cfg = loadManagerConfig();
  EXPECT_EQ(cfg.Name, "");
  EXPECT_EQ(cfg.RunMode, "");
  EXPECT_FALSE(cfg.AlwaysOn);
  EXPECT_EQ(resolveManagerName(), platform::hostnameOrUnknown());

  testing::ScopedEnv blank{"KESSIMBAR_MANAGER_NAME", " \t "};
  EXPECT_EQ(resolveManagerName(), platform::hostnameOrUnknown());
}

TEST_F(ManagerConfigTest, SaveWritesFieldOrderModesAndEmptyObject) {
  ASSERT_TRUE(saveManagerConfig({}));
  EXPECT_EQ(contents(), "{}");
  EXPECT_EQ(testing::fileMode(file()), 0600u);
  EXPECT_EQ(testing::fileMode(root), 0700u);

  ASSERT_TRUE(saveManagerConfig({"Lab <1>", "login", false}));
  EXPECT_EQ(contents(),
            "{\n  \"name\": \"Lab \\u003c1\\u003e\",\n  \"runMode\": \"login\",\n  \"alwaysOn\": "
            "false\n}");
  ManagerConfig back = loadManagerConfig();
  EXPECT_EQ(back.Name, "Lab <1>");
  EXPECT_EQ(back.RunMode, "login");
  EXPECT_EQ(back.AlwaysOn, std::optional<bool>(false));
}

TEST_F(ManagerConfigTest, BrokenOrMistypedFiles) {
  ASSERT_TRUE(common::mkdirAll(root, 0700));
  ASSERT_TRUE(common::writeFileMode(
      file(), R"({"name": 5, "RUNMODE": "with-manager", "alwaysOn": true})", 0600));
  ManagerConfig cfg = loadManagerConfig();
  EXPECT_EQ(cfg.Name, "");
  EXPECT_EQ(cfg.RunMode, "with-manager");
  EXPECT_EQ(cfg.AlwaysOn, std::optional<bool>(true));

  for (const char* bad : {"[1,2]", "{\"name\":", "\"x\"", "{} {}"}) {
    ASSERT_TRUE(common::writeFileMode(file(), bad, 0600));
    cfg = loadManagerConfig();
    EXPECT_EQ(cfg.Name, "") << bad;
    EXPECT_EQ(cfg.RunMode, "") << bad;
    EXPECT_FALSE(cfg.AlwaysOn) << bad;
  }
  // After a successful set the broken file holds only the name.
  EXPECT_EQ(run({"set", "Lab"}).status, 0);
  EXPECT_EQ(contents(), "{\n  \"name\": \"Lab\"\n}");
}

TEST_F(ManagerConfigTest, NameSetKeepsOtherFieldsAndJoinsArguments) {
  ASSERT_TRUE(saveManagerConfig({"", "with-manager", true}));
  Run r = run({"set", " Lab", "PC  with  gaps "});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "manager name set to \"Lab PC  with  gaps\" (effective on the next discovery reply / "
            "API info)\n");
  EXPECT_EQ(r.err, "");
  ManagerConfig cfg = loadManagerConfig();
  EXPECT_EQ(cfg.Name, "Lab PC  with  gaps");
  EXPECT_EQ(cfg.RunMode, "with-manager");
  EXPECT_EQ(cfg.AlwaysOn, std::optional<bool>(true));

  r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Lab PC  with  gaps\n");

  testing::ScopedEnv env{"KESSIMBAR_MANAGER_NAME", "  Env Name "};
  EXPECT_EQ(run({}).out, "Env Name\n");
}

TEST_F(ManagerConfigTest, NameCommandErrors) {
  struct Case {
    cli::Args args;
    int code;
    std::string err;
  } cases[] = {
      {{"set"}, 2, "usage: kessimbar-manager name set <name>\n"},
      {{"set", " ", "\t"}, 2, "name set: empty name\n"},
      {{"get"}, 2, "name: unknown subcommand \"get\" (use: name | name set <value>)\n"},
  };
  for (const auto& c : cases) {
    Run r = run(c.args);
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(common::exists(file()));

  // A save that cannot write reports the error.
  ASSERT_TRUE(common::mkdirAll(tmp / "root", 0700));
  ASSERT_TRUE(common::writeFileMode(root, "a file where the root should be", 0600));
  Run r = run({"set", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "name set: mkdir " + root + ": not a directory\n");
}

}  // namespace
}  // namespace kessimbar::manager
