#include "manager/cli/run_mode.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.hpp"
#include "manager/cli/manager_config.hpp"
#include "platform/autostart.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class RunModeTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp / "home"};
  ScopedEnv config{"XDG_CONFIG_HOME", tmp / "config"};
  ScopedEnv instances{"KESSIMBAR_INSTANCES_ROOT", tmp / "instances"};
  std::string entry = tmp / "config/autostart/KessimbarManager.desktop";
  std::string configFile = tmp / "instances/manager-config.json";
};

TEST_F(RunModeTest, OptionsAreTheFiveModesWithSortedKeys) {
  EXPECT_EQ(
      common::json::compact(runModeOptions()),
      R"([{"available":true,"id":"manual","label":"Only when started manually","reason":""},)"
      R"({"available":true,"id":"with-manager","label":"While the Manager app is open","reason":""},)"
      R"({"available":false,"id":"on-demand","label":"When a client needs a server","reason":"coming soon"},)"
      R"({"available":true,"id":"login","label":"When I'm logged in","reason":""},)"
      R"({"available":false,"id":"always","label":"Whenever the computer is on","reason":"coming soon on this platform"}])");
}

TEST_F(RunModeTest, RefusedModesChangeNothing) {
  ASSERT_TRUE(setRunMode("with-manager").has_value());
  const std::string before = common::readFile(configFile).value();
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"on-demand",
       "mode must be one of manual, with-manager, login, always (on-demand coming soon)"},
      {"Login", "mode must be one of manual, with-manager, login, always (on-demand coming soon)"},
      {"", "mode must be one of manual, with-manager, login, always (on-demand coming soon)"},
      {"always",
       "always-on service is macOS-only for now (Windows service / systemd system unit coming "
       "soon)"},
  };
  for (const auto& c : cases) {
    auto st = setRunMode(c.mode);
    ASSERT_FALSE(st.has_value()) << c.mode;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(common::readFile(configFile).value(), before) << c.mode;
    EXPECT_FALSE(fs::exists(entry)) << c.mode;
    EXPECT_EQ(serviceRunMode(), "with-manager") << c.mode;
  }
}

TEST_F(RunModeTest, LoginRegistersThisExecutableAndTheEntryWins) {
  EXPECT_EQ(serviceRunMode(), "manual");
  ASSERT_TRUE(setRunMode("login").has_value());
  EXPECT_TRUE(loginRegistered());
  EXPECT_EQ(serviceRunMode(), "login");
  // The entry starts this program: the test program, as the build placed it.
  auto registered = platform::readAutostartEntry(kLoginEntryName);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->command,
            std::vector<std::string>{fs::canonical(KESSIMBAR_TEST_PROGRAM).string()});

  ManagerConfig cfg = loadManagerConfig();
  EXPECT_EQ(cfg.RunMode, "login");

  // The entry removed by hand: the stored "login" alone reads as manual.
  fs::remove(entry);
  EXPECT_EQ(serviceRunMode(), "manual");

  // An entry present while the configuration says with-manager still reads as login.
  ASSERT_TRUE(setRunMode("with-manager").has_value());
  EXPECT_EQ(serviceRunMode(), "with-manager");
  ASSERT_TRUE(loginRegister().has_value());
  EXPECT_EQ(serviceRunMode(), "login");
}

TEST_F(RunModeTest, ManualAndWithManagerRemoveTheEntryAndKeepOtherSettings) {
  ManagerConfig cfg;
  cfg.Name = "desk";
  cfg.AlwaysOn = true;
  ASSERT_TRUE(saveManagerConfig(cfg).has_value());

  ASSERT_TRUE(setRunMode("manual").has_value());  // no entry to remove: fine
  ASSERT_TRUE(setRunMode("login").has_value());
  ASSERT_TRUE(setRunMode("with-manager").has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(serviceRunMode(), "with-manager");
  ASSERT_TRUE(setRunMode("manual").has_value());
  EXPECT_EQ(serviceRunMode(), "manual");

  cfg = loadManagerConfig();
  EXPECT_EQ(cfg.Name, "desk");
  EXPECT_EQ(cfg.AlwaysOn, std::optional<bool>(true));
  EXPECT_EQ(cfg.RunMode, "manual");
}

TEST_F(RunModeTest, FailedRegistrationLeavesTheConfigurationAlone) {
  ASSERT_TRUE(setRunMode("with-manager").has_value());
  testing::writeText(tmp / "blocker", "a file where the config folder should be");
  ScopedEnv blocked("XDG_CONFIG_HOME", tmp / "blocker");
  auto st = setRunMode("login");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("create autostart folder: mkdir "))
      << st.error().message();
  EXPECT_EQ(loadManagerConfig().RunMode, "with-manager");
  EXPECT_EQ(serviceRunMode(), "with-manager");
}

