#include "manager/cli/setup_steps.hpp"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

TEST(SetupSteps, PromptLineTrimsAndFallsBackToTheDefault) {
  struct Case {
    std::string input;
    std::string def;
    std::string prompt;
    std::string answer;
  };
  const Case cases[] = {
      {"  sessions \n", "open", "Auth mode [open]: ", "sessions"},
      {"\n", "open", "Auth mode [open]: ", "open"},
      {"", "open", "Auth mode [open]: ", "open"},  // end of input
      {"\t\n", "", "Auth mode: ", ""},
      {"last line without newline", "", "Auth mode: ", "last line without newline"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(promptLine(in, out, "Auth mode", c.def), c.answer) << c.input;
    EXPECT_EQ(out.str(), c.prompt);
  }
  // One reader serves consecutive questions.
  std::istringstream in("first\nsecond\n");
  std::ostringstream out;
  EXPECT_EQ(promptLine(in, out, "a", ""), "first");
  EXPECT_EQ(promptLine(in, out, "b", ""), "second");
}

TEST(SetupSteps, PickToolbox) {
  const std::vector<ToolboxInfo> two = {{"alpha", "Alpha Tools", "library"},
                                        {"beta", "Beta", "root"}};
  const std::vector<ToolboxInfo> idTwo = {{"2", "Named two", "root"}, {"x", "X", "root"}};
  const std::string twoMenu =
      "Available toolboxes:\n  1) alpha  (Alpha Tools)\n  2) beta  (Beta)\n"
      "Pick a toolbox (number or id) [1]: ";
  struct Case {
    std::vector<ToolboxInfo> list;
    std::string answer;
    std::string picked;
    std::string out;
  };
  const Case cases[] = {
      {{}, "1\n", "", ""},
      {{{"solo", "Solo", "library"}}, "", "solo", "Toolbox: solo (Solo)\n"},
      {two, "2\n", "beta", twoMenu},
      {two, "\n", "alpha", twoMenu},
      {two, "beta\n", "beta", twoMenu},
      {two, "3\n", "", twoMenu},
      {two, "gamma\n", "", twoMenu},
      // The id is compared first: "2" is the first toolbox's id, not the second's number.
      {idTwo, "2\n", "2",
       "Available toolboxes:\n  1) 2  (Named two)\n  2) x  (X)\n"
       "Pick a toolbox (number or id) [1]: "},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.answer);
    std::ostringstream out;
    EXPECT_EQ(pickToolbox(in, out, c.list), c.picked) << c.answer;
    EXPECT_EQ(out.str(), c.out) << c.answer;
  }
}

TEST(SetupSteps, RenderDotenvWritesOnlyTheGivenValues) {
  const std::string header = "# Written by `kessimbar-manager setup` \u2014 do not commit.\n";
  EXPECT_EQ(renderDotenv("", "", "", ""), header);
  EXPECT_EQ(renderDotenv("web-id", "s3cr=t", "desk", "https://x.example/"),
            header +
                "GOOGLE_WEB_CLIENT_ID=web-id\nGOOGLE_WEB_CLIENT_SECRET=s3cr=t\n"
                "GOOGLE_DESKTOP_CLIENT_ID=desk\nPUBLIC_BASE_URL=https://x.example/\n");
  EXPECT_EQ(renderDotenv("web-id", "", "", "https://x.example"),
            header + "GOOGLE_WEB_CLIENT_ID=web-id\nPUBLIC_BASE_URL=https://x.example\n");
}

// An instance whose server carries the fixture's SQLite module and whose user database has the
// pending_admins table (as the fixture server creates it at start) unless `withTable` is false.
class SeedAdminsTest : public ::testing::Test {
 protected:
  void makeInstance(bool withTable) {
    fs::create_directories(instance + "/server/node_modules");
    fs::create_directories(instance + "/data");
    fs::create_directory_symlink(kessimbar::testing::fixturePath("server-app/better-sqlite3"),
                                 instance + "/server/node_modules/better-sqlite3");
    if (withTable) sql("CREATE TABLE pending_admins(email TEXT PRIMARY KEY);");
  }
  std::string sql(const std::string& statement) {
    platform::SpawnOptions o;
    o.program = "sqlite3";
    o.args = {instance + "/data/user-management.sqlite", statement};
    auto run = platform::runCombined(std::move(o));
    if (!run || !run->status.success()) ADD_FAILURE() << "sqlite3 failed";
    return run ? run->out : "";
  }

  kessimbar::testing::IsolatedMachine machine;
  std::string instance = machine / "instances/srv";
};

TEST_F(SeedAdminsTest, QueuesEachAddressOnce) {
  makeInstance(true);
  ASSERT_TRUE(seedAdmins(instance, {}).has_value());
  auto st = seedAdmins(instance, {"a@example.com", "o'brien@example.com", "a@example.com"});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  st = seedAdmins(instance, {"a@example.com"});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(sql("SELECT email FROM pending_admins ORDER BY email;"),
            "a@example.com\no'brien@example.com\n");
}

TEST_F(SeedAdminsTest, AMissingTableFailsWithNodesOutput) {
  makeInstance(false);
  auto st = seedAdmins(instance, {"a@example.com"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("exit status 1 (")) << st.error().message();
  EXPECT_NE(st.error().message().find("no such table: pending_admins"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace kessimbar::manager::cli
