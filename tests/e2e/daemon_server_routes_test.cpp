// Starts the real manager daemon on a temporary root inside a network namespace of its own,
// launches the fixture server application through the API, lists it, restarts and stops it
// with the command line and shuts the daemon down.
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/launch_server.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using DaemonServerRoutesTest = RealDaemonTest;

TEST_F(DaemonServerRoutesTest, LaunchListRestartStopAndShutdown) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  auto launched = testing::launchServer(kApi, "mytools");
  ASSERT_TRUE(launched) << daemonLog();
  const auto& [serverId, port, pid] = *launched;
  serverPid = pid;
  EXPECT_GE(port, 9000);
  EXPECT_LE(port, 9100);
  EXPECT_TRUE(platform::processAlive(serverPid));

  Reply listed = apiRequest("GET", "/api/servers");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto servers = nlohmann::json::parse(listed.body)["servers"];
  ASSERT_EQ(servers.size(), 1u) << listed.body;
  EXPECT_EQ(servers[0]["serverId"], serverId);
  EXPECT_EQ(servers[0]["status"], "running");
  EXPECT_EQ(servers[0]["port"], port);
  EXPECT_EQ(servers[0]["pid"], serverPid);
  EXPECT_EQ(servers[0]["toolboxId"].is_string(), true) << listed.body;

  // The command line reaches the same daemon: restart keeps the port and starts a new process;
  // stop ends it and holds it down; a second restart brings it back.
  auto [restartCode, restartOut] = cli({"restart", serverId});
  ASSERT_EQ(restartCode, 0) << restartOut << daemonLog();
  const std::string restartPrefix = "restarted " + serverId + " on port " + std::to_string(port) +
                                    " (pid " + std::to_string(serverPid) + " \u2192 ";
  ASSERT_TRUE(restartOut.starts_with(restartPrefix)) << restartOut;
  const pid_t restartedPid = std::atoi(restartOut.substr(restartPrefix.size()).c_str());
  EXPECT_FALSE(platform::processAlive(serverPid));
  EXPECT_TRUE(platform::processAlive(restartedPid));
  serverPid = restartedPid;

  auto [stopCode, stopOut] = cli({"stop", std::to_string(port)});
  ASSERT_EQ(stopCode, 0) << stopOut << daemonLog();
  EXPECT_EQ(stopOut, "stopped " + serverId + " (port " + std::to_string(port) +
                         ") \u2014 held down until next launch/restart\n");
  EXPECT_FALSE(platform::processAlive(serverPid));
  EXPECT_TRUE(fs::exists(tmp / ("instances/" + serverId + "/.no-autostart")));
  listed = apiRequest("GET", "/api/servers");
  EXPECT_EQ(nlohmann::json::parse(listed.body)["servers"][0]["status"], "stopped") << listed.body;

  std::tie(restartCode, restartOut) = cli({"restart", serverId});
  ASSERT_EQ(restartCode, 0) << restartOut << daemonLog();
  EXPECT_FALSE(fs::exists(tmp / ("instances/" + serverId + "/.no-autostart")));
  listed = apiRequest("GET", "/api/servers");
  servers = nlohmann::json::parse(listed.body)["servers"];
  EXPECT_EQ(servers[0]["status"], "running") << listed.body;
  serverPid = servers[0]["pid"];

  Reply stopping = apiRequest("POST", "/api/shutdown");
  EXPECT_EQ(stopping.status, 200);
  EXPECT_EQ(stopping.body, "{\"ok\":true,\"stopping\":true}\n");
  auto status = daemon->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << daemonLog();
  EXPECT_NE(daemonLog().find("shutdown requested via API"), std::string::npos);
  // The server's autoclose is "never": it outlives the daemon.
  EXPECT_TRUE(platform::processAlive(serverPid));
}

