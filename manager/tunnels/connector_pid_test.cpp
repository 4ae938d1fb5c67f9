#include "manager/tunnels/connector_pid.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;
using testing::fileMode;
using testing::IsolatedMachine;

const std::string kFakeConnector =
    std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures/cloudflared/cloudflared";

platform::Child startProcess(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> env = platform::childEnvironment()) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// The fake connector running with `token`, once the shell has read its script (its command line
// is then the connector's).
platform::Child startFakeConnector(const std::string& token) {
  auto child = startProcess(kFakeConnector, {"tunnel", "--no-autoupdate", "run"},
                            platform::childEnvironment({{"TUNNEL_TOKEN", token}}));
  const std::string cmdline = "/proc/" + std::to_string(child.pid()) + "/cmdline";
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto t = common::readFile(cmdline);
        return t && t->find("--no-autoupdate") != std::string::npos;
      },
      10s));
  return child;
}

// Moves the file's modification time `by` from now: what a step of the wall clock by -`by`
// after the file was written looks like to anything that compares the two.
void shiftMtime(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Readers of live processes that are refused one file, as /proc refuses them: the environment
// of another user's process, or the stat of a process a hidepid mount hides.
common::Error refusedRead(pid_t pid, std::string_view file) {
  return common::Error::fromErrno(fmt::format("/proc/{}/{}", pid, file), EACCES);
}

platform::ProcessReader environRefused() {
  platform::ProcessReader reader;
  reader.words = [](pid_t pid, std::string_view file)
      -> common::Result<std::vector<std::string>> {
    if (file == "environ") return common::fail(refusedRead(pid, file));
    return platform::processWords(pid, file);
  };
  return reader;
}

platform::ProcessReader statRefused() {
  platform::ProcessReader reader;
  reader.startTicks = [](pid_t pid) -> common::Result<std::uint64_t> {
    return common::fail(refusedRead(pid, "stat"));
  };
  return reader;
}

TEST(ConnectorPidTest, ScansLikeALeadingDecimal) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"123\n", 123},   {"  42  ", 42},  {"12abc", 12},    {"+7", 7},
      {"abc", {}},      {"0", {}},       {"-5", {}},       {"", {}},
      {"0x10", {}},     {"99999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConnectorPid(c.text), c.pid) << c.text;
}

TEST(ConnectorPidTest, ConnectorCommandLines) {
  using W = std::vector<std::string>;
  EXPECT_TRUE(isConnectorCmdline(W{"/usr/bin/cloudflared", "tunnel", "--no-autoupdate", "run"}));
  EXPECT_TRUE(isConnectorCmdline(W{"cloudflared", "tunnel", "--no-autoupdate", "run"}));
  EXPECT_TRUE(
      isConnectorCmdline(W{"/bin/sh", "/x/cloudflared", "tunnel", "--no-autoupdate", "run"}));
  EXPECT_FALSE(isConnectorCmdline(W{"/usr/bin/sleep", "tunnel", "--no-autoupdate", "run"}));
  EXPECT_FALSE(isConnectorCmdline(W{"/usr/bin/cloudflared", "tunnel", "run"}));
  EXPECT_FALSE(isConnectorCmdline(
      W{"/usr/bin/cloudflared", "tunnel", "--no-autoupdate", "run", "--token", "t"}));
  EXPECT_FALSE(isConnectorCmdline(W{"a", "b", "/x/cloudflared", "tunnel", "--no-autoupdate",
                                    "run"}));
  EXPECT_FALSE(isConnectorCmdline(W{}));
}

class ConnectorLivenessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
    std::filesystem::create_directories(machine.instancesRoot() + "/srv");
    ASSERT_TRUE(setSecret("srv", kTunnelTokenSecret, "run-srv"));
  }
  std::string pidPath() const { return machine.instancesRoot() + "/srv/cloudflared.pid"; }
  void writePid(const std::string& text) {
    ASSERT_TRUE(common::writeFileMode(pidPath(), text, 0644));
  }

  IsolatedMachine machine;
};