TEST_F(RunModeTest, OstrelInstalledByFolderOrCommand) {
  ScopedEnv local("LOCALAPPDATA", tmp / "local");
  ScopedEnv path("PATH", tmp / "bin");
  fs::create_directories(tmp / "bin");
  EXPECT_FALSE(ostrelInstalledOnMachine());

  fs::create_directories(tmp / "local/Kessimbar");
  testing::writeText(tmp / "local/Kessimbar/Ostrel", "a file, not the folder");
  EXPECT_FALSE(ostrelInstalledOnMachine());

  testing::writeExecutable(tmp / "bin/kessimbar-ostrel", "#!/bin/sh\n");
  EXPECT_TRUE(ostrelInstalledOnMachine());
  fs::remove(tmp / "bin/kessimbar-ostrel");

  fs::remove(tmp / "local/Kessimbar/Ostrel");
  fs::create_directories(tmp / "local/Kessimbar/Ostrel");  // empty: still counts
  EXPECT_TRUE(ostrelInstalledOnMachine());
}

TEST_F(RunModeTest, OstrelAppPathPrefersLocalAppDataThenProgramFiles) {
  ScopedEnv local("LOCALAPPDATA", tmp / "local");
  ScopedEnv programs("ProgramFiles", tmp / "programs");
  EXPECT_EQ(ostrelAppPath(), "");
  auto st = openOstrelApp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Kessimbar Ostrel isn't installed on this machine — get it at " +
                                      std::string(kOstrelDownloadURL));

  fs::create_directories(tmp / "programs/Kessimbar/Ostrel");
  testing::writeExecutable(tmp / "programs/Kessimbar/Ostrel/KessimbarOstrel", "#!/bin/sh\n");
  EXPECT_EQ(ostrelAppPath(), tmp / "programs/Kessimbar/Ostrel/KessimbarOstrel");

  // A directory of that name under the local folder is found first.
  fs::create_directories(tmp / "local/Kessimbar/Ostrel/KessimbarOstrel");
  EXPECT_EQ(ostrelAppPath(), tmp / "local/Kessimbar/Ostrel/KessimbarOstrel");
  st = openOstrelApp();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("could not launch Ostrel: fork/exec "))
      << st.error().message();
}

TEST_F(RunModeTest, OpenOstrelAppStartsItDetachedWithNullStreamsAndTheChildEnvironment) {
  ScopedEnv local("LOCALAPPDATA", tmp / "local");
  ScopedEnv secret("KESSIMBAR_MASTER_KEY", "do-not-pass");
  const std::string record = tmp / "record";
  fs::create_directories(tmp / "local/Kessimbar/Ostrel");
  testing::writeExecutable(tmp / "local/Kessimbar/Ostrel/KessimbarOstrel",
                           "#!/bin/sh\n"
                           "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                           "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                           "printf 'args=%s\\nkey=%s\\nstdin=%s\\nstdout=%s\\nsid=%s\\n' \"$#\" "
                           "\"${KESSIMBAR_MASTER_KEY-unset}\" \"$in\" \"$out\" \"$sid\" > " +
                               record + ".tmp && mv " + record + ".tmp " + record + "\n");
  ASSERT_TRUE(openOstrelApp().has_value());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }, std::chrono::seconds(20)));
  const std::string got = common::readFile(record).value();
  EXPECT_NE(got.find("args=0\n"), std::string::npos) << got;
  EXPECT_NE(got.find("key=unset\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stdin=/dev/null\n"), std::string::npos) << got;
  EXPECT_NE(got.find("stdout=/dev/null\n"), std::string::npos) << got;
  // A session of its own, not ours.
  EXPECT_EQ(got.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("sid="), std::string::npos) << got;
}

}  // namespace
}  // namespace kessimbar::manager
