// End to end, as a new user would: the daemon runs a launched server; `tunnel set-token` reads
// the provider token from a pipe, `tunnel up` publishes the server (the fake provider API and the
// fake connector stand in for the outside service), the daemon restarts the server and re-points
// the tunnel at its port; after a step of the wall clock a new daemon keeps the one connector
// and `down` and `stop` still end what runs.
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_harness.hpp"
#include "tests/fixtures/fake-tunnel-api/fake_tunnel_api.hpp"
#include "tests/support/launch_server.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

class TunnelCLITest : public RealDaemonTest {};

TEST_F(TunnelCLITest, SetTokenUpStatusDown) {
  testing::TempDir records;
  tmp.set("PATH", std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures/cloudflared:" +
                      std::getenv("PATH"));
  tmp.set("FAKE_CLOUDFLARED_DIR", records.path());
  tmp.set("CLOUDFLARE_API_TOKEN", std::nullopt);
  testing::FakeTunnelAPI api;
  auto apiEnv = api.use();
  ASSERT_NO_FATAL_FAILURE(startDaemon());

  auto launched = testing::launchServer(kApi, "mytools");
  ASSERT_TRUE(launched) << daemonLog();
  const auto& [serverId, port, pid] = *launched;
  serverPid = pid;

  platform::SpawnOptions setToken;
  setToken.program = KESSIMBAR_MANAGER_BIN;
  setToken.args = {"tunnel", "set-token"};
  auto stored = platform::runCombined(setToken, "  provider-token\n");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status.code(), 0) << stored->out;
  EXPECT_EQ(stored->out, "Cloudflare API token stored in the secret store.\n");

  auto [upCode, upOut] = cli({"tunnel", "up", "--server", serverId, "--hostname", "app.example.com"});
  ASSERT_EQ(upCode, 0) << upOut << daemonLog();
  EXPECT_NE(upOut.find("✓ Public access enabled\n  https://app.example.com  → server " + serverId +
                       " (tunnel tun-1)\n"),
            std::string::npos)
      << upOut;
  EXPECT_EQ(upOut.find("restart"), std::string::npos) << upOut;  // the restart succeeded
  for (const auto& r : api.requests()) EXPECT_EQ(r.authorization, "Bearer provider-token");

  // The daemon restarted the server (a new process on the same port) and re-pointed the tunnel.
  Reply listed = apiRequest("GET", "/api/servers");
  auto row = nlohmann::json::parse(listed.body)["servers"][0];
  EXPECT_EQ(row["port"], port);
  EXPECT_NE(row["pid"], serverPid);
  serverPid = row["pid"];
  int puts = 0;
  for (const auto& call : api.calls()) {
    if (call == "PUT /accounts/acct-1/cfd_tunnel/tun-1/configurations") ++puts;
  }
  EXPECT_EQ(puts, 2) << daemonLog();
  EXPECT_NE(daemonLog().find("tunnel: repointed " + serverId + " → :" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(readText(tmp / ("instances/" + serverId + "/server/.env.kessimbar"))
                .find("PUBLIC_BASE_URL=https://app.example.com\n"),
            std::string::npos);

  // The wall clock is stepped an hour forward after the pid files were written (as the first
  // time sync after a boot may do; moving the files' times an hour back is the same to any
  // comparison of the two). The connector and the server still count as running.
  const std::string instance = tmp / ("instances/" + serverId);
  const std::string connectorPid = readText(instance + "/cloudflared.pid");
  const pid_t connector = std::stoi(connectorPid);
  for (const char* file : {"/cloudflared.pid", "/server.pid"}) {
    fs::last_write_time(instance + file, fs::last_write_time(instance + file) - std::chrono::hours(1));
  }
  auto [statusCode, statusOut] = cli({"tunnel", "status"});
  EXPECT_EQ(statusCode, 0);
  EXPECT_EQ(statusOut, serverId + "\tenabled\thttps://app.example.com\tconnector=running\n");

  // A daemon started now restores the tunnel without a second connector and adopts the server.
  const auto connectorsStarted = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(records.path())) {
      n += e.path().extension() != ".tmp";
    }
    return n;
  };
  const int before = connectorsStarted();
  shutDown();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  EXPECT_EQ(readText(instance + "/cloudflared.pid"), connectorPid) << daemonLog();
  EXPECT_EQ(connectorsStarted(), before) << daemonLog();

  // `tunnel down` stops that connector, so the server is no longer public; `stop` ends the
  // server through its pid file.
  auto [downCode, downOut] = cli({"tunnel", "down", "--server", serverId});
  EXPECT_EQ(downCode, 0) << downOut;
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(connector); },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(cli({"tunnel", "status", "--server", serverId}).second,
            serverId + "\tdisabled\thttps://app.example.com\tconnector=stopped\n");
  auto [stopCode, stopOut] = cli({"stop", serverId});
  EXPECT_EQ(stopCode, 0) << stopOut << daemonLog();
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(serverPid); },
                                  std::chrono::seconds(20)))
      << daemonLog();

  shutDown();
}

}  // namespace
}  // namespace kessimbar::e2e
