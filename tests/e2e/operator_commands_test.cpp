// The operator commands as a new user meets them, against the real daemon in a
// private network namespace: setup (once in a pseudo-terminal answering its
// questions, once with standard input a pipe), service install/status/stop,
// doctor, logs, then uninstall with the daemon running and a purge from a copy
// of the program in the per-user install folder.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using OperatorCommandsTest = RealDaemonTest;

// The shell quoting of one argument.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the program in a pseudo-terminal (script -qec) with `answers` typed on
// its standard input.
std::pair<int, std::string> inTerminal(const std::string& program, const std::string& args,
                                       const std::string& answers) {
  platform::SpawnOptions o;
  o.program = "script";
  o.args = {"-qec", shellQuote(program) + " " + args, "/dev/null"};
  auto run = platform::runCombined(o, answers);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  return run ? std::make_pair(run->status.code(), run->out) : std::make_pair(-1, std::string());
}

std::string serverIdOf(const std::string& setupOutput) {
  std::smatch m;
  if (!std::regex_search(setupOutput, m, std::regex("setup: launched (\\S+) on port"))) return "";
  return m[1];
}

TEST_F(OperatorCommandsTest, SetupServiceDoctorLogsAndUninstall) {
  if (!platform::lookPath("script") || !platform::lookPath("sqlite3")) {
    GTEST_SKIP() << "script and sqlite3 are needed";
  }
  tmp.set("FAKE_NPM_LINK_LOCAL", "1");
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  // Standard input a pipe: nothing is asked, the defaults hold.
  auto [plainCode, plainOut] = cli({"setup", "--toolbox", "mytools"});
  ASSERT_EQ(plainCode, 0) << plainOut << daemonLog();
  EXPECT_EQ(plainOut.find("Auth mode"), std::string::npos) << plainOut;
  EXPECT_NE(plainOut.find("setup: launching mytools (open, lan-only)\u2026\n"), std::string::npos);
  const std::string plainId = serverIdOf(plainOut);
  ASSERT_FALSE(plainId.empty()) << plainOut;

  // A terminal: the only toolbox is taken without a question, the rest is
  // asked.
  auto [ttyCode, ttyOut] =
      inTerminal(KESSIMBAR_MANAGER_BIN, "setup", "sessions\nadmin@example.com, ops@example.com\n");
  ASSERT_EQ(ttyCode, 0) << ttyOut << daemonLog();
  EXPECT_NE(ttyOut.find("Toolbox: mytools ("), std::string::npos) << ttyOut;
  EXPECT_NE(ttyOut.find("Auth mode (open/sessions) [open]: "), std::string::npos) << ttyOut;
  EXPECT_NE(ttyOut.find("Admin email(s), comma-separated: "), std::string::npos) << ttyOut;
  EXPECT_NE(ttyOut.find("setup: queued admin(s): admin@example.com, ops@example.com"),
            std::string::npos)
      << ttyOut;
  const std::string ttyId = serverIdOf(ttyOut);
  ASSERT_FALSE(ttyId.empty()) << ttyOut;
  auto [sqlCode, admins] =
      runTool("sqlite3", {tmp / ("instances/" + ttyId + "/data/user-management.sqlite"),
                          "SELECT email FROM pending_admins ORDER BY email;"});
  EXPECT_EQ(admins, "admin@example.com\nops@example.com\n");

  // Login start through the autostart entry.
  EXPECT_EQ(cli({"service", "install"}).second, "run mode set to login\n");
  EXPECT_EQ(cli({"service", "status"}).second, "run mode: login\n");
  EXPECT_TRUE(fs::exists(tmp / "config/autostart/KessimbarManager.desktop"));

  auto [doctorCode, doctorOut] = cli({"doctor"});
  EXPECT_EQ(doctorCode, 0) << doctorOut;
  EXPECT_NE(doctorOut.find("daemon:        RUNNING on :41250 ("), std::string::npos) << doctorOut;
  for (const auto& id : {plainId, ttyId}) {
    EXPECT_TRUE(std::regex_search(doctorOut, std::regex("\n  " + id + " +:9[0-9]{3} +healthy\n")))
        << doctorOut;
  }
  EXPECT_TRUE(doctorOut.ends_with("\nno problems detected\n")) << doctorOut;

  auto [logsCode, logsOut] = cli({"logs", plainId, "-n", "5"});
  EXPECT_EQ(logsCode, 0) << logsOut;
  EXPECT_NE(logsOut.find("/logs/server.log (last "), std::string::npos) << logsOut;
  EXPECT_NE(logsOut.find("fixture server: listening on https://127.0.0.1:"), std::string::npos);

  // service stop: the daemon goes, the servers stay.
  EXPECT_EQ(cli({"service", "stop"}).second, "manager daemon stopped\n");
  auto status = daemon->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << daemonLog();
  EXPECT_EQ(cli({"service", "stop"}).second, "no manager daemon is running\n");

  // uninstall with the daemon running: it is stopped first, then every server. The new daemon
  // has settled first: both servers adopted, or restarted if its start-up probe missed one
  // (a loaded machine), so no restart is cut short by the uninstall.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto listed = nlohmann::json::parse(apiRequest("GET", "/api/servers").body, nullptr, false);
        if (!listed.is_object() || !listed["servers"].is_array()) return false;
        int running = 0;
        for (const auto& s : listed["servers"]) {
          const std::string id = s.value("serverId", "");
          running += (id == plainId || id == ttyId) && s.value("status", "") == "running";
        }
        return running == 2;
      },
      std::chrono::minutes(3), std::chrono::milliseconds(200)))
      << daemonLog();
  auto [uninstallCode, uninstallOut] = cli({"uninstall", "--yes"});
  EXPECT_EQ(uninstallCode, 0) << uninstallOut;
  EXPECT_NE(uninstallOut.find("uninstall: stopped the running manager daemon\n"), std::string::npos)
      << uninstallOut;
  for (const auto& id : {plainId, ttyId}) {
    EXPECT_NE(uninstallOut.find("uninstall: stopping " + id + " (pid "), std::string::npos)
        << uninstallOut << daemonLog();
    EXPECT_EQ(readText(tmp / ("instances/" + id + "/.no-autostart")), "written by uninstall\n");
  }
  EXPECT_TRUE(uninstallOut.ends_with("uninstall: done\n")) << uninstallOut;
  status = daemon->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(fs::exists(tmp / "config/autostart/KessimbarManager.desktop"));
  EXPECT_EQ(cli({"service", "status"}).second, "run mode: manual\n");

  // A purge from the per-user install folder takes the folder, the data and the
  // key with it.
  const std::string installDir = tmp / "home/.local/share/Kessimbar/manager";
  fs::create_directories(installDir);
  fs::copy_file(KESSIMBAR_MANAGER_BIN, installDir + "/kessimbar-manager");
  auto [purgeCode, purgeOut] =
      runTool(installDir + "/kessimbar-manager", {"uninstall", "--purge", "--yes"});
  EXPECT_EQ(purgeCode, 0) << purgeOut;
  EXPECT_NE(purgeOut.find("  4. remove the install dir " + installDir + "\n"), std::string::npos)
      << purgeOut;
  EXPECT_NE(purgeOut.find("uninstall: removed " + tmp.instancesRoot() + "\n"), std::string::npos)
      << purgeOut;
  EXPECT_TRUE(purgeOut.ends_with("uninstall: removed " + installDir + "\nuninstall: done\n"))
      << purgeOut;
  EXPECT_FALSE(fs::exists(installDir));
  EXPECT_FALSE(fs::exists(tmp.instancesRoot()));
}

}  // namespace
}  // namespace kessimbar::e2e
