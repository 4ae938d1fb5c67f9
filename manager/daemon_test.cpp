/*
 * Drives the daemon through runDaemon inside the test process and, in the last test, as the built
 * program, and checks its exit status, its log and what it leaves on disk. The fixture supplies
 * separate roots and options that return a status instead of ending the process. A test hooks
 * onRunning to look at the live context and waitForStop to decide when shutdown begins. Both hooks
 * are called before run() returns, so they can fill the test's locals by reference for the checks
 * that follow it. A LogCapture has to exist before run() is called, because much of the evidence
 * is the order of log lines.
 */
#include "manager/daemon.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/core/launch.hpp"
#include "manager/core/procutil.hpp"
#include "net/https_client.hpp"
#include "net/https_server.hpp"
#include "platform/folders.hpp"
#include "platform/host_lock.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tls_helpers.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using kessimbar::testing::LogCapture;

// A daemon environment of its own: instances root, roots, and no network interfaces to join.
class DaemonTest : public ::testing::Test {
 protected:
  // Builds the options for a run that starts, has nothing to wait for and shuts down again. Port 0
  // lets the system pick a free port, so parallel runs do not collide; a test that needs the
  // number reads it from the context in onRunning.
  DaemonOptions options() {
    DaemonOptions o;
    o.exitProcess = false;
    o.api.ports = {0};
    o.api.address = "127.0.0.1";
    o.discovery.ports = {0};
    o.discovery.interfaces = [] {
      return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{});
    };
    // The default list is the real API ports, where a manager in use on this host would answer and
    // make the start refuse.
    o.probePorts = {};
    o.startLock.clear();
    o.waitForStop = [] {};
    return o;
  }
  int run(const DaemonOptions& o) {
    std::istringstream in;
    std::ostringstream out, err;
    cli::CliIO io{in, out, err};
    return runDaemon(io, o);
  }

  // Declared before the ScopedEnv members because their initialisers build paths from it; members
  // are destroyed in reverse order, so it also outlives them.
  kessimbar::testing::IsolatedMachine tmp;
  kessimbar::testing::ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp / "root"};
  kessimbar::testing::ScopedEnv toolboxes{"TOOLBOXES_ROOT", tmp / "toolboxes"};
  kessimbar::testing::ScopedEnv source{"KESSIMBAR_SERVER_SOURCE", tmp / "server"};
  kessimbar::testing::ScopedEnv allow{"KESSIMBAR_ALLOW_SECOND_MANAGER", std::nullopt};
};

