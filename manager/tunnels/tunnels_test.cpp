#include "manager/tunnels/tunnels.hpp"

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/process.hpp"
#include "tests/fixtures/fake-tunnel-api/fake_tunnel_api.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;
using testing::fileMode;
using Failure = testing::FakeTunnelAPI::Failure;

const std::string kFixtureDir = std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures/cloudflared";

// What the fake connector recorded about itself: its lines by their "key: " prefix.
std::map<std::string, std::string> connectorRecord(const std::string& dir, pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in(dir + "/" + std::to_string(pid));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
    machine.set("CLOUDFLARE_API_TOKEN", "api-tok");
    machine.set("PATH", kFixtureDir + ":/usr/bin:/bin");
    machine.set("FAKE_CLOUDFLARED_DIR", records.path());
    addServer("srv1", 9001);
  }
  void TearDown() override {
    for (const auto& id : {"srv1", "srv2"}) (void)killCloudflared(id);
  }

  void addServer(const std::string& id, int port) {
    std::filesystem::create_directories(root() + "/" + id + "/server");
    std::ofstream(root() + "/" + id + "/server/config.json")
        << "{\"port\": " << port << "}";
  }
  std::string root() const { return machine.instancesRoot(); }
  std::optional<pid_t> pidOf(const std::string& id) {
    auto text = common::readFile(root() + "/" + id + "/cloudflared.pid");
    if (!text) return std::nullopt;
    return parseConnectorPid(*text);
  }
  std::map<std::string, std::string> recordOf(pid_t pid) {
    EXPECT_TRUE(testing::eventually(
        [&] { return common::exists(records / std::to_string(pid)); }, 20s));
    return connectorRecord(records.path(), pid);
  }

  testing::IsolatedMachine machine;
  testing::TempDir records;
  testing::FakeTunnelAPI api;
  std::vector<std::unique_ptr<testing::ScopedEnv>> apiEnv = api.use();
};

TEST_F(TunnelsTest, UpSetsUpRunsTheConnectorAndRecords) {
  std::ofstream(root() + "/srv1/server/.env.kessimbar")
      << "# comment\nA=1\n\nPUBLIC_BASE_URL=old\n  PUBLIC_BASE_URL=older\nB=2";
  testing::LogCapture logs;
  auto record = TunnelUp("srv1", "app.example.com", "example.com");
  ASSERT_TRUE(record) << record.error().message();

  EXPECT_EQ(api.calls(), (std::vector<std::string>{
                             "GET /accounts",
                             "GET /zones?name=example.com",
                             "GET /accounts/acct-1/cfd_tunnel?name=kessimbar-srv1&is_deleted=false",
                             "POST /accounts/acct-1/cfd_tunnel",
                             "PUT /accounts/acct-1/cfd_tunnel/tun-1/configurations",
                             "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.com",
                             "POST /zones/zone-1/dns_records",
                         }));
  const PublicAccess want{true, "cloudflare", "app.example.com", "tun-1", "zone-1", "acct-1"};
  EXPECT_EQ(*record, want);
  const std::string recordPath = root() + "/srv1/public-access.json";
  EXPECT_EQ(common::readFile(recordPath).value(), encodePublicAccess(want));
  EXPECT_EQ(fileMode(recordPath), 0600);

  auto pid = pidOf("srv1");
  ASSERT_TRUE(pid);
  EXPECT_EQ(common::readFile(root() + "/srv1/cloudflared.pid").value(),
            std::to_string(*pid) + "\n");
  EXPECT_TRUE(cloudflaredAlive("srv1"));
  auto seen = recordOf(*pid);
  EXPECT_EQ(seen["args"], "tunnel --no-autoupdate run");
  EXPECT_EQ(seen["token"], "run-token-kessimbar-srv1");
  EXPECT_EQ(seen["api-token"], "unset");
  EXPECT_EQ(getSecret("srv1", kTunnelTokenSecret).value(), "run-token-kessimbar-srv1");
  EXPECT_TRUE(logs.waitFor("tunnel: spawned cloudflared for srv1 (pid " + std::to_string(*pid)));
  // The connector's output goes to its log.
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto log = common::readFile(root() + "/srv1/logs/cloudflared.log");
        return log && log->find("fake cloudflared") != std::string::npos;
      },
      20s));

  const std::string envPath = root() + "/srv1/server/.env.kessimbar";
  EXPECT_EQ(common::readFile(envPath).value(),
            "# comment\nA=1\nB=2\nPUBLIC_BASE_URL=https://app.example.com\n");
  EXPECT_EQ(fileMode(envPath), 0600);
}