TEST_F(ConnectorLivenessTest, PidFileWrittenWithLineFeedAndMode) {
  ASSERT_TRUE(writeCloudflaredPid("srv", 4321));
  EXPECT_EQ(common::readFile(pidPath()).value(), "4321\n");
  EXPECT_EQ(fileMode(pidPath()), 0644);
}

// The connector is told by what it runs and by its run token, never by when it started: a step
// of the wall clock either way between the pid file's writing and the check (the file's time
// moved against the clock) changes nothing.
TEST_F(ConnectorLivenessTest, OnlyThisServersConnectorCountsAndIsKilledWhateverTheClockDid) {
  auto connector = startFakeConnector("run-srv");
  auto otherServers = startFakeConnector("run-other");
  auto other = startProcess("/bin/sleep", {"30"});
  const std::string ours = std::to_string(connector.pid());

  struct Case {
    std::string text;
    std::chrono::seconds shift;
    bool alive;
  };
  const Case cases[] = {
      {"abc", 0s, false},
      {"0", 0s, false},
      {ours + "abc", 0s, true},
      {ours + "\n", 0s, true},
      {ours + "\n", -1h, true},  // the clock stepped forward an hour since the file was written
      {ours + "\n", 1h, true},   // ... or back
      {std::to_string(other.pid()), 0s, false},
      {std::to_string(otherServers.pid()), 0s, false},
      {std::to_string(otherServers.pid()), 1h, false},
  };
  for (const auto& c : cases) {
    writePid(c.text);
    if (c.shift != 0s) shiftMtime(pidPath(), c.shift);
    EXPECT_EQ(cloudflaredAlive("srv"), c.alive) << c.text << " shifted " << c.shift.count();
    if (!c.alive) {
      // A stale file is only removed; nothing is killed.
      ASSERT_TRUE(killCloudflared("srv"));
      EXPECT_FALSE(common::lexists(pidPath())) << c.text;
    }
  }
  EXPECT_TRUE(platform::processAlive(connector.pid()));
  EXPECT_TRUE(platform::processAlive(otherServers.pid()));
  EXPECT_TRUE(platform::processAlive(other.pid()));

  // The live connector is killed and its file removed, also under a file time an hour off; a
  // second kill finds nothing to do.
  writePid(ours + "\n");
  shiftMtime(pidPath(), -1h);
  ASSERT_TRUE(killCloudflared("srv"));
  EXPECT_FALSE(common::lexists(pidPath()));
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(connector.pid()); }, 10s));
  EXPECT_TRUE(killCloudflared("srv"));
  EXPECT_FALSE(cloudflaredAlive("srv"));

  // A connector named with its own token (tunnel up replacing the token) is killed by it.
  writePid(std::to_string(otherServers.pid()));
  ASSERT_TRUE(killCloudflared("srv", "run-other"));
  EXPECT_TRUE(
      testing::eventually([&] { return !platform::processAlive(otherServers.pid()); }, 10s));
}

TEST_F(ConnectorLivenessTest, WithoutTheStoredTokenNothingIsKilledAndTheFileStays) {
  auto connector = startFakeConnector("run-srv");
  writePid(std::to_string(connector.pid()));
  machine.set("KESSIMBAR_MASTER_KEY", std::nullopt);
  EXPECT_FALSE(cloudflaredAlive("srv"));
  auto killed = killCloudflared("srv");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().message().starts_with(fmt::format(
      "kill cloudflared (pid {}): cannot read the run token of srv: ", connector.pid())))
      << killed.error().message();
  EXPECT_TRUE(common::lexists(pidPath()));
  EXPECT_TRUE(platform::processAlive(connector.pid()));
}

