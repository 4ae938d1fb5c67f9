// Starts the real manager daemon on a temporary root inside a network namespace of its own,
// launches the fixture server application through the API, lists it, restarts and stops it
// with the command line and shuts the daemon down.
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_harness.hpp"

namespace kessimbar::e2e {
namespace {

using DaemonServerRoutesTest = RealDaemonTest;

TEST_F(DaemonServerRoutesTest, LaunchListRestartStopAndShutdown) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  Reply launched = apiRequest("POST", "/api/servers/launch", R"({"toolboxId":"mytools"})");
  ASSERT_EQ(launched.status, 200) << launched.body << "\n" << daemonLog();
  auto result = nlohmann::json::parse(launched.body);
  const std::string serverId = result["serverId"];
  const int port = result["port"];
  serverPid = result["pid"];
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
  const std::string restartPrefix =
      "restarted " + serverId + " on port " + std::to_string(port) + " (pid " +
      std::to_string(serverPid) + " \u2192 ";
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

}  // namespace
}  // namespace kessimbar::e2e