TEST_F(TunnelsTest, SecondUpLeavesOneConnectorAndDownStopsIt) {
  ASSERT_TRUE(TunnelUp("srv1", "app.example.com", "example.com"));
  const pid_t first = *pidOf("srv1");
  ASSERT_TRUE(TunnelUp("srv1", "app.example.com", "example.com"));
  const pid_t second = *pidOf("srv1");
  EXPECT_NE(first, second);
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(first); }, 20s));
  EXPECT_TRUE(platform::processAlive(second));
  // The second set-up reused the tunnel and updated the DNS record in place.
  EXPECT_EQ(api.calls().back(), "PUT /zones/zone-1/dns_records/rec-1");

  // A tunnel whose run token changed at the provider: the connector of the old token still goes.
  api.tunnels["kessimbar-srv1"].token = "run-token-2";
  ASSERT_TRUE(TunnelUp("srv1", "app.example.com", "example.com"));
  const pid_t third = *pidOf("srv1");
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(second); }, 20s));
  EXPECT_EQ(recordOf(third)["token"], "run-token-2");
  EXPECT_TRUE(cloudflaredAlive("srv1"));

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(TunnelDown("srv1"));
    auto record = loadPublicAccess("srv1");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->Enabled);
    EXPECT_EQ(record->TunnelID, "tun-1");
    EXPECT_FALSE(common::lexists(root() + "/srv1/cloudflared.pid"));
  }
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(third); }, 20s));

  // A server that never had public access: nothing to do, nothing written (no lock file either).
  addServer("srv2", 9002);
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root() + "/srv2")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries();
  ASSERT_TRUE(TunnelDown("srv2"));
  EXPECT_EQ(entries(), before);
  EXPECT_TRUE(TunnelDown("never"));
  EXPECT_FALSE(common::lexists(root() + "/never"));
}

TEST_F(TunnelsTest, FailuresChangeNothingLocally) {
  // No connector installed: nothing is asked of the provider.
  {
    testing::ScopedEnv path("PATH", "/nonexistent");
    auto r = TunnelUp("srv1", "app.example.com", "example.com");
    EXPECT_EQ(r.error().message(),
              "cloudflared is not installed — install it (see "
              "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/"
              "downloads/), then re-run");
    EXPECT_TRUE(api.calls().empty());
  }
  // No port.
  EXPECT_EQ(TunnelUp("nosuch", "app.example.com", "example.com").error().message().substr(0, 37),
            "could not read server port for nosuch");
  // A failure after the provider steps began: no record, no connector, no token.
  api.failOn("POST", "/zones/zone-1/dns_records", Failure::SuccessFalse, R"([{"code":1}])");
  EXPECT_EQ(TunnelUp("srv1", "app.example.com", "example.com").error().message(),
            "route DNS: cloudflare POST /zones/zone-1/dns_records failed (HTTP 200): {\"code\":1}");
  EXPECT_FALSE(common::lexists(root() + "/srv1/public-access.json"));
  EXPECT_FALSE(common::lexists(root() + "/srv1/cloudflared.pid"));
  EXPECT_FALSE(getSecret("srv1", kTunnelTokenSecret).has_value());
  api.clearFailures();
  // An empty run token.
  api.tunnels["kessimbar-srv1"] = {"tun-9", ""};
  EXPECT_EQ(TunnelUp("srv1", "app.example.com", "example.com").error().message(),
            "cloudflare returned an empty tunnel id or token");
  EXPECT_FALSE(common::lexists(root() + "/srv1/public-access.json"));
  // A connector that cannot start.
  testing::ScopedEnv badDir("FAKE_CLOUDFLARED_DIR", std::nullopt);
  testing::ScopedEnv path("PATH", machine.path());
  ASSERT_TRUE(common::writeFileMode(machine / "cloudflared", "not a program", 0755));
  api.tunnels["kessimbar-srv1"] = {"tun-9", "tok"};
  auto r = TunnelUp("srv1", "app.example.com", "example.com");
  EXPECT_TRUE(r.error().message().starts_with("spawn cloudflared: fork/exec ")) << r.error().message();
  EXPECT_FALSE(common::lexists(root() + "/srv1/public-access.json"));
}

