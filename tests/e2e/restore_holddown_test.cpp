// A stop holds while the daemon's start-up restore brings offline servers back, against the real
// daemon: five servers killed while the daemon was down are restarted at most three at a time,
// and each is stopped as soon as the API answers; the restarts that were still waiting for their
// turn must not start them again.
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ports.hpp"
#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/launch_server.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

class RestoreHoldDownTest : public RealDaemonTest {
 protected:
  // Ends what still runs of the servers: only a process working in a server folder of this
  // test, since an ended pid may name another program by now.
  void TearDown() override {
    for (const auto& s : servers) {
      std::error_code ec;
      const std::string dir = fs::canonical(serverDir(s.serverId), ec).string();
      for (pid_t pid : startsOf(s.serverId)) {
        if (!ec && platform::processCwd(pid) == dir) (void)platform::killProcess(pid);
      }
    }
    RealDaemonTest::TearDown();
  }

  fs::path serverDir(const std::string& id) const {
    return fs::path(tmp.path()) / "instances" / id / "server";
  }

  // Every process the fixture server application started in the instance.
  std::vector<pid_t> startsOf(const std::string& id) const {
    std::vector<pid_t> pids;
    std::istringstream log(readText(serverDir(id) / "fixture-starts.log"));
    for (std::string line; std::getline(log, line);) pids.push_back(std::atoi(line.c_str()));
    return pids;
  }

  std::vector<testing::LaunchedServer> servers;
};

TEST_F(RestoreHoldDownTest, StopsDuringTheStartUpRestoreHold) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  for (int i = 0; i < 5; ++i) {
    auto launched = testing::launchServer(kApi, "mytools");
    ASSERT_TRUE(launched) << daemonLog();
    servers.push_back(*launched);
  }
  shutDown();
  // While the daemon is down the servers die; when they are started again they take a while to
  // answer, so the restore's restarts take their time.
  for (const auto& s : servers) {
    std::ofstream(serverDir(s.serverId) / "fixture-control.json") << R"({"startDelayMs": 3000})";
    ASSERT_TRUE(platform::killProcess(s.pid));
  }
  for (const auto& s : servers) {
    ASSERT_TRUE(testing::eventually([&] { return !platform::portInUse(s.port); },
                                    std::chrono::seconds(20)));
  }

  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::vector<Reply> stops(servers.size());
  {
    std::vector<std::thread> stopping;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      stopping.emplace_back([&, i] {
        stops[i] = apiRequest("POST", "/api/servers/stop",
                              R"({"serverId":")" + servers[i].serverId + R"("})");
      });
    }
    for (auto& t : stopping) t.join();
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(stops[i].status, 200) << stops[i].body << daemonLog();
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return daemonLog().find("restore: auto-restart pass complete") != std::string::npos; },
      std::chrono::minutes(2)))
      << daemonLog();

  // Every server is down, held down and listed stopped.
  const auto listed = nlohmann::json::parse(apiRequest("GET", "/api/servers").body)["servers"];
  for (const auto& s : servers) {
    EXPECT_FALSE(platform::portInUse(s.port)) << s.serverId << " runs again\n" << daemonLog();
    EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "instances" / s.serverId / ".no-autostart"))
        << s.serverId << daemonLog();
    for (const auto& row : listed) {
      if (row["serverId"] == s.serverId) {
        EXPECT_EQ(row["status"], "stopped") << row;
      }
    }
  }
  shutDown();
}

}  // namespace
}  // namespace kessimbar::e2e
