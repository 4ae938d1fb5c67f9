// The daemon's locks against other daemons, as the built program meets them: the instances
// root's lock on filesystems whose locks answer otherwise than a local disk (a preloaded
// flock(2) stands in for an NFS client and for a filesystem without locks), and the host-wide
// start lock when two daemons on two roots start at the same moment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/test_cert.hpp"

extern char** environ;

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using DaemonLocksTest = RealDaemonTest;

// This process's environment with `extra` set on top.
std::vector<std::string> environWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!extra.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Starts the built daemon with `env`, its output appended to `log`.
platform::Child spawnDaemon(std::vector<std::string> env, const std::string& log) {
  platform::SpawnOptions o;
  o.program = KESSIMBAR_MANAGER_BIN;
  o.env = std::move(env);
  o.out = platform::Stdio::appendTo(log);
  o.err = platform::Stdio::appendTo(log);
  auto child = platform::spawn(o);
  if (!child) throw std::runtime_error("start the daemon: " + child.error().message());
  return std::move(*child);
}

bool logsRunning(const std::string& log) {
  return readText(log).find("Manager is running.") != std::string::npos;
}

// Waits (two minutes at most) until the daemon has either logged that it runs or ended; whether
// it runs.
bool settlesRunning(const platform::Child& daemon, const std::string& log) {
  testing::eventually(
      [&] { return logsRunning(log) || !platform::processAlive(daemon.pid()); },
      std::chrono::minutes(2), std::chrono::milliseconds(100));
  return logsRunning(log) && platform::processAlive(daemon.pid());
}

// On a filesystem whose locks need a descriptor open for writing (an NFS client) the daemon
// locks its root and a second daemon there is refused; on one without locks it starts with one
// warning line, and the check for a running manager still turns a second daemon away.
TEST_F(DaemonLocksTest, TheRootLockWorksWhereverLocksDifferFromALocalDisk) {
  const std::string root = tmp.instancesRoot();
  struct Case {
    std::string shim;
    std::string secondAllowed;  // KESSIMBAR_ALLOW_SECOND_MANAGER of the second daemon
    std::string secondRefusal;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"nfs", "1",
       "another manager daemon is already running on the instances root " + root +
           " — a second manager needs an instances root of its own (KESSIMBAR_INSTANCES_ROOT)",
       0},
      {"nolocks", "", "a manager is already running on this host (API :41250)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shim);
    const std::string log = tmp / (c.shim + ".log");
    const auto env = [&](std::string allowed) {
      return environWith({{"LD_PRELOAD", KESSIMBAR_FLOCK_SHIM},
                          {"KESSIMBAR_FLOCK_SHIM", c.shim},
                          {"KESSIMBAR_ALLOW_SECOND_MANAGER", std::move(allowed)}});
    };
    platform::Child first = spawnDaemon(env(""), log);
    ASSERT_TRUE(settlesRunning(first, log)) << readText(log);
    EXPECT_EQ(apiRequest("GET", "/api/info").status, 200);

    const std::string secondLog = tmp / (c.shim + "-second.log");
    platform::Child second = spawnDaemon(env(c.secondAllowed), secondLog);
    EXPECT_EQ(second.wait().value_or(-1), 1);
    EXPECT_NE(readText(secondLog).find(c.secondRefusal), std::string::npos) << readText(secondLog);

    std::size_t warnings = 0;
    for (std::size_t at = 0;
         (at = readText(log).find("warning: the instances root cannot be locked", at)) !=
         std::string::npos;
         ++at) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.warnings) << readText(log);

    EXPECT_EQ(apiRequest("POST", "/api/shutdown").status, 200);
    EXPECT_EQ(first.wait().value_or(-1), 0) << readText(log);
  }
}

// Each daemon checks that no manager answers on this host's ports and only later listens: two
// that start together take turns through the host-wide start lock, so exactly one runs and the
// other is refused. Each root holds an instance whose port accepts and never answers, so every
// start spends the restore's two-second probe between its check and its listener.
TEST_F(DaemonLocksTest, OfTwoDaemonsStartedAtOnceOnTwoRootsExactlyOneRuns) {
  const platform::OwnedFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(silent);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent.get(), 64), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int silentPort = ntohs(addr.sin_port);

  const std::vector<std::string> roots = {tmp / "root-one", tmp / "root-two"};
  const auto cert = testing::makeTestCert();
  for (const auto& root : roots) {
    const std::string instance = root + "/slowinstance0001";
    fs::create_directories(instance + "/server/certs");
    testing::writeText(instance + "/server/config.json",
                       "{\"port\": " + std::to_string(silentPort) + "}");
    testing::writeText(instance + "/server/certs/cert.pem", cert.certPem);
    testing::writeText(instance + "/.no-autostart", "");
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<platform::Child> daemons;
    std::vector<std::string> logs;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      logs.push_back(fmt::format("{}/start-{}-{}.log", tmp.path(), round, i));
      daemons.push_back(spawnDaemon(environWith({{"KESSIMBAR_INSTANCES_ROOT", roots[i]}}), logs[i]));
    }
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < daemons.size(); ++i) {
      if (settlesRunning(daemons[i], logs[i])) running.push_back(i);
    }
    ASSERT_EQ(running.size(), 1u) << readText(logs[0]) << "\n---\n" << readText(logs[1]);
    const std::size_t refused = 1 - running[0];
    EXPECT_EQ(daemons[refused].wait().value_or(-1), 1);
    EXPECT_NE(readText(logs[refused]).find("a manager is already running on this host (API :41250)"),
              std::string::npos)
        << readText(logs[refused]);

    ::kill(daemons[running[0]].pid(), SIGTERM);
    EXPECT_EQ(daemons[running[0]].wait().value_or(-1), 0) << readText(logs[running[0]]);
  }
}

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::e2e
