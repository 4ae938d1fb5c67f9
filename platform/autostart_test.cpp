#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;

class AutostartTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  std::string file = tmp / "config/autostart/Test.desktop";

  AutostartEntry entry(std::vector<std::string> command) {
    return AutostartEntry{"Test Manager", "Starts the test", std::move(command)};
  }
};

TEST_F(AutostartTest, FolderFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(autostartDir().value(), tmp / "config/autostart");
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // ignored, as XDG says
    EXPECT_EQ(autostartDir().value(), tmp / "home/.config/autostart");
    ScopedEnv empty("XDG_CONFIG_HOME", "");
    EXPECT_EQ(autostartDir().value(), tmp / "home/.config/autostart");
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_FALSE(autostartDir().has_value());
  }
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\nb"}) {
    auto p = autostartEntryPath(bad);
    EXPECT_FALSE(p.has_value()) << bad;
  }
}

TEST_F(AutostartTest, WriteReadRemoveRoundTrip) {
  EXPECT_FALSE(autostartRegistered("Test"));
  EXPECT_TRUE(removeAutostartEntry("Test").has_value());  // missing is fine

  const std::string exe = "/opt/odd dir/it's \"quoted\" $HOME `x` 100% back\\slash/manager";
  ASSERT_TRUE(writeAutostartEntry("Test", entry({exe})).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto text = common::readFile(file).value();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Test Manager\n")) << text;
  EXPECT_NE(text.find("Exec=\"/opt/odd dir/it's \\\\\"quoted\\\\\" \\\\$HOME \\\\`x\\\\` 100%% "
                      "back\\\\\\\\slash/manager\"\n"),
            std::string::npos)
      << text;

  auto back = readAutostartEntry("Test");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->command, std::vector<std::string>{exe});
  EXPECT_EQ(back->name, "Test Manager");
  EXPECT_EQ(back->comment, "Starts the test");
  EXPECT_TRUE(autostartRegistered("Test"));

  // Replacing keeps one file with the new command.
  ASSERT_TRUE(writeAutostartEntry("Test", entry({"/usr/bin/other", "--flag", ""})).has_value());
  EXPECT_EQ(readAutostartEntry("Test")->command,
            (std::vector<std::string>{"/usr/bin/other", "--flag", ""}));

  ASSERT_TRUE(removeAutostartEntry("Test").has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(autostartRegistered("Test"));
}

TEST_F(AutostartTest, UnrepresentableEntriesAreRefused) {
  EXPECT_FALSE(writeAutostartEntry("Test", entry({})).has_value());
  EXPECT_FALSE(writeAutostartEntry("Test", entry({"/bin/x\nHidden=true"})).has_value());
  EXPECT_FALSE(writeAutostartEntry("Test", AutostartEntry{"a\nb", "", {"/bin/x"}}).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AutostartTest, OnlyValidEnabledEntriesCountAsRegistered) {
  struct Case {
    const char* name;
    const char* text;
    bool registered;
  };
  const Case cases[] = {
      {"minimal", "[Desktop Entry]\nType=Application\nName=X\nExec=/bin/x\n", true},
      {"comments, blanks, spaces around =, CRLF",
       "# hi\n\n[Desktop Entry]\r\nType = Application\r\nName=X\r\nExec = /bin/x --a\r\n", true},
      {"later groups ignored",
       "[Desktop Entry]\nType=Application\nName=X\nExec=/bin/x\n[Desktop Action y]\nHidden=true\n",
       true},
      {"enabled flag true",
       "[Desktop Entry]\nType=Application\nName=X\nExec=x\n"
       "X-GNOME-Autostart-enabled=true\n",
       true},
      {"empty file", "", false},
      {"wrong first group", "[Other]\n[Desktop Entry]\nType=Application\nName=X\nExec=x\n", false},
      {"key before group", "Type=Application\n[Desktop Entry]\nName=X\nExec=x\n", false},
      {"link type", "[Desktop Entry]\nType=Link\nName=X\nExec=x\n", false},
      {"no name", "[Desktop Entry]\nType=Application\nExec=x\n", false},
      {"no exec", "[Desktop Entry]\nType=Application\nName=X\n", false},
      {"empty exec", "[Desktop Entry]\nType=Application\nName=X\nExec=  \n", false},
      {"field code only", "[Desktop Entry]\nType=Application\nName=X\nExec=%u\n", false},
      {"unterminated quote", "[Desktop Entry]\nType=Application\nName=X\nExec=\"/bin/x\n", false},
      {"hidden", "[Desktop Entry]\nType=Application\nName=X\nExec=x\nHidden=true\n", false},
      {"disabled",
       "[Desktop Entry]\nType=Application\nName=X\nExec=x\n"
       "X-GNOME-Autostart-enabled=false\n",
       false},
      {"line without =", "[Desktop Entry]\nType=Application\nName=X\nExec=x\ngarbage\n", false},
  };
  std::filesystem::create_directories(tmp / "config/autostart");
  for (const auto& c : cases) {
    ASSERT_TRUE(common::writeFileAtomic(file, c.text, 0644).has_value());
    EXPECT_EQ(autostartRegistered("Test"), c.registered) << c.name;
  }
  // A folder in the entry's place is no entry, and cannot be removed as one.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  EXPECT_FALSE(autostartRegistered("Test"));
  EXPECT_FALSE(removeAutostartEntry("Test").has_value());
}

TEST(AutostartExecTest, SplitFollowsDesktopEntryQuoting) {
  struct Case {
    const char* exec;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"/bin/x", {"/bin/x"}},
      {"  /bin/x   a  b ", {"/bin/x", "a", "b"}},
      {"\"/a b/x\" \"\"", {"/a b/x", ""}},
      {"x \"\\\"q\\\" \\$ \\` \\\\\"", {"x", "\"q\" $ ` \\"}},
      {"x %f 100%% \"50%%\"", {"x", "100%", "50%"}},
  };
  for (const auto& c : cases) {
    auto words = splitExec(c.exec);
    ASSERT_TRUE(words.has_value()) << c.exec;
    EXPECT_EQ(*words, c.words) << c.exec;
  }
  EXPECT_FALSE(splitExec("x \"open").has_value());
}

}  // namespace
}  // namespace kessimbar::platform