TEST_F(DaemonTest, StartsServesAndShutsDownInOrder) {
  LogCapture logs;
  DaemonOptions o = options();
  int port = 0;
  std::string infoBody;
  o.onRunning = [&](ApiContext& ctx) {
    port = ctx.httpPort;
    // A failed ASSERT in this lambda leaves the lambda alone, not the test; infoBody then stays
    // empty and the check after run() fails as well.
    auto found = cli::findManagerAPI(cli::DaemonClientOptions{{static_cast<std::uint16_t>(port)}});
    ASSERT_TRUE(found.has_value()) << found.error().message();
    auto resp = cli::localDaemonRequest(port, net::http::verb::get, "/api/info", "", false,
                                        std::chrono::seconds(5));
    ASSERT_TRUE(resp.has_value());
    infoBody = resp->body;
  };
  EXPECT_EQ(run(o), 0);
  EXPECT_NE(infoBody.find(fmt::format("\"httpPort\":{}", port)), std::string::npos) << infoBody;

  const std::string text = logs.text();
  const std::vector<std::string> order = {
      "Kessimbar Manager 0.7.7 starting...",
      "Toolboxes root: " + (tmp / "toolboxes"),
      "Server source: " + (tmp / "server"),
      "API TLS cert fingerprint: ",
      fmt::format("HTTPS management API listening on port {}", port),
      "Secret store: machine-bound key file (sealed to /etc/machine-id) (falls back to server .env "
      "when unavailable)",
      "Manager is running. Press Ctrl+C to stop.",
      "Shutting down...",
  };
  // The search for a line starts where the line before it was found, so a line logged too early
  // counts as missing. If the banner came after the toolboxes line, for example, the second search
  // would begin past that line and return npos.
  std::size_t at = 0;
  for (const auto& line : order) {
    auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
  // Daemon lines carry microseconds: "YYYY/MM/DD HH:MM:SS.ffffff ".
  EXPECT_EQ(text[19], '.') << text;
  EXPECT_TRUE(std::filesystem::exists(tmp / "root/manager-cert.pem"));
}

// onRunning posts the request and reads the answer, then waitForStop blocks until shutdownExit has
// been called. The promise keeps the signal, so it does not matter whether the exit hook runs
// before or after the wait begins.
TEST_F(DaemonTest, ShutdownRouteEndsTheDaemonAfterItsAnswer) {
  LogCapture logs;
  DaemonOptions o = options();
  std::promise<void> exited;
  // An in-process run without this hook would end nothing after the request, and the wait below
  // would run into its limit.
  o.shutdownExit = [&] { exited.set_value(); };
  o.waitForStop = [&] {
    ASSERT_EQ(exited.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  };
  std::string answer;
  o.onRunning = [&](ApiContext& ctx) {
    auto resp = cli::localDaemonRequest(ctx.httpPort, net::http::verb::post, "/api/shutdown", "",
                                        true, std::chrono::seconds(5));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    answer = resp->body;
  };
  EXPECT_EQ(run(o), 0);
  EXPECT_EQ(answer, "{\"ok\":true,\"stopping\":true}\n");
  const std::string text = logs.text();
  EXPECT_LT(text.find("shutdown requested via API"), text.find("Shutting down...")) << text;
}

TEST_F(DaemonTest, RefusesASecondManagerUnlessAllowed) {
  // The first manager: any daemon API answering /api/info for this host.
  ApiContext first;
  // Built from the API parts alone, this manager does not take the lock of the instances root. The
  // refusal below therefore comes from the port probe, and the forced run can use the same root.
  first.pairing = std::make_shared<PairingCodes>();
  installAPIRoutes(first);
  auto id = loadOrCreateManagerCert();
  ASSERT_TRUE(id.has_value());
  ApiListenOptions lo;
  lo.ports = {0};
  lo.address = "127.0.0.1";
  auto firstPort = startAPI(first, *id, lo);
  ASSERT_TRUE(firstPort.has_value());

  {
    LogCapture logs;
    DaemonOptions o = options();
    o.probePorts = {static_cast<std::uint16_t>(*firstPort)};
    EXPECT_EQ(run(o), 1);
    const std::string text = logs.text();
    EXPECT_NE(text.find(fmt::format(
                  "a manager is already running on this host (API :{}) — use the CLI to talk to "
                  "it, or set KESSIMBAR_ALLOW_SECOND_MANAGER=1 to force a second instance",
                  *firstPort)),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Toolboxes root"), std::string::npos);
  }
  {
    kessimbar::testing::ScopedEnv force("KESSIMBAR_ALLOW_SECOND_MANAGER", "yes");
    DaemonOptions o = options();
    o.probePorts = {static_cast<std::uint16_t>(*firstPort)};
    EXPECT_EQ(run(o), 0);
  }
  first.server->stop(std::chrono::milliseconds(0));
}

// Two daemons never share an instances root, whatever KESSIMBAR_ALLOW_SECOND_MANAGER says; an
// in-process run lets go of the root when it returns.
TEST_F(DaemonTest, AnInstancesRootHeldByAnotherDaemonIsRefused) {
  ASSERT_TRUE(common::mkdirAll(tmp / "root", 0700).has_value());
  kessimbar::testing::ScopedEnv force("KESSIMBAR_ALLOW_SECOND_MANAGER", "1");
  const std::string lockFile = tmp / "root/.daemon.lock";
  {
    // Held until the end of this block. It is taken by the same process as the daemon's own
    // attempt, so the test relies on locks that conflict between two opens of the file and not
    // just between two processes.
    auto other = common::tryLockFile(lockFile);
    ASSERT_TRUE(other.has_value()) << other.error().message();
    LogCapture logs;
    EXPECT_EQ(run(options()), 1);
    EXPECT_NE(logs.text().find("another manager daemon is already running on the instances root " +
                               (tmp / "root") +
                               " — a second manager needs an instances root of its own "
                               "(KESSIMBAR_INSTANCES_ROOT)"),
              std::string::npos)
        << logs.text();
    EXPECT_EQ(logs.text().find("Toolboxes root"), std::string::npos);
  }
  EXPECT_EQ(run(options()), 0);
  // Taking the lock again shows that the finished run gave it up; the temporary result drops it at
  // once.
  EXPECT_TRUE(common::tryLockFile(lockFile).has_value());
}

// A start lock that another process keeps is waited for a bounded time; then the start goes on
// and says so.
TEST_F(DaemonTest, AStartLockHeldTooLongIsPassedAfterItsWait) {
  DaemonOptions o = options();
  o.startLock = fmt::format("kessimbar-test-start-{}", ::getpid());
  o.startLockWait = std::chrono::milliseconds(300);
  // Kept to the end of the test, so the daemon cannot get the lock and has to go on without it.
  auto other = platform::tryHostLock(o.startLock);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  LogCapture logs;
  EXPECT_EQ(run(o), 0);
  const std::string text = logs.text();
  const auto waited = text.find("Another manager daemon is starting on this host; waiting for it.");
  const auto passed = text.find(
      "warning: another manager daemon has been starting on this host for 300ms; going on "
      "without waiting for it");
  // Checked first, since the comparison after it means something only for a position that was
  // found: npos is the largest value, and nearly anything is less than it.
  ASSERT_NE(passed, std::string::npos) << text;
  EXPECT_LT(waited, passed) << text;
  EXPECT_NE(text.find("Manager is running.", passed), std::string::npos) << text;
}

TEST_F(DaemonTest, BrokenStoreIsFatal) {
  ASSERT_TRUE(common::mkdirAll(tmp / "root", 0700).has_value());
  for (const auto& [file, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"authorized-keys.json", "app credentials: "}, {"peers.json", "peers: "}}) {
    const std::string path = tmp / ("root/" + file);
    ASSERT_TRUE(common::writeFileMode(path, "{not json", 0600).has_value());
    LogCapture logs;
    EXPECT_EQ(run(options()), 1);
    EXPECT_NE(logs.text().find(prefix), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("Manager is running"), std::string::npos);
    // Left in place, the broken key file would still be there in the pass for peers.json and could
    // end that start first.
    std::filesystem::remove(path);
  }
}

// Returns void because the ASSERT macros need it. A failure ends this helper alone; the calling
// test is marked as failed but goes on.
void writeFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(common::mkdirAll(common::pathDir(path), 0755).has_value()) << path;
  ASSERT_TRUE(common::writeFileMode(path, text, 0644).has_value()) << path;
}

// A root with one live instance (an in-process HTTPS server with the instance's certificate)
// and five offline ones, plus one held down and one on request: the daemon adopts the live one
// without a pid and restarts the five, never more than three at once, before it stops.
TEST_F(DaemonTest, RestoresTheRootAndRestartsOfflineInstancesThreeAtATime) {
  const std::string root = tmp / "root";
  const std::string liveServerDir = root + "/live/server";
  ASSERT_TRUE(common::mkdirAll(liveServerDir + "/certs", 0755).has_value());
  auto cert = kessimbar::testing::makeSelfSignedCert(liveServerDir + "/certs/cert.pem",
                                                     liveServerDir + "/certs/key.pem");
  net::ServerOptions so;
  so.address = "127.0.0.1";
  so.certPem = cert.certPem;
  so.keyPem = cert.keyPem;
  auto live = net::HttpsServer::start(
      so, [](net::Request&, net::ResponseWriter& w) { (void)w.write(R"({"serverId":"live"})"); });
  ASSERT_TRUE(live.has_value());
  // Doubled braces are fmt's escape for a literal brace: with port 5000 the file holds
  // {"port":5000}.
  writeFile(liveServerDir + "/config.json", fmt::format(R"({{"port":{}}})", (*live)->port()));
  std::vector<std::string> offline;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = fmt::format("off-{}", i);
    // Ports nobody listens on: a loopback port freed a moment ago each.
    writeFile(root + "/" + id + "/server/config.json",
              fmt::format(R"({{"port":{}}})", kessimbar::testing::freeTcpPort()));
    offline.push_back(id);
  }
  writeFile(root + "/held/server/config.json",
            fmt::format(R"({{"port":{}}})", kessimbar::testing::freeTcpPort()));
  writeFile(root + "/held/.no-autostart", "held\n");
  // An idle shutdown time makes this an on-request instance, so it is counted as offline but must
  // not show up among the restarts.
  writeFile(
      root + "/onreq/server/config.json",
      fmt::format(R"({{"port":{},"idleShutdownMs":60000}})", kessimbar::testing::freeTcpPort()));

  std::mutex mu;
  std::condition_variable cv;
  int active = 0, maxActive = 0, finished = 0;
  std::vector<std::string> restarted;
  DaemonOptions o = options();
  // Stands in for the restart and makes overlap visible. The first two calls wait; the third
  // raises active to 3, passes at once and brings it back to 2, which frees a slot for the fourth
  // and then the fifth. Once five ids are recorded the first two are let go as well, and finished
  // reaches 5.
  o.restart = [&](const std::string& id,
                  const AutoRestartBasis&) -> common::Result<AutoRestartOutcome> {
    std::unique_lock lock(mu);
    ++active;
    maxActive = std::max(maxActive, active);
    restarted.push_back(id);
    cv.notify_all();
    // The lock is released during the wait, so other calls can enter. The limit of 30 seconds
    // turns a lack of overlap into a failed check instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(30), [&] {
      return active >= 3 || static_cast<std::size_t>(restarted.size()) == offline.size();
    });
    --active;
    ++finished;
    cv.notify_all();
    return common::fail("not in this test");
  };
  std::optional<RegisteredServerEntry> liveRow;
  std::shared_ptr<ServerRegistry> registry;
  // The shared pointer keeps the registry alive past the run for the row checks at the end; the
  // live row is copied now, while the daemon is up.
  o.onRunning = [&](ApiContext& ctx) {
    registry = ctx.registry;
    liveRow = ctx.registry->GetServer("live");
  };
  o.waitForStop = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 5; });
  };
  LogCapture logs;
  EXPECT_EQ(run(o), 0);
  (*live)->stop(std::chrono::milliseconds(0));

  ASSERT_TRUE(liveRow.has_value()) << logs.text();
  EXPECT_EQ(liveRow->Status, "running");
  EXPECT_EQ(liveRow->PID, std::nullopt);
  // The restarts run concurrently, so the order in which they were recorded is not fixed; offline
  // was filled in sorted order already.
  std::sort(restarted.begin(), restarted.end());
  EXPECT_EQ(restarted, offline);
  EXPECT_EQ(maxActive, 3);
  for (const std::string id : {"off-1", "off-5", "held", "onreq"}) {
    auto row = registry->GetServer(id);
    ASSERT_TRUE(row.has_value()) << id;
    EXPECT_EQ(row->Status, "stopped") << id;
  }
  const std::string text = logs.text();
  // Eight folders in total: live is adopted, and the five off instances, held and onreq make up
  // the 7 offline.
  EXPECT_NE(text.find("restore: 1 adopted (alive), 7 offline, of 8 instance(s) at " + root),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("restore: auto-restart pass complete"), std::string::npos) << text;
  EXPECT_NE(text.find("supervisor: keepalive running (every 20s)"), std::string::npos);
  // Restore comes before the stores and the API; the supervisor after the API.
  EXPECT_LT(text.find("restore: adopted live"), text.find("API TLS cert fingerprint"));
  EXPECT_GT(text.find("supervisor: keepalive running"), text.find("Secret store:"));
  EXPECT_LT(text.find("supervisor: keepalive running"), text.find("Manager is running"));
}

