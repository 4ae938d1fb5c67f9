// Stop and destroy on instance folders built by hand, with stand-in processes: the hold-down
// marker, the answers of repeated and unknown stops, the pid checks that guard the kill, the
// private stop, and the refusals of destroy.
#include "manager/core/stop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/registry.hpp"
#include "manager/core/restart.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/vault.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
namespace json = common::json;

std::string readText(const std::string& path) {
  auto t = common::readFile(path);
  return t ? *t : std::string("<unreadable: ") + t.error().message() + ">";
}

using testing::freeTcpPort;

// Registry times follow `offsetMs` from the wall clock: rows recorded before the wall clock was
// stepped by -offsetMs.
RegistryOptions registryWithOffset(std::int64_t offsetMs) {
  RegistryOptions o;
  o.sweepPeriod = std::chrono::milliseconds(0);
  o.clock = [offsetMs] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offsetMs;
  };
  return o;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instancesRoot = tmp / "instances";
    fs::create_directories(instancesRoot);
  }

  std::string makeInstance(const std::string& id, const std::string& config = R"({"port": 9000})") {
    const std::string dir = instancesRoot + "/" + id;
    fs::create_directories(dir + "/server");
    testing::writeText(dir + "/server/config.json", config);
    return dir;
  }

  TempDir tmp;
  ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp / "instances"};
  ScopedEnv runtime{"KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime"};
  std::string instancesRoot;
  vault::PrivateVaults vaults;
};

// A stop ends the instance's own server, removes the pid file, writes the exact marker and
// marks the row stopped; a second stop finds no process but keeps the port in its answer.
TEST_F(StopTest, StopsHoldsDownAndAnswersTwice) {
  if (!platform::resolveBinary("node")) GTEST_SKIP() << "node is needed";
  const std::string dir = makeInstance("srv");
  ServerRegistry reg(registryWithOffset(0));
  const int port = freeTcpPort();
  platform::Child node = testing::startIdleNode(dir + "/server");
  reg.adoptInternal("srv", port, std::string("Tools"), node.pid(), false);
  ASSERT_TRUE(writePidFile(dir, node.pid()));

  LogCapture logs;
  auto r = StopServer("srv", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (StopResult{"srv", port, true}));
  EXPECT_FALSE(platform::processAlive(node.pid()));
  EXPECT_FALSE(fs::exists(dir + "/server.pid"));
  const std::string marker = readText(dir + "/.no-autostart");
  EXPECT_EQ(marker.size(), 80u);
  EXPECT_EQ(marker,
            "written by stop — remove (or launch/restart the server) to allow auto-restart\n");
  EXPECT_EQ(testing::fileMode(dir + "/.no-autostart"), 0644u);
  auto row = reg.GetServer("srv");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, kStatusStopped);
  EXPECT_FALSE(row->PID);
  EXPECT_THAT(logs.text(), HasSubstr(fmt::format("stop: killing pid={} for srv", node.pid())));

  testing::writeText(dir + "/.no-autostart", "old");
  r = StopServer("srv", reg, vaults);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (StopResult{"srv", port, false}));
  EXPECT_EQ(readText(dir + "/.no-autostart"), marker);
  EXPECT_EQ(json::compact(toJSON(*r)),
            fmt::format(R"({{"serverId":"srv","port":{},"stopped":false}})", port));
}

