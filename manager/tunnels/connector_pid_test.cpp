#include "manager/tunnels/connector_pid.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;
using testing::fileMode;
using testing::IsolatedMachine;

const std::string kFakeConnector =
    std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures/cloudflared/cloudflared";

platform::Child startProcess(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

platform::Child startFakeConnector() {
  return startProcess(kFakeConnector, {"tunnel", "--no-autoupdate", "run"});
}

// Moves the file's modification time `by` into the past.
void ageFile(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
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
    std::filesystem::create_directories(machine.instancesRoot() + "/srv");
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

TEST_F(ConnectorLivenessTest, OnlyAFreshConnectorCountsAndIsKilled) {
  auto connector = startFakeConnector();
  auto other = startProcess("/bin/sleep", {"30"});
  // Let the shell read its script, so its command line is the connector's.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto t = common::readFile("/proc/" + std::to_string(connector.pid()) + "/cmdline");
        return t && t->find("--no-autoupdate") != std::string::npos;
      },
      10s));

  struct Case {
    std::string text;
    bool aged;  // the pid file written long before the process started
    bool alive;
  };
  const Case cases[] = {
      {"abc", false, false},
      {"0", false, false},
      {std::to_string(connector.pid()) + "abc", false, true},
      {std::to_string(other.pid()), false, false},
      {std::to_string(connector.pid()), true, false},
      {std::to_string(connector.pid()) + "\n", false, true},
  };
  for (const auto& c : cases) {
    writePid(c.text);
    if (c.aged) ageFile(pidPath(), 60s);
    EXPECT_EQ(cloudflaredAlive("srv"), c.alive) << c.text;
    if (!c.alive) {
      // A stale file is only removed; nothing is killed.
      ASSERT_TRUE(killCloudflared("srv"));
      EXPECT_FALSE(common::lexists(pidPath())) << c.text;
    }
  }
  EXPECT_TRUE(platform::processAlive(connector.pid()));
  EXPECT_TRUE(platform::processAlive(other.pid()));

  // The live connector is killed and its file removed; a second kill finds nothing to do.
  writePid(std::to_string(connector.pid()) + "\n");
  ASSERT_TRUE(killCloudflared("srv"));
  EXPECT_FALSE(common::lexists(pidPath()));
  EXPECT_EQ(connector.wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(killCloudflared("srv"));
  EXPECT_FALSE(cloudflaredAlive("srv"));
}

TEST_F(ConnectorLivenessTest, AZombieIsDead) {
  auto connector = startFakeConnector();
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto t = common::readFile("/proc/" + std::to_string(connector.pid()) + "/cmdline");
        return t && t->find("--no-autoupdate") != std::string::npos;
      },
      10s));
  writePid(std::to_string(connector.pid()));
  ASSERT_TRUE(cloudflaredAlive("srv"));
  // Killed behind our back and not yet reaped: a zombie.
  ::kill(connector.pid(), SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !cloudflaredAlive("srv"); }, 10s));
}

}  // namespace
}  // namespace kessimbar::manager