// A root whose lock file cannot be made (here a file stands where the folder should be) ends
// the start at the lock, before anything reads the root: only a filesystem without locks lets a
// daemon run without holding its root.
TEST_F(DaemonTest, ARootThatCannotHoldTheLockFileEndsTheStart) {
  // With a plain file as the root, the path of the lock file leads through something that is not a
  // folder, and opening it fails with that error.
  writeFile(tmp / "root", "not a folder");
  LogCapture logs;
  EXPECT_EQ(run(options()), 1);
  EXPECT_NE(logs.text().find(fmt::format("instances root: open {}/.daemon.lock: not a directory",
                                         tmp / "root")),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(logs.text().find("restore: "), std::string::npos) << logs.text();
}

// A real server of the fixture application, launched before the daemon starts: the daemon
// adopts it, and when its node process is killed the supervisor (with a short period) brings
// it back on the same port through the real restart.
class DaemonSupervisionTest : public DaemonTest {
 protected:
  // A skip here keeps the test body from running, but TearDown is still called; started is empty
  // then.
  void SetUp() override {
    if (!platform::resolveBinary("node") || !platform::resolveBinary("npm")) {
      GTEST_SKIP() << "node and npm are needed";
    }
    std::filesystem::create_directories(tmp / "toolboxes");
    tmp.set("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
    tmp.set("KESSIMBAR_MASTER_KEY",
            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    for (const char* name : {"KESSIMBAR_FIXTURE_HEALTH", "KESSIMBAR_FIXTURE_SERVER_ID",
                             "KESSIMBAR_FIXTURE_START_DELAY_MS", "KESSIMBAR_FIXTURE_EXIT"}) {
      tmp.set(name, std::nullopt);
    }
    kessimbar::testing::copyFixtureAsGitRepo("toolbox", tmp / "toolboxes/mytools");
    kessimbar::testing::copyFixtureAsGitRepo("server-app", tmp / "server");
  }
  // The launched server was already ended by the test, and an ended pid may name another
  // program by now: only a process working in this test's folder is ended.
  void TearDown() override {
    // A process's working directory is reported with symlinks resolved, so the test folder is
    // resolved as well. The slash at the end keeps a neighbour out: /tmp/ab/ is not a prefix of
    // /tmp/abc/server.
    const std::string own = std::filesystem::canonical(tmp.path()).string() + "/";
    for (pid_t pid : started) {
      auto cwd = platform::processCwd(pid);
      if (cwd && cwd->starts_with(own)) (void)terminateProcess(pid);
    }
  }

  std::vector<pid_t> started;
};

TEST_F(DaemonSupervisionTest, KilledServerIsRespawnedOnItsPort) {
  RegistryOptions ro;
  ro.firstPort = ro.lastPort = kessimbar::testing::freeTcpPort();
  ro.sweepPeriod = std::chrono::milliseconds(0);
  // Separate from the registry the daemon will build, so the daemon can learn of this server only
  // by restoring the root.
  ServerRegistry launchRegistry(ro);
  LaunchConfig cfg{
      tmp / "toolboxes", tmp / "server", &launchRegistry, {}, std::chrono::milliseconds(2'000)};
  LaunchOptions lo;
  lo.ToolboxID = "mytools";
  auto launched = LaunchServer(lo, cfg);
  ASSERT_TRUE(launched.has_value()) << launched.error().message();
  started.push_back(launched->PID);

  DaemonOptions o = options();
  // A respawn takes two missed checks: at the normal 20 seconds that would be around 40 seconds,
  // at 200 ms well under one, apart from the time the checks themselves need.
  o.supervisorPeriod = std::chrono::milliseconds(200);
  std::optional<RegisteredServerEntry> adopted, respawned;
  o.onRunning = [&](ApiContext& ctx) {
    adopted = ctx.registry->GetServer(launched->ServerID);
    ASSERT_TRUE(terminateProcess(launched->PID).has_value());
    // Wait (bounded, so a broken build fails instead of hanging) for the row to carry a new pid.
    kessimbar::testing::eventually(
        [&] {
          // An adopted row has no pid, so the first one to appear belongs to the respawned
          // process; the comparison with the old pid rules out a row that names the killed one.
          auto row = ctx.registry->GetServer(launched->ServerID);
          if (!row || !row->PID || *row->PID == launched->PID) return false;
          respawned = row;
          started.push_back(*row->PID);
          return true;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
  };
  LogCapture logs;
  EXPECT_EQ(run(o), 0);
  const std::string text = logs.text();

  ASSERT_TRUE(adopted.has_value()) << text;
  EXPECT_EQ(adopted->Status, "running");
  EXPECT_EQ(adopted->PID, std::nullopt);
  // Still empty when the wait in onRunning ran out; its result is not looked at there, so the
  // failure is reported here with the log.
  ASSERT_TRUE(respawned.has_value()) << text;
  EXPECT_EQ(respawned->Port, launched->Port);
  EXPECT_EQ(respawned->Status, "running");
  EXPECT_NE(text.find(fmt::format("supervisor: {} unhealthy (2 misses) — respawning",
                                  launched->ServerID)),
            std::string::npos)
      << text;
  // The new process answers on the old port with its own certificate.
  auto answer = kessimbar::testing::httpsGet(
      launched->Port, "/health", launched->CombinedCloneRoot + "/server/certs/cert.pem");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // Two starts recorded by the fixture: the launch and the respawn.
  auto starts = common::readFile(launched->CombinedCloneRoot + "/server/fixture-starts.log");
  ASSERT_TRUE(starts.has_value());
  EXPECT_EQ(std::count(starts->begin(), starts->end(), '\n'), 2);
}

// The built program inside a network namespace of its own, so its fixed ports collide with
// nothing: start, pair, list clients, refuse a second daemon (another root: its API answers;
// the same root: the root is taken, even with a second manager allowed), end on SIGTERM; then
// two daemons started together on one fresh root: one runs.
TEST(DaemonE2E, BuiltDaemonInPrivateNetwork) {
  const std::string bin = platform::executableDir() + "/kessimbar-manager";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "no built kessimbar-manager beside the tests";
  if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --net is not available here";
  }
  kessimbar::testing::TempDir tmp;
  const std::string script = tmp / "run.sh";
  // The script leaves one name=value line per step in the status file, which is compared as a
  // whole below. It ends early with 90 when the network cannot be set up and with 91 when the
  // first daemon does not come up. The stream is a temporary, closed at the end of the statement,
  // so the file is complete before the shell reads it.
  std::ofstream(script) << R"(set -u
T="$1"; BIN="$2"
ip link set lo up || exit 90
# Ephemeral ports above the daemon's fixed ones, so no client port can be one of them.
echo "49152 65535" >/proc/sys/net/ipv4/ip_local_port_range || exit 90
export KESSIMBAR_INSTANCES_ROOT="$T/root" HOME="$T/home" XDG_DATA_HOME="$T/data" \
  XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run" TMPDIR="$T" ProgramData="$T/pd"
mkdir -p "$T/home" "$T/run" && chmod 700 "$T/run"
unset KESSIMBAR_ALLOW_SECOND_MANAGER
"$BIN" >"$T/d1.log" 2>&1 & pid=$!
for i in $(seq 1 900); do
  grep -q "Manager is running" "$T/d1.log" && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
grep -q "Manager is running" "$T/d1.log" || { kill -KILL $pid 2>/dev/null; exit 91; }
# Finding the daemon gives each API port 0.5 s; on a loaded machine that can miss it, so a
# command that reports no running manager, or a second daemon that missed the first and
# started, is tried again.
cli() { # <status name> <output file> <arguments...>
  name=$1 out=$2; shift 2
  for attempt in 1 2 3 4 5; do
    "$BIN" "$@" >"$out" 2>&1; rc=$?
    grep -q "no running manager on apiPorts" "$out" || break
  done
  echo "$name=$rc" >>"$T/status"
}
cli pair "$T/pair.out" pair
cli clients "$T/clients.out" clients list
rc=99
for attempt in 1 2 3; do
  KESSIMBAR_INSTANCES_ROOT="$T/root2" "$BIN" >"$T/d2.log" 2>&1 & second=$!
  while kill -0 $second 2>/dev/null && ! grep -q "Manager is running" "$T/d2.log"; do sleep 0.1; done
  if grep -q "Manager is running" "$T/d2.log"; then kill -TERM $second; wait $second; continue; fi
  wait $second; rc=$?; break
done
echo "second=$rc" >>"$T/status"
KESSIMBAR_ALLOW_SECOND_MANAGER=1 "$BIN" >"$T/d3.log" 2>&1 & third=$!
while kill -0 $third 2>/dev/null && ! grep -q "Manager is running" "$T/d3.log"; do sleep 0.1; done
if grep -q "Manager is running" "$T/d3.log"; then
  kill -TERM $third; wait $third; echo "sameroot=runs" >>"$T/status"
else
  wait $third; echo "sameroot=$?" >>"$T/status"
fi
kill -TERM $pid; wait $pid; echo "term=$?" >>"$T/status"
# Two daemons on one fresh root, started together, both allowed past the probe: one runs.
export KESSIMBAR_INSTANCES_ROOT="$T/fresh" KESSIMBAR_ALLOW_SECOND_MANAGER=1
"$BIN" >"$T/t1.log" 2>&1 & a=$!
"$BIN" >"$T/t2.log" 2>&1 & b=$!
for i in $(seq 1 900); do
  { kill -0 $a 2>/dev/null && kill -0 $b 2>/dev/null; } || break
  grep -q "Manager is running" "$T/t1.log" && grep -q "Manager is running" "$T/t2.log" && break
  sleep 0.1
done
if kill -0 $a 2>/dev/null && kill -0 $b 2>/dev/null; then
  echo "together=both" >>"$T/status"; kill -TERM $a $b; wait $a $b; exit 0
fi
if kill -0 $a 2>/dev/null; then wait $b; lost=$?; run=$a; else wait $a; lost=$?; run=$b; fi
for i in $(seq 1 900); do
  grep -q "Manager is running" "$T/t1.log" "$T/t2.log" && break
  kill -0 $run 2>/dev/null || break
  sleep 0.1
done
grep -q "Manager is running" "$T/t1.log" "$T/t2.log" && running=1 || running=0
echo "together=$running,$lost" >>"$T/status"
kill -TERM $run 2>/dev/null; wait $run
)";
  const std::string cmd =
      fmt::format("timeout -s KILL 300 unshare --net sh '{}' '{}' '{}'", script, tmp.path(), bin);
  int rc = std::system(cmd.c_str());
  auto read = [&](const std::string& name) { return common::readFile(tmp / name).value_or(""); };
  // Looked at before the exit status, because a program without the daemon role makes the script
  // end with 91, which would otherwise be a failure.
  if (read("d1.log").find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "this kessimbar-manager has no daemon role yet";
  }
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "rc=" << rc << "\n" << read("d1.log");
  // second=1 is the refusal by the port probe, sameroot=1 the one by the root's lock although a
  // second manager is allowed, and term=0 the end on SIGTERM. In together=1,1 the first number
  // says that a daemon was running and the second is the exit status of the one that lost.
  EXPECT_EQ(read("status"), "pair=0\nclients=0\nsecond=1\nsameroot=1\nterm=0\ntogether=1,1\n")
      << read("pair.out") << read("clients.out") << read("d3.log") << read("t1.log")
      << read("t2.log");
  EXPECT_TRUE(read("pair.out").starts_with("Pairing code: ")) << read("pair.out");
  EXPECT_EQ(read("clients.out"), "No approved keys.\n");
  // This second daemon had a root of its own, so the root's lock was free and the probe had to
  // find the first one.
  EXPECT_NE(read("d2.log").find("a manager is already running on this host (API :41250)"),
            std::string::npos)
      << read("d2.log");
  EXPECT_NE(read("d1.log").find("Shutting down..."), std::string::npos);
  // The / operator binds more tightly than +, so in the searches below the path is joined first
  // and then appended to this text.
  const std::string taken = "another manager daemon is already running on the instances root ";
  EXPECT_NE(read("d3.log").find(taken + tmp / "root"), std::string::npos) << read("d3.log");
  // Either of the two may win the race for the lock, so the loser's message is looked for in both
  // logs together.
  EXPECT_NE((read("t1.log") + read("t2.log")).find(taken + tmp / "fresh"), std::string::npos);
}

}  // namespace
}  // namespace kessimbar::manager