// Only a pid that is this instance's node, started no later than shortly after it was
// recorded, is ended.
TEST_F(StopTest, UntrustedPidsAreNotKilled) {
  if (!platform::resolveBinary("node")) GTEST_SKIP() << "node is needed";
  const std::string dir = makeInstance("srv");
  fs::create_directories(tmp / "elsewhere");
  struct Case {
    std::string name;
    std::function<platform::Child()> start;
    std::int64_t registryOffsetMs;
  };
  const std::vector<Case> cases = {
      {"not node",
       [] {
         platform::SpawnOptions o;
         o.program = "sleep";
         o.args = {"120"};
         return std::move(*platform::spawn(o));
       },
       0},
      {"node of another folder", [&] { return testing::startIdleNode(tmp / "elsewhere"); }, 0},
  };
  for (const Case& c : cases) {
    ServerRegistry reg(registryWithOffset(c.registryOffsetMs));
    platform::Child proc = c.start();
    reg.adoptInternal("srv", freeTcpPort(), std::nullopt, proc.pid(), false);
    auto r = StopServer("srv", reg, vaults);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(r->Stopped) << c.name;
    EXPECT_TRUE(platform::processAlive(proc.pid())) << c.name;
    EXPECT_EQ(reg.GetServer("srv")->Status, kStatusStopped) << c.name;
  }

  // What the wall clock did since the pid was recorded does not count: a row confirmed while
  // the clock was an hour off either way, and a pid file whose time is an hour off, still name
  // the server, which is ended.
  for (std::int64_t offsetMs : {-3'600'000, 3'600'000}) {
    ServerRegistry reg(registryWithOffset(offsetMs));
    platform::Child node = testing::startIdleNode(dir + "/server");
    reg.adoptInternal("srv", freeTcpPort(), std::nullopt, node.pid(), false);
    auto r = StopServer("srv", reg, vaults);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Stopped) << offsetMs;
    EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(node.pid()); },
                                    std::chrono::seconds(20)))
        << offsetMs;
  }
  ServerRegistry reg(registryWithOffset(0));
  platform::Child node = testing::startIdleNode(dir + "/server");
  ASSERT_TRUE(writePidFile(dir, node.pid()));
  fs::last_write_time(dir + "/server.pid", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto r = StopServer("srv", reg, vaults);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Stopped);
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(node.pid()); },
                                  std::chrono::seconds(20)));
}

// After a restart whose health wait failed, the row still names the ended process while
// server.pid names the new server: the stop ends that one. A pid file whose server outlives the
// stop (here: one the row does not lead to) is kept.
TEST_F(StopTest, FallsBackToThePidFileWhenTheRowPidIsGone) {
  if (!platform::resolveBinary("node")) GTEST_SKIP() << "node is needed";
  const std::string dir = makeInstance("srv");
  platform::SpawnOptions o;
  o.program = "true";
  platform::Child gone = std::move(*platform::spawn(o));
  ASSERT_TRUE(gone.wait());
  ServerRegistry reg(registryWithOffset(0));
  const int port = freeTcpPort();
  reg.adoptInternal("srv", port, std::nullopt, gone.pid(), false);
  platform::Child node = testing::startIdleNode(dir + "/server");
  ASSERT_TRUE(writePidFile(dir, node.pid()));

  auto r = StopServer("srv", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (StopResult{"srv", port, true}));
  EXPECT_FALSE(platform::processAlive(node.pid()));
  EXPECT_FALSE(fs::exists(dir + "/server.pid"));

  platform::Child first = testing::startIdleNode(dir + "/server");
  platform::Child second = testing::startIdleNode(dir + "/server");
  reg.adoptInternal("srv", port, std::nullopt, first.pid(), false);
  ASSERT_TRUE(writePidFile(dir, second.pid()));
  r = StopServer("srv", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Stopped);
  EXPECT_FALSE(platform::processAlive(first.pid()));
  EXPECT_TRUE(platform::processAlive(second.pid()));
  EXPECT_EQ(readPidFile(dir), second.pid());
}