TEST_F(TunnelsTest, KeepaliveRestoresRespawnsAndLogsMissingTokens) {
  ASSERT_TRUE(TunnelUp("srv1", "app.example.com", "example.com"));
  const pid_t first = *pidOf("srv1");
  // A record without a stored token.
  addServer("srv2", 9002);
  ASSERT_TRUE(savePublicAccess("srv2", {true, "cloudflare", "b.example.com", "t", "z", "a"}));

  testing::LogCapture logs;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return !cloudflaredAlive("srv1"); }, 20s));
  restoreTunnels();
  const pid_t second = *pidOf("srv1");
  EXPECT_NE(second, first);
  EXPECT_TRUE(cloudflaredAlive("srv1"));
  EXPECT_EQ(logs.count("tunnel: cannot respawn srv2 (no stored token): "), 1u);
  EXPECT_EQ(logs.count("tunnel: restored 2 connector(s)"), 1u);

  TunnelKeepalive keepalive(50ms);
  keepalive.start();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(testing::eventually(
      [&] { return pidOf("srv1") != second && cloudflaredAlive("srv1"); }, 20s));
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.count("tunnel: cannot respawn srv2 (no stored token): ") >= 3; }, 20s));
  // A stopped record is not revived.
  ASSERT_TRUE(TunnelDown("srv1"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(cloudflaredAlive("srv1"));
  keepalive.stop();
}

TEST_F(TunnelsTest, RepointOnlyEnabledCloudflareRecords) {
  testing::LogCapture logs;
  repointTunnel("srv1", 9005);  // no record
  ASSERT_TRUE(savePublicAccess("srv1", {false, "cloudflare", "app.example.com", "tun-1", "z", "acct-1"}));
  repointTunnel("srv1", 9005);
  ASSERT_TRUE(savePublicAccess("srv1", {true, "", "app.example.com", "tun-1", "z", "acct-1"}));
  repointTunnel("srv1", 9005);
  EXPECT_TRUE(api.calls().empty());
  EXPECT_TRUE(logs.lines().empty());

  ASSERT_TRUE(savePublicAccess("srv1", {true, "cloudflare", "app.example.com", "tun-1", "z", "acct-1"}));
  repointTunnel("srv1", 9005);
  EXPECT_EQ(api.calls(),
            (std::vector<std::string>{"PUT /accounts/acct-1/cfd_tunnel/tun-1/configurations"}));
  EXPECT_NE(api.requests()[0].body.find("\"service\":\"https://localhost:9005\""), std::string::npos);
  EXPECT_EQ(logs.count("tunnel: repointed srv1 → :9005"), 1u);

  testing::ScopedEnv noToken("CLOUDFLARE_API_TOKEN", std::nullopt);
  repointTunnel("srv1", 9006);
  EXPECT_EQ(logs.count("tunnel: repoint srv1 skipped: no Cloudflare API token"), 1u);
}

TEST(TunnelTextTest, DeriveZoneAndPublicURLValues) {
  EXPECT_EQ(deriveZone("example.com"), "example.com");
  EXPECT_EQ(deriveZone("app.example.com"), "example.com");
  EXPECT_EQ(deriveZone("a.b.example.com"), "b.example.com");
  EXPECT_EQ(deriveZone("localhost"), "localhost");

  testing::IsolatedMachine machine;
  EXPECT_EQ(setServerPublicURL("s", "https://a\nEVIL=1").error().message(),
            "invalid PUBLIC_BASE_URL value");
  ASSERT_TRUE(setServerPublicURL("s", "https://a.example.com"));
  EXPECT_EQ(common::readFile(machine.instancesRoot() + "/s/server/.env.kessimbar").value(),
            "PUBLIC_BASE_URL=https://a.example.com\n");
}

}  // namespace
}  // namespace kessimbar::manager
