// What the daemon and the commands take a recorded pid for, against the real program: a server
// started while one node came first on PATH is still the daemon's own after a daemon start that
// finds another node first; a tunnel connector that the user running the command cannot look
// at (another user's process) is reported and kept, never taken for a stale pid — unless the
// record of the connector's start shows the pid file is of another boot.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/launch_server.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using ProcessIdentityTest = RealDaemonTest;

// A user id that owns nothing on the machine.
constexpr uid_t kUser = 47212;

TEST_F(ProcessIdentityTest, AServerStaysTheDaemonsWhenAnotherNodeComesFirstOnPath) {
  // Two node installations at two paths (a version manager's and the system's, say).
  const std::string firstNode = testing::installNodeAt(tmp / "node-a");
  testing::installNodeAt(tmp / "node-b");
  const std::string path = std::getenv("PATH");
  tmp.set("PATH", tmp / "node-a" + ":" + path);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto launched = testing::launchServer(kApi, "mytools");
  ASSERT_TRUE(launched) << daemonLog();
  const auto& [serverId, port, pid] = *launched;
  serverPid = pid;
  EXPECT_EQ(platform::processExe(pid), fs::canonical(firstNode).string());
  shutDown();

  // The daemon starts again finding the other node first: it adopts the live server, and a
  // stop ends it.
  tmp.set("PATH", tmp / "node-b" + ":" + path);
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  Reply listed = apiRequest("GET", "/api/servers");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body)["servers"][0]["status"], "running") << listed.body;

  auto [stopCode, stopOut] = cli({"stop", serverId});
  EXPECT_EQ(stopCode, 0) << stopOut << daemonLog();
  EXPECT_EQ(stopOut, "stopped " + serverId + " (port " + std::to_string(port) +
                         ") \u2014 held down until next launch/restart\n")
      << daemonLog();
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(pid); },
                                  std::chrono::seconds(20)))
      << daemonLog();
  EXPECT_EQ(daemonLog().find("PID reused"), std::string::npos) << daemonLog();
  shutDown();
}

// The connector runs as root; `uninstall` and `tunnel down` run as a user who may not read its
// environment, so they cannot tell whether it is the server's connector: both report it, its
// pid file stays, and it keeps running.
TEST_F(ProcessIdentityTest, AConnectorThatCannotBeLookedAtIsReportedNotForgotten) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  if (!platform::lookPath("setpriv")) GTEST_SKIP() << "setpriv is needed";

  // Everything the user touches is its own: the program, its home, the instance folder.
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path user = fs::path(tmp.path()) / "user";
  fs::create_directories(user / "home");
  fs::copy_file(KESSIMBAR_MANAGER_BIN, user / "kessimbar-manager");
  const fs::path instances = fs::path(tmp.path()) / "instances";
  const fs::path instance = instances / "srv";
  fs::create_directories(instance);
  std::ofstream(instance / "public-access.json")
      << R"({"enabled": true, "provider": "cloudflare", "hostname": "app.example.com", )"
      << R"("tunnelId": "tun-1", "zoneId": "z", "accountId": "a"})";
  for (const fs::path& p : {user, user / "home", user / "kessimbar-manager", instance,
                            instance / "public-access.json"}) {
    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
  }
  ::chmod(instances.c_str(), 0755);

  platform::SpawnOptions c;
  c.program = testing::fixturePath("cloudflared/cloudflared");
  c.args = {"tunnel", "--no-autoupdate", "run"};
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TUNNEL_TOKEN=run-srv"};
  auto connector = platform::spawn(c);
  ASSERT_TRUE(connector) << connector.error().message();
  ASSERT_TRUE(testing::eventually(
      [&] {
        return readText("/proc/" + std::to_string(connector->pid()) + "/cmdline")
                   .find("--no-autoupdate") != std::string::npos;
      },
      std::chrono::seconds(10)));
  const std::string pidFile = instance / "cloudflared.pid";
  std::ofstream(pidFile) << connector->pid() << "\n";
  ASSERT_EQ(::chown(pidFile.c_str(), kUser, kUser), 0);

  const auto asUser = [&](std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = "setpriv";
    o.args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
              "--clear-groups", "--", (user / "kessimbar-manager").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    const std::string home = (user / "home").string();
    o.env = std::vector<std::string>{
        "HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
        "KESSIMBAR_INSTANCES_ROOT=" + instances.string(),
        "KESSIMBAR_RUNTIME_DIR=" + home + "/no-runtime"};
    o.workDir = home;
    auto r = platform::runCapture(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : platform::RunOutput{};
  };
  const std::string report = "kill cloudflared (pid " + std::to_string(connector->pid()) +
                             "): cannot tell whether it is the connector of srv: /proc/" +
                             std::to_string(connector->pid()) + "/";

  auto uninstalled = asUser({"uninstall", "--yes"});
  EXPECT_EQ(uninstalled.status.code(), 0) << uninstalled.out << uninstalled.err;
  EXPECT_TRUE(uninstalled.err.starts_with("uninstall: tunnel connector of srv: " + report))
      << uninstalled.err;
  EXPECT_TRUE(fs::exists(pidFile));
  EXPECT_TRUE(platform::processAlive(connector->pid()));

  auto down = asUser({"tunnel", "down", "--server", "srv"});
  EXPECT_EQ(down.status.code(), 1) << down.out << down.err;
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("tunnel down: " + report)) << down.err;
  EXPECT_TRUE(fs::exists(pidFile));
  EXPECT_TRUE(platform::processAlive(connector->pid()));

  // The pid file as a reboot leaves it: recorded in another boot, it names a pid that another
  // user's process holds now. The record settles it before that process is looked at: the file
  // is stale, `tunnel down` succeeds and removes it, and the process is left alone.
  const std::string recordFile = instance / "cloudflared.pid.json";
  std::ofstream(recordFile) << R"({"bootId": "00000000-0000-0000-0000-000000000000", "pid": )"
                            << connector->pid() << R"(, "startTicks": 1})";
  ASSERT_EQ(::chown(recordFile.c_str(), kUser, kUser), 0);
  auto released = asUser({"tunnel", "down", "--server", "srv"});
  EXPECT_EQ(released.status.code(), 0) << released.out << released.err;
  EXPECT_EQ(released.out,
            "tunnel down: stopped connector for srv (Cloudflare tunnel + DNS left in place for "
            "re-up)\n");
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_FALSE(fs::exists(recordFile));
  EXPECT_TRUE(platform::processAlive(connector->pid()));
}

}  // namespace
}  // namespace kessimbar::e2e