// A recorded pid whose process cannot be looked at (another user's, hidden by hidepid) is not
// ended, and the stop claims nothing: it fails before the marker, the row and the pid file
// change.
TEST_F(StopTest, AProcessThatCannotBeJudgedFailsTheStopAndChangesNothing) {
  if (!platform::resolveBinary("node")) GTEST_SKIP() << "node is needed";
  const std::string dir = makeInstance("srv");
  platform::Child node = testing::startIdleNode(dir + "/server");
  ASSERT_TRUE(writePidFile(dir, node.pid()));
  StopOptions o;
  o.Processes.startTicks = [](pid_t pid) -> common::Result<std::uint64_t> {
    return common::fail(common::Error::fromErrno(fmt::format("/proc/{}/stat", pid), EACCES));
  };
  for (bool inRow : {true, false}) {
    ServerRegistry reg(registryWithOffset(0));
    reg.adoptInternal("srv", freeTcpPort(), std::nullopt,
                      inRow ? std::optional<int>(node.pid()) : std::nullopt, false);
    auto r = StopServer("srv", reg, vaults, o);
    ASSERT_FALSE(r) << inRow;
    EXPECT_EQ(r.error().message(),
              fmt::format("cannot tell whether pid {0} is the server of srv (pid {0} cannot be "
                          "looked at: /proc/{0}/stat: permission denied) — not ending it",
                          node.pid()));
    EXPECT_TRUE(platform::processAlive(node.pid()));
    EXPECT_EQ(readPidFile(dir), node.pid());
    EXPECT_TRUE(fs::exists(dir + "/server.pid.json"));
    EXPECT_FALSE(fs::exists(dir + "/.no-autostart"));
    EXPECT_EQ(reg.GetServer("srv")->Status, kStatusRunning);
  }
}

// A stop waits for a restart of the server in progress only so long: then it fails with the
// restart-in-progress error and changes nothing; so does a destroy. Once the restart is over
// the stop goes through.
TEST_F(StopTest, AStopWaitsForARestartInProgressABoundedTime) {
  const std::string dir = makeInstance("srv");
  ServerRegistry reg(registryWithOffset(0));
  reg.adoptInternal("srv", freeTcpPort(), std::nullopt, std::nullopt, false);
  StopOptions o;
  o.RestartWait = std::chrono::milliseconds(200);
  {
    // A restart holds the server's lock on another thread until this block ends.
    std::promise<void> held, done;
    std::thread restart([&] {
      auto restarting = serverRestartLock("srv");
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    struct Release {
      std::promise<void>& done;
      std::thread& restart;
      ~Release() {
        done.set_value();
        restart.join();
      }
    } release{done, restart};
    LogCapture logs;
    auto r = StopServer("srv", reg, vaults, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "restart in progress for srv (still running after 200ms) — stop it again once the "
              "restart has ended");
    EXPECT_THAT(logs.text(), HasSubstr("stop: waiting for the restart of srv in progress"));
    auto d = DestroyServer("srv", reg, vaults, o);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "stop before destroy: " + r.error().message());
    EXPECT_FALSE(fs::exists(dir + "/.no-autostart"));
    EXPECT_TRUE(fs::exists(dir + "/server"));
    EXPECT_EQ(reg.GetServer("srv")->Status, kStatusRunning);
  }
  auto r = StopServer("srv", reg, vaults, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(dir + "/.no-autostart"));
  EXPECT_EQ(reg.GetServer("srv")->Status, kStatusStopped);
}

// An instance the registry does not know, with a stale pid file: nothing ended, no port
// waited for, the marker still written.
TEST_F(StopTest, UnknownInstanceStillGetsTheMarker) {
  const std::string dir = makeInstance("srv");
  testing::writeText(dir + "/server.pid", "999999999");
  ServerRegistry reg(registryWithOffset(0));
  auto r = StopServer("srv", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::compact(toJSON(*r)), R"({"serverId":"srv","stopped":false})");
  EXPECT_TRUE(fs::exists(dir + "/.no-autostart"));
  EXPECT_FALSE(fs::exists(dir + "/server.pid"));
  EXPECT_FALSE(reg.GetServer("srv"));
}

TEST_F(StopTest, ErrorsLeaveTheRowAlone) {
  const std::string dir = makeInstance("srv");
  ServerRegistry reg(registryWithOffset(0));
  reg.adoptInternal("srv", freeTcpPort(), std::nullopt, std::nullopt, false);

  fs::create_directories(dir + "/.no-autostart");
  auto r = StopServer("srv", reg, vaults);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("write " + dir + "/.no-autostart: "));
  EXPECT_EQ(reg.GetServer("srv")->Status, kStatusRunning);

  r = StopServer("nothere", reg, vaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no instance for nothere at " + instancesRoot + "/nothere");
  for (const char* bad : {"", ".", "..", "srv/server", "\x01"}) {
    r = StopServer(bad, reg, vaults);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid server id");
    auto d = DestroyServer(bad, reg, vaults);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message(), "invalid server id");
  }
  EXPECT_TRUE(fs::exists(dir + "/server/config.json"));
}

