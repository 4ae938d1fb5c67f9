/*
 * Runs a daemon in process with two servers that have a public tunnel on record and follows their
 * connectors from the start-up restore through the keepalive to the end of the run. The checks
 * made while the daemon is up sit in waitForStop, so shutdown begins when they are done; those
 * after runDaemon show that the keepalive stopped with it. The environment and the stored records
 * have to be in place before the daemon starts, since it restores the connectors from them.
 */
#include <csignal>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/daemon.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/tunnels.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;

TEST(DaemonTunnelsTest, RestoresRespawnsAndLogsMissingTokens) {
  testing::IsolatedMachine machine;
  testing::TempDir records;
  machine.set("KESSIMBAR_ALLOW_SECOND_MANAGER", std::nullopt);
  machine.set("TOOLBOXES_ROOT", machine / "toolboxes");
  machine.set("KESSIMBAR_SERVER_SOURCE", machine / "server");
  machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
  // The fixture folder comes first, so its cloudflared is found before an installed one.
  machine.set("PATH", std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures/cloudflared:/usr/bin:/bin");
  machine.set("FAKE_CLOUDFLARED_DIR", records.path());
  ASSERT_TRUE(savePublicAccess("srv1", {true, "cloudflare", "a.example.com", "t1", "z", "a"}));
  ASSERT_TRUE(setSecret("srv1", kTunnelTokenSecret, "run-1"));
  // No token is stored for srv2, so its connector cannot be respawned and the keepalive logs that
  // again on later passes.
  ASSERT_TRUE(savePublicAccess("srv2", {true, "cloudflare", "b.example.com", "t2", "z", "a"}));

  auto pidOf = [&]() -> std::optional<pid_t> {
    auto text = common::readFile(machine.instancesRoot() + "/srv1/cloudflared.pid");
    if (!text) return std::nullopt;
    return parseConnectorPid(*text);
  };

  testing::LogCapture logs;
  DaemonOptions o;
  o.exitProcess = false;
  o.api.ports = {0};
  o.api.address = "127.0.0.1";
  o.discovery.ports = {0};
  o.discovery.interfaces = [] {
    return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
  };
  o.probePorts = {};
  o.startLock.clear();
  o.tunnelKeepalivePeriod = 100ms;
  std::optional<pid_t> restored, respawned;
  o.waitForStop = [&] {
    // Restored before the daemon reported itself running.
    EXPECT_TRUE(cloudflaredAlive("srv1"));
    EXPECT_EQ(logs.count("tunnel: restored 2 connector(s)"), 1u);
    restored = pidOf();
    ASSERT_TRUE(restored);
    ASSERT_EQ(::kill(*restored, SIGKILL), 0);
    EXPECT_TRUE(testing::eventually(
        [&] {
          respawned = pidOf();
          return respawned && *respawned != *restored && cloudflaredAlive("srv1");
        },
        30s));
    EXPECT_TRUE(testing::eventually(
        [&] { return logs.count("tunnel: cannot respawn srv2 (no stored token): ") >= 3; }, 30s));
  };
  std::istringstream in;
  std::ostringstream out, err;
  cli::CliIO io{in, out, err};
  EXPECT_EQ(runDaemon(io, o), 0);
  // The keepalive ended with the run: nothing revives a connector any more.
  ASSERT_TRUE(killCloudflared("srv1"));
  const auto passes = logs.count("tunnel: cannot respawn srv2");
  // Four keepalive periods of 100 ms: a loop still running would have logged srv2 again and
  // brought srv1 back.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(logs.count("tunnel: cannot respawn srv2"), passes);
  EXPECT_FALSE(cloudflaredAlive("srv1"));
}

}  // namespace
}  // namespace kessimbar::manager