// A live process that cannot be looked at — its environment is another user's, or a hidepid
// mount hides it — cannot be told apart: it is not alive to the keepalive, is not killed, and
// its pid file stays while the kill reports why.
TEST_F(ConnectorLivenessTest, AProcessThatCannotBeLookedAtIsUnknownAndKept) {
  auto connector = startFakeConnector("run-srv");
  writePid(std::to_string(connector.pid()));
  const platform::ProcessReader foreignEnviron = environRefused();
  const platform::ProcessReader hidden = statRefused();
  for (const auto& [reader, file] :
       {std::pair{&foreignEnviron, "environ"}, std::pair{&hidden, "stat"}}) {
    const ConnectorState state = connectorState("srv", *reader);
    EXPECT_EQ(state.kind, ConnectorState::Kind::Unknown) << file;
    EXPECT_EQ(state.pid, connector.pid());
    auto killed = killCloudflared("srv", *reader);
    ASSERT_FALSE(killed) << file;
    EXPECT_EQ(killed.error().message(),
              fmt::format("kill cloudflared (pid {0}): cannot tell whether it is the connector of "
                          "srv: /proc/{0}/{1}: permission denied",
                          connector.pid(), file));
    EXPECT_TRUE(common::lexists(pidPath()));
    EXPECT_TRUE(platform::processAlive(connector.pid()));
  }
  EXPECT_EQ(connectorState("srv").kind, ConnectorState::Kind::Running);
}

// The record of the connector's start (written beside the pid file) decides when it names the
// file's pid, before anything else of the process is read: another boot or another start time
// is stale — after a reboot the pid may be held by a process nobody can look at, and the
// keepalive must be free to start the connector again — the same start is the connector that
// was started for the server, and only a start time that cannot be read within the record's
// boot leaves it unknown.
TEST_F(ConnectorLivenessTest, TheRecordOfItsStartDecidesFirst) {
  auto connector = startFakeConnector("run-srv");
  const pid_t pid = connector.pid();
  const std::string recordPath = machine.instancesRoot() + "/srv/cloudflared.pid.json";
  const platform::ProcessReader foreignEnviron = environRefused();
  const platform::ProcessReader hidden = statRefused();
  const platform::ProcessReader real;
  using Kind = ConnectorState::Kind;
  struct Case {
    std::string name;
    std::string bootId;  // "" as written
    std::uint64_t ticksAdded;
    const platform::ProcessReader& reader;
    Kind kind;
  };
  const Case cases[] = {
      {"as written, its environment unreadable", "", 0, foreignEnviron, Kind::Running},
      {"another boot, the pid hidden now", "00000000-0000-0000-0000-000000000000", 0, hidden,
       Kind::None},
      {"another start time", "", 1, real, Kind::None},
      {"hidden in the recorded boot", "", 0, hidden, Kind::Unknown},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeCloudflaredPid("srv", pid));
    auto record = platform::readProcessRecord(recordPath);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(*record, platform::recordProcess(pid).value()) << c.name;
    if (!c.bootId.empty()) record->bootId = c.bootId;
    record->startTicks += c.ticksAdded;
    ASSERT_TRUE(common::writeFileMode(
        recordPath,
        fmt::format(R"({{"bootId": "{}", "pid": {}, "startTicks": {}}})", record->bootId, pid,
                    record->startTicks),
        0644));

    EXPECT_EQ(connectorState("srv", c.reader).kind, c.kind) << c.name;
    if (c.kind == Kind::Running) continue;
    auto killed = killCloudflared("srv", c.reader);
    EXPECT_EQ(killed.has_value(), c.kind == Kind::None) << c.name;
    EXPECT_EQ(common::lexists(pidPath()), c.kind == Kind::Unknown) << c.name;
    EXPECT_EQ(common::lexists(recordPath), c.kind == Kind::Unknown) << c.name;
    EXPECT_TRUE(platform::processAlive(pid)) << c.name;
  }

  // The connector its record names is ended, and both files go.
  ASSERT_TRUE(writeCloudflaredPid("srv", pid));
  ASSERT_TRUE(killCloudflared("srv", foreignEnviron));
  EXPECT_FALSE(common::lexists(pidPath()));
  EXPECT_FALSE(common::lexists(recordPath));
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(pid); }, 10s));
}

TEST_F(ConnectorLivenessTest, AZombieIsDead) {
  auto connector = startFakeConnector("run-srv");
  writePid(std::to_string(connector.pid()));
  ASSERT_TRUE(cloudflaredAlive("srv"));
  // Killed behind our back and not yet reaped: a zombie.
  ::kill(connector.pid(), SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !cloudflaredAlive("srv"); }, 10s));
}

}  // namespace
}  // namespace kessimbar::manager