// The instances root also holds the manager's own folders; no server route may write into
// them or delete them, even when asked by their exact names.
TEST_F(DaemonServerRoutesTest, ManagerFoldersOfTheRootAreNoInstances) {
  const fs::path root = tmp / "instances";
  fs::create_directories(root / "_archives/tools.git");
  fs::create_directories(root / "toolbox-library/seed1");
  fs::create_directories(root / "_manager");
  std::ofstream(root / "_archives/tools.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root / "toolbox-library/seed1/toolbox.json") << "{}";
  std::ofstream(root / "_manager/secret") << "s";
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  for (const std::string id : {"_archives", "toolbox-library", "_manager"}) {
    const std::string missing = "no instance for " + id + " at " + (root / id).string();
    Reply r = apiRequest("POST", "/api/servers/uninstall",
                         R"({"serverId":")" + id + R"(","confirm":")" + id + R"("})");
    EXPECT_EQ(r.status, 500) << id << " " << r.body;
    EXPECT_NE(r.body.find(missing), std::string::npos) << r.body;
    r = apiRequest("POST", "/api/servers/stop", R"({"serverId":")" + id + R"("})");
    EXPECT_EQ(r.status, 500) << id << " " << r.body;
    EXPECT_NE(r.body.find(missing), std::string::npos) << r.body;
    r = apiRequest(
        "POST", "/api/servers/lifecycle",
        R"({"serverId":")" + id + R"(","autostart":"manual","autoclose":"daemon-stop"})");
    EXPECT_EQ(r.status, 404) << id << " " << r.body;
    for (const char* marker : {".no-autostart", ".stop-with-manager"}) {
      EXPECT_FALSE(fs::exists(root / id / marker)) << id << " " << marker;
    }
  }
  EXPECT_EQ(readText(root / "_archives/tools.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(readText(root / "toolbox-library/seed1/toolbox.json"), "{}");
  EXPECT_EQ(readText(root / "_manager/secret"), "s");
  shutDown();
}

// A restart whose health wait fails (the new server answers without an id, which the keepalive
// still counts as alive) leaves its new server running, named only by server.pid
// (the registry row still names the ended process). A later stop ends that server, so the
// next restart finds its port free.
TEST_F(DaemonServerRoutesTest, StopEndsTheServerOfAFailedRestart) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  auto launched = testing::launchServer(kApi, "mytools");
  ASSERT_TRUE(launched) << daemonLog();
  const std::string& serverId = launched->serverId;
  const fs::path instance = fs::path(tmp / "instances") / serverId;
  serverPid = launched->pid;

  std::ofstream(instance / "server/fixture-control.json") << R"({"health":"null"})";
  Reply restarted =
      apiRequest("POST", "/api/servers/restart", R"({"serverId":")" + serverId + R"("})");
  ASSERT_EQ(restarted.status, 500) << restarted.body;
  EXPECT_NE(restarted.body.find("/health after restart"), std::string::npos) << restarted.body;
  EXPECT_FALSE(platform::processAlive(serverPid));
  serverPid = std::atoi(readText(instance / "server.pid").c_str());
  ASSERT_GT(serverPid, 0);
  EXPECT_TRUE(platform::processAlive(serverPid));
  fs::remove(instance / "server/fixture-control.json");

  Reply stopped = apiRequest("POST", "/api/servers/stop", R"({"serverId":")" + serverId + R"("})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(nlohmann::json::parse(stopped.body)["stopped"].get<bool>()) << stopped.body;
  EXPECT_FALSE(platform::processAlive(serverPid));
  EXPECT_FALSE(fs::exists(instance / "server.pid"));

  restarted = apiRequest("POST", "/api/servers/restart", R"({"serverId":")" + serverId + R"("})");
  ASSERT_EQ(restarted.status, 200) << restarted.body << daemonLog();
  serverPid = nlohmann::json::parse(restarted.body)["newPid"];
  EXPECT_TRUE(platform::processAlive(serverPid));
  shutDown();
}

}  // namespace
}  // namespace kessimbar::e2e