// A private server's stop tries to detach the disk image holding its toolbox (which fails on
// this system, logged) and removes the row.
TEST_F(StopTest, PrivateStopReleasesTheRow) {
  const std::string vaultDir = tmp / "vaults/v1";
  vault::Key key{};
  key[0] = 1;
  vault::VaultMetadata meta;
  meta.ServerID = "psrv";
  ASSERT_TRUE(vault::WriteVault(vaultDir, common::Bytes(16, 3), key, meta));
  fs::create_directories(vaultDir + "/server");
  testing::writeText(vaultDir + "/server/config.json",
                     R"({"port": 9000, "toolboxPath": "/media/psrv-image/toolbox"})");
  ASSERT_TRUE(vaults.LoadVaultFromDisk(vaultDir));
  vaults.UnlockWithKey(key);
  ServerRegistry reg(registryWithOffset(0));
  reg.adoptInternal("psrv", freeTcpPort(), std::nullopt, std::nullopt, true);

  LogCapture logs;
  auto r = StopServer("psrv", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Stopped);
  EXPECT_TRUE(fs::exists(vaultDir + "/.no-autostart"));
  EXPECT_FALSE(reg.GetServer("psrv"));
  EXPECT_THAT(logs.text(),
              HasSubstr("stop: unmount /media/psrv-image: private-server sparseimage support is "
                        "macOS-only (current KESSIMBAR_TARGET_OS=linux) (continuing)"));
}

TEST_F(StopTest, DestroyRefusesVaultFoldersAndRemovesPlainInstances) {
  ServerRegistry reg(registryWithOffset(0));
  const std::string held = makeInstance("held");
  testing::writeText(held + "/vault.meta", "sealed");
  reg.adoptInternal("held", freeTcpPort(), std::nullopt, std::nullopt, false);
  auto st = DestroyServer("held", reg, vaults);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing to destroy held: " + held + " contains vault files");
  EXPECT_TRUE(fs::exists(held + "/server/config.json"));
  EXPECT_FALSE(fs::exists(held + "/.no-autostart")) << "refused before the stop";
  EXPECT_EQ(reg.GetServer("held")->Status, kStatusRunning);

  const std::string plain = makeInstance("plain");
  reg.adoptInternal("plain", freeTcpPort(), std::nullopt, std::nullopt, false);
  LogCapture logs;
  ASSERT_TRUE(DestroyServer("plain", reg, vaults));
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(reg.GetServer("plain"));
  EXPECT_THAT(logs.text(), HasSubstr("destroy: removed instance plain (" + plain + ")"));

  st = DestroyServer("plain", reg, vaults);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no instance for plain at " + plain);
}

TEST_F(StopTest, ClearNoAutostartLogsOnlyARemoval) {
  const std::string dir = makeInstance("srv");
  LogCapture logs;
  clearNoAutostart(dir);
  EXPECT_EQ(logs.text(), "");
  testing::writeText(dir + "/.no-autostart", "x");
  clearNoAutostart(dir);
  EXPECT_FALSE(fs::exists(dir + "/.no-autostart"));
  EXPECT_THAT(logs.text(), HasSubstr("cleared .no-autostart in " + dir + " (explicit start)"));
}

}  // namespace
}  // namespace kessimbar::manager
