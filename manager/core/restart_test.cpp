// Restarting instances of the fixture server application with real node (and the fake npm):
// port kept and new pid, registry miss, tarball refresh and its recovery, git pull keeping the
// instance's config, the toolbox pull without a remote, private restarts, and the pid checks
// that guard every kill.
#include "manager/core/restart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/core/launch.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/registry.hpp"
#include "manager/core/stop.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/vault.hpp"
#include "platform/folders.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/tar_writer.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
namespace json = common::json;

constexpr std::string_view kMasterKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using testing::freeTcpPort;

RegistryOptions onePortRegistry() {
  RegistryOptions o;
  o.firstPort = o.lastPort = freeTcpPort();
  o.sweepPeriod = std::chrono::milliseconds(0);
  return o;
}

RegistryOptions noSweepRegistry() {
  RegistryOptions o;
  o.sweepPeriod = std::chrono::milliseconds(0);
  return o;
}

std::string readText(const std::string& path) {
  auto t = common::readFile(path);
  return t ? *t : std::string("<unreadable: ") + t.error().message() + ">";
}

// The environment of a running process, by name.
std::map<std::string, std::string> processEnv(pid_t pid) {
  std::map<std::string, std::string> env;
  std::string raw = readText(fmt::format("/proc/{}/environ", pid));
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\0', pos);
    if (end == std::string::npos) end = raw.size();
    std::string entry = raw.substr(pos, end - pos);
    if (auto eq = entry.find('='); eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    pos = end + 1;
  }
  return env;
}

// How many of the tarball refresh's work folders an instance folder holds.
int refreshStages(const std::string& instanceDir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(instanceDir)) {
    if (e.path().filename().string().starts_with(kRefreshStagePrefix)) ++n;
  }
  return n;
}

// Everything below a folder, by path relative to it: the kind, the permission bits and the
// SHA-256 of a file's bytes or the text of a link. Links are not followed.
std::map<std::string, std::string> treeState(const std::string& dir) {
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto st = e.symlink_status();
    std::string what = fmt::format("{:o} ", static_cast<unsigned>(st.permissions()));
    if (fs::is_symlink(st)) {
      what += "link " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      what += "folder";
    } else {
      what += "file " + common::sha256Hex(readText(e.path().string()));
    }
    state[e.path().lexically_relative(dir).string()] = what;
  }
  return state;
}

// A process that is no server at all (an attached child, killed when dropped).
platform::Child startSleeper() {
  platform::SpawnOptions o;
  o.program = "sleep";
  o.args = {"120"};
  auto c = platform::spawn(o);
  if (!c) std::abort();
  return std::move(*c);
}

// Every test has its own home, data, runtime, temporary and instances folders, a master key,
// node from PATH and the fake npm in front of it.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::resolveBinary("node")) GTEST_SKIP() << "node is needed";
    fs::create_directories(tmp / "toolboxes");
    setEnv("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
    setEnv("KESSIMBAR_MASTER_KEY", std::string(kMasterKeyHex));
    setEnv("PATH", testing::fixturePath("fake-npm") + ":" + platform::getEnv("PATH"));
    setEnv("FAKE_NPM_CREATE", "1");
    for (const char* name : {"KESSIMBAR_FIXTURE_HEALTH", "KESSIMBAR_FIXTURE_SERVER_ID",
                             "KESSIMBAR_FIXTURE_START_DELAY_MS", "KESSIMBAR_FIXTURE_EXIT",
                             "KESSIMBAR_SERVER_SOURCE", "FAKE_NPM_EXIT"}) {
      setEnv(name, std::nullopt);
    }
    instancesRoot = tmp / "instances";
    toolboxesRoot = tmp / "toolboxes";
    testing::copyFixtureAsGitRepo("toolbox", toolboxesRoot + "/mytools");
  }

  // Ends the servers this test started. Most of them were already ended by a restart, and an
  // ended pid may name another program by now: only a process working in this test's folder
  // is ended.
  void TearDown() override {
    const std::string own = fs::canonical(tmp.path()).string() + "/";
    for (pid_t pid : started) {
      auto cwd = platform::processCwd(pid);
      if (cwd && cwd->starts_with(own)) (void)terminateProcess(pid);
    }
  }

  void setEnv(const std::string& name, std::optional<std::string> value) {
    tmp.set(name, std::move(value));
  }

  // The server source as a tarball at a fixed path (KESSIMBAR_SERVER_SOURCE names it), built
  // from the fixture application, changed by `edit` first.
  std::string writeServerTarball(const std::function<void(const std::string&)>& edit = {}) {
    const std::string src = tmp / ("src-" + std::to_string(tarballs++));
    testing::copyFixture("server-app", src);
    if (edit) edit(src);
    const std::string tgz = tmp / "server.tar.gz";
    testing::tarGzFromDir(src, tgz);
    setEnv("KESSIMBAR_SERVER_SOURCE", tgz);
    return tgz;
  }

  LaunchResult launch(ServerRegistry& reg, const std::string& source,
                      const std::string& toolboxId = "mytools") {
    LaunchConfig cfg{toolboxesRoot, source, &reg, {}, std::chrono::milliseconds(2'000)};
    LaunchOptions opts;
    opts.ToolboxID = toolboxId;
    auto r = LaunchServer(opts, cfg);
    if (!r) ADD_FAILURE() << r.error().message();
    if (!r) return {};
    started.push_back(r->PID);
    return *r;
  }

  // The checks every successful restart must pass.
  void expectRestarted(const RestartResult& r, ServerRegistry& reg, int port, bool isPrivate) {
    started.push_back(r.NewPID);
    const std::string instanceDir = instancesRoot + "/" + r.ServerID;
    EXPECT_EQ(r.Port, port);
    EXPECT_TRUE(platform::processAlive(r.NewPID));
    EXPECT_TRUE(checkServerProcess(r.NewPID, instanceDir + "/server"));
    EXPECT_EQ(readText(instanceDir + "/server.pid"), std::to_string(r.NewPID));
    auto row = reg.GetServer(r.ServerID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, kStatusRunning);
    EXPECT_EQ(row->Port, port);
    EXPECT_EQ(row->PID, r.NewPID);
    EXPECT_EQ(row->Private, isPrivate);
    EXPECT_EQ(row->Name, "Fixture Toolbox");
  }

  const std::string systemPath = platform::getEnv("PATH");  // before the fake npm joins it
  testing::IsolatedMachine tmp;
  std::string instancesRoot;
  std::string toolboxesRoot;
  std::vector<pid_t> started;
  vault::PrivateVaults vaults;

 private:
  int tarballs = 0;
};

TEST_F(RestartTest, KeepsThePortAndStartsANewProcess) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  const std::string instanceDir = l.CombinedCloneRoot;
  testing::writeText(instanceDir + "/.no-autostart", "held\n");
  std::vector<std::pair<std::string, int>> repointed;
  RestartOptions opts;
  opts.repointTunnel = [&](const std::string& id, int port) { repointed.emplace_back(id, port); };

  LogCapture logs;
  auto r = RestartServer(l.ServerID, "", reg, vaults, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OldPID, l.PID);
  EXPECT_NE(r->NewPID, l.PID);
  EXPECT_FALSE(platform::processAlive(l.PID));
  expectRestarted(*r, reg, l.Port, false);
  EXPECT_FALSE(fs::exists(instanceDir + "/.no-autostart"));
  EXPECT_EQ(repointed, (std::vector<std::pair<std::string, int>>{{l.ServerID, l.Port}}));
  EXPECT_EQ(json::compact(toJSON(*r)),
            fmt::format(R"({{"serverId":"{}","port":{},"oldPid":{},"newPid":{}}})", l.ServerID,
                        l.Port, l.PID, r->NewPID));
  EXPECT_THAT(logs.text(),
              HasSubstr(fmt::format("restart: killing pid={} for {}", l.PID, l.ServerID)));
  EXPECT_THAT(logs.text(), HasSubstr("cleared .no-autostart in " + instanceDir));

  // A registry that does not know the server (a fresh daemon): the port comes from
  // config.json and the old process from the verified pid file.
  ServerRegistry fresh(noSweepRegistry());
  auto again = RestartServer(l.ServerID, "", fresh, vaults);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->OldPID, r->NewPID);
  EXPECT_FALSE(platform::processAlive(r->NewPID));
  expectRestarted(*again, fresh, l.Port, false);
  EXPECT_THAT(logs.text(),
              HasSubstr(fmt::format("restart: {} not in registry; using port {} from config.json",
                                    l.ServerID, l.Port)));
}

// Two restarts of one server at once run one after the other: the second ends the process
// the first started, so exactly one server is left and the registry names it.
TEST_F(RestartTest, ConcurrentRestartsOfOneServerAreSerialised) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);

  common::Result<RestartResult> a = common::fail("not run"), b = common::fail("not run");
  std::thread ta([&] { a = RestartServer(l.ServerID, "", reg, vaults); });
  std::thread tb([&] { b = RestartServer(l.ServerID, "", reg, vaults); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  started.push_back(a->NewPID);
  started.push_back(b->NewPID);
  const RestartResult& first = a->OldPID == l.PID ? *a : *b;
  const RestartResult& second = a->OldPID == l.PID ? *b : *a;
  EXPECT_EQ(first.OldPID, l.PID);
  EXPECT_EQ(second.OldPID, first.NewPID);
  EXPECT_FALSE(platform::processAlive(first.NewPID));
  EXPECT_TRUE(platform::processAlive(second.NewPID));
  EXPECT_EQ(reg.GetServer(l.ServerID)->PID, second.NewPID);
}

// A stop that comes while a restart of the server runs waits for it and then ends the server that
// restart started. Acting at once, on the records from before the restart, it ended nothing, and
// the restart went on to start a server, lift the stop's hold-down and record it running.
TEST_F(RestartTest, AStopDuringARestartEndsTheServerTheRestartStarted) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  // The old server is gone, and something else holds the port: the restart waits for it.
  ASSERT_TRUE(terminateProcess(l.PID));
  ASSERT_TRUE(waitPortFree(l.Port, std::chrono::seconds(20)));
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(l.Port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  LogCapture logs;
  RestartOptions opts;
  opts.PortFreeTimeout = std::chrono::minutes(1);
  common::Result<RestartResult> restarted = common::fail("not run");
  std::thread restart([&] { restarted = RestartServer(l.ServerID, "", reg, vaults, opts); });
  ASSERT_TRUE(logs.waitFor(fmt::format("not ending pid {}", l.PID)));  // now waiting for the port

  std::atomic<bool> stopDone = false;
  common::Result<StopResult> stopped = common::fail("not run");
  std::thread stop([&] {
    stopped = StopServer(l.ServerID, reg, vaults);
    stopDone = true;
  });
  EXPECT_TRUE(testing::eventually(
      [&] { return stopDone || logs.contains("stop: waiting for the restart of " + l.ServerID); },
      std::chrono::seconds(20)));
  ::close(holder);
  restart.join();
  stop.join();

  ASSERT_TRUE(restarted) << restarted.error().message();
  started.push_back(restarted->NewPID);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->Stopped);
  EXPECT_TRUE(testing::eventually([&] { return !platform::processAlive(restarted->NewPID); },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(reg.GetServer(l.ServerID)->Status, kStatusStopped);
  EXPECT_TRUE(fs::exists(l.CombinedCloneRoot + "/.no-autostart"));
  EXPECT_FALSE(fs::exists(l.CombinedCloneRoot + "/server.pid"));
}

// An automatic restart (the start-up restore's, the supervisor's) looks at the server again once
// it holds the restart lock: a stop, a hold-down, a restart or a release that came while it
// waited for its turn holds, and nothing is started. Only when nothing changed does it restart.
TEST_F(RestartTest, AnAutomaticRestartLooksAgainUnderTheRestartLock) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  ASSERT_TRUE(terminateProcess(l.PID));  // found down
  const std::string marker = l.CombinedCloneRoot + "/.no-autostart";
  const AutoRestartBasis restored{"stopped", std::nullopt};    // the start-up restore's
  const AutoRestartBasis supervised{"running", l.PID, false};  // the supervisor's
  struct Case {
    std::string name;
    AutoRestartBasis basis;
    std::function<void()> meanwhile;
    std::string skipped;  // "" when the server is to be restarted
    std::string_view statusAfter;
    bool markerAfter = false;  // an automatic restart never removes the marker
  };
  const std::string id = l.ServerID;
  const Case cases[] = {
      {"stopped and held down by a stop", restored,
       [&] {
         testing::writeText(marker, std::string(kNoAutostartMarkerText));
         reg.MarkStopped(id);
       },
       id + " is held down (.no-autostart)", kStatusStopped, true},
      {"found down by the restore, then its autostart set to manual", restored,
       [&] { testing::writeText(marker, "held by lifecycle setting\n"); },
       id + " is held down (.no-autostart)", kStatusStopped, true},
      // The restart and the setting are the user's: the server runs, and its row says so.
      {"found down by the restore, then restarted and set to manual", restored,
       [&] {
         reg.adoptInternal(id, l.Port, std::nullopt, 4242, false);
         testing::writeText(marker, "held by lifecycle setting\n");
       },
       id + " changed meanwhile (now running, pid 4242)", kStatusRunning, true},
      // Keepalive follows the row: a running server whose autostart is "manual" is respawned,
      // and keeps its setting.
      {"kept alive with its autostart manual", supervised,
       [&] { testing::writeText(marker, "held by lifecycle setting\n"); }, "", kStatusRunning,
       true},
      {"restarted meanwhile", supervised,
       [&] { reg.adoptInternal(id, l.Port, std::nullopt, 4242, false); },
       id + " changed meanwhile (now running, pid 4242)", kStatusRunning},
      {"released meanwhile", restored, [&] { reg.ReleaseServer(id); },
       id + " is no longer registered", ""},
      {"nothing changed", restored, [] {}, "", kStatusRunning},
  };
  LogCapture logs;
  std::size_t waits = 0;
  for (const Case& c : cases) {
    fs::remove(marker);
    if (c.basis.Status == "running") {
      reg.adoptInternal(id, l.Port, std::nullopt, c.basis.PID, false);
    } else {
      reg.ReleaseServer(id);
      reg.AddOfflineServer(id, l.Port, std::nullopt);
    }
    // A stop holds the server's lock until the restart is waiting for it.
    std::promise<void> held, release;
    std::thread stop([&] {
      auto lock = serverRestartLock(id);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    common::Result<AutoRestartOutcome> outcome = common::fail("not run");
    std::thread restart([&] { outcome = AutoRestartServer(id, c.basis, reg, vaults); });
    const std::string waiting = "restart: " + id + " waits for the restart or stop of it in progress";
    EXPECT_TRUE(testing::eventually([&] { return logs.count(waiting) > waits; },
                                    std::chrono::seconds(20)))
        << c.name;
    ++waits;
    c.meanwhile();
    release.set_value();
    stop.join();
    restart.join();

    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(outcome->Restarted, c.skipped.empty()) << c.name;
    EXPECT_EQ(outcome->Skipped, c.skipped) << c.name;
    const auto row = reg.GetServer(id);
    EXPECT_EQ(row ? row->Status : std::string(), c.statusAfter) << c.name;
    EXPECT_EQ(fs::exists(marker), c.markerAfter) << c.name;
    if (!c.skipped.empty()) {
      EXPECT_FALSE(platform::portInUse(l.Port)) << c.name << ": nothing was started";
    } else {
      expectRestarted({id, l.Port, std::nullopt, row->PID.value_or(0)}, reg, l.Port, false);
      // Found down again for the next case.
      ASSERT_TRUE(terminateProcess(row->PID.value_or(0))) << c.name;
      ASSERT_TRUE(testing::eventually([&] { return !platform::portInUse(l.Port); },
                                      std::chrono::seconds(20)))
          << c.name;
    }
  }
}

// A server that is not a git clone is re-extracted from the tarball: the new code and its
// capabilities arrive, the instance keeps its certificate, its packages and its settings.
TEST_F(RestartTest, TarballRefreshKeepsCertsPackagesAndSettings) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  const std::string serverDir = l.CombinedCloneRoot + "/server";
  const std::string cert = readText(serverDir + "/certs/cert.pem");
  const std::string oldConfig = readText(serverDir + "/config.json");
  testing::writeText(serverDir + "/node_modules/kept.txt", "kept");
  testing::writeText(serverDir + "/stale.js", "old code");
  writeServerTarball([](const std::string& src) {
    testing::writeText(src + "/config.json", R"({"capabilities": ["files", "maps"]})");
    testing::writeText(src + "/VERSION", "2");
  });

  auto r = RestartServer(l.ServerID, "server", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  expectRestarted(*r, reg, l.Port, false);
  EXPECT_EQ(readText(serverDir + "/VERSION"), "2");
  EXPECT_FALSE(fs::exists(serverDir + "/stale.js"));
  EXPECT_EQ(readText(serverDir + "/certs/cert.pem"), cert);
  EXPECT_EQ(readText(serverDir + "/node_modules/kept.txt"), "kept");

  auto before = json::parse(oldConfig);
  ASSERT_TRUE(before);
  json::Value expected = *before;
  expected["capabilities"] = json::Value::array({"files", "maps"});
  json::sortKeys(expected, true);
  EXPECT_EQ(readText(serverDir + "/config.json"), json::indented(expected, true));
  EXPECT_EQ(testing::fileMode(serverDir + "/config.json"), 0644u);
  EXPECT_EQ(refreshStages(l.CombinedCloneRoot), 0) << "the refresh's work folder stays behind";
}

// An extraction that fails after it wrote part of the new tree (a stray file, a certs folder):
// certs, node_modules and the instance's config.json are as they were, the work folder is
// gone, and the old server was not touched (the failure comes before any kill).
TEST_F(RestartTest, FailedExtractionKeepsCertsPackagesAndSettings) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  const std::string serverDir = l.CombinedCloneRoot + "/server";
  const std::string cert = readText(serverDir + "/certs/cert.pem");
  const std::string key = readText(serverDir + "/certs/key.pem");
  const std::string config = readText(serverDir + "/config.json");

  RestartOptions opts;
  opts.extract = [](const std::string&, const std::string& dest) -> common::Status {
    fs::create_directories(dest + "/certs");
    testing::writeText(dest + "/half-written.js", "");
    return common::fail("unexpected EOF");
  };
  auto r = RestartServer(l.ServerID, "server", reg, vaults, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server refresh: extract server tarball: unexpected EOF");
  EXPECT_EQ(readText(serverDir + "/certs/cert.pem"), cert);
  EXPECT_EQ(readText(serverDir + "/certs/key.pem"), key);
  EXPECT_TRUE(fs::exists(serverDir + "/node_modules/.fake-npm"));
  EXPECT_EQ(readText(serverDir + "/config.json"), config);
  EXPECT_EQ(refreshStages(l.CombinedCloneRoot), 0);
  EXPECT_TRUE(platform::processAlive(l.PID));
  EXPECT_EQ(reg.GetServer(l.ServerID)->PID, l.PID);
}

// A refresh from a tarball that the extraction refuses after it made a link and turned it
// outward ("public" ends up leading to the folder that holds the instances root): the server
// folder is exactly as it was, with the running server's code and nothing of the new tree.
TEST_F(RestartTest, RefusedTarballRefreshLeavesTheServerFolderAsItWas) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  const std::string serverDir = l.CombinedCloneRoot + "/server";
  const auto before = treeState(serverDir);
  ASSERT_TRUE(before.contains("app.js") && before.contains("certs/cert.pem") &&
              before.contains("node_modules/.fake-npm"));

  using Type = testing::TarEntry::Type;
  testing::writeTarGz(tmp / "server.tar.gz",
                      {{"app.js", Type::File, "// new code\n"},
                       {"x/y/z", Type::Dir, "", 0755},
                       {"public", Type::Symlink, "", 0777, "x/y/z/../../.."},
                       {"x/y/z", Type::Symlink, "", 0777, "../.."},
                       {"../evil", Type::File, "evil"}});
  auto r = RestartServer(l.ServerID, "server", reg, vaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "server refresh: extract server tarball: tarball entry escapes dest: ../evil");
  EXPECT_EQ(treeState(serverDir), before);
  EXPECT_EQ(refreshStages(l.CombinedCloneRoot), 0);
  EXPECT_TRUE(platform::processAlive(l.PID));
  EXPECT_EQ(reg.GetServer(l.ServerID)->PID, l.PID);
}

// A toolbox seed runs nothing of its own when the restart installs its packages with the real
// npm: not its four install scripts, not those of its dependency, and its .npmrc can neither
// name another git for fetching that dependency nor make the install global (which would put
// its bin on the search path). The server's own install keeps its scripts.
TEST_F(RestartTest, AToolboxInstallRunsNothingOfTheSeed) {
  setEnv("PATH", systemPath);  // the real npm
  if (!platform::resolveBinary("npm") || !platform::resolveBinary("git")) {
    GTEST_SKIP() << "npm and git are needed";
  }
  const std::string markers = tmp / "markers";
  fs::create_directories(markers);
  auto touch = [&](const std::string& name) { return "touch " + markers + "/" + name; };
  auto scripts = [&](const std::string& who) {
    json::Value v = json::Value::object();
    for (const char* s : {"preinstall", "install", "postinstall", "prepare"}) {
      v[s] = touch(who + "-" + s);
    }
    return v;
  };

  const std::string dep = tmp / "dep";
  fs::create_directories(dep);
  json::Value depPackage = {{"name", "dep"}, {"version", "1.0.0"}, {"scripts", scripts("dep")}};
  testing::writeText(dep + "/package.json", json::indented(depPackage, true));
  testing::makeGitRepo(dep);

  const std::string seed = tmp / "seed";
  testing::copyFixture("toolbox", seed);
  json::Value seedPackage = {{"name", "scripted-toolbox"},
                             {"version", "1.0.0"},
                             {"scripts", scripts("seed")},
                             {"bin", {{"seed-bin", "tools/hello.js"}}},
                             {"dependencies", {{"dep", "git+file://" + dep}}}};
  testing::writeText(seed + "/package.json", json::indented(seedPackage, true));
  testing::writeExecutable(seed + "/fetch", "#!/bin/sh\n" + touch("seed-git") + "\nexec git \"$@\"\n");
  testing::writeText(seed + "/.npmrc", "git=./fetch\nglobal=true\nlocation=global\n");
  testing::zipFromDir(seed).writeTo(toolboxesRoot + "/scripted.kpak");

  setEnv("npm_config_prefix", tmp / "npm-global");  // where a global install would go
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball([&](const std::string& src) {
                                  auto pkg = json::parse(readText(src + "/package.json")).value();
                                  pkg["scripts"] = {{"postinstall", touch("server-postinstall")}};
                                  testing::writeText(src + "/package.json", json::indented(pkg, true));
                                }),
                                "scripted");
  ASSERT_GT(l.PID, 0);
  const std::string toolboxDir = l.CombinedCloneRoot + "/toolbox";
  ASSERT_TRUE(fs::exists(toolboxDir + "/.npmrc"));
  ASSERT_FALSE(fs::exists(toolboxDir + "/node_modules"));

  auto r = RestartServer(l.ServerID, "", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  started.push_back(r->NewPID);
  EXPECT_TRUE(fs::exists(toolboxDir + "/node_modules/dep/package.json"));
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(markers)) ran.push_back(e.path().filename());
  EXPECT_THAT(ran, ::testing::ElementsAre("server-postinstall"));
  EXPECT_FALSE(fs::exists(tmp / "npm-global"));
}

// Pids that fail the identity check are never ended: here the registry names a
// process that is not that instance's node. Without a pid file the restart leaves it and the
// real server alone and fails on the busy port; with the pid file naming the real server, that
// one is ended instead and the restart succeeds.
TEST_F(RestartTest, UntrustedRegistryPidIsNotKilled) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  platform::Child sleeper = startSleeper();
  reg.adoptInternal(l.ServerID, l.Port, std::nullopt, sleeper.pid(), false);
  const std::string pidFile = l.CombinedCloneRoot + "/server.pid";
  const std::string pidText = readText(pidFile);
  fs::remove(pidFile);

  LogCapture logs;
  RestartOptions opts;
  opts.PortFreeTimeout = std::chrono::milliseconds(300);
  auto r = RestartServer(l.ServerID, "", reg, vaults, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("restart: port {0} still in use after 300ms — stop whatever is holding "
                        "port {0} and retry",
                        l.Port));
  EXPECT_TRUE(platform::processAlive(sleeper.pid()));
  EXPECT_TRUE(platform::processAlive(l.PID));
  EXPECT_THAT(logs.text(), HasSubstr(fmt::format("not ending pid {}", sleeper.pid())));

  testing::writeText(pidFile, pidText);
  r = RestartServer(l.ServerID, "", reg, vaults, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OldPID, l.PID);
  EXPECT_FALSE(platform::processAlive(l.PID));
  EXPECT_TRUE(platform::processAlive(sleeper.pid()));
  expectRestarted(*r, reg, l.Port, false);
}

// An unlocked private server restarts from its vault folder with the vault key in its
// environment, without the secret-bearing variables and without the per-server secrets; it
// cannot be destroyed, and a stop removes its registry row.
TEST_F(RestartTest, PrivateServerRestartsWithTheVaultKeyOnly) {
  ServerRegistry reg(onePortRegistry());
  const LaunchResult l = launch(reg, writeServerTarball());
  ASSERT_GT(l.PID, 0);
  ASSERT_TRUE(setSecret(l.ServerID, "API_TOKEN", "per-server-secret"));
  vault::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  const common::Bytes salt(16, 7);
  vault::VaultMetadata meta;
  meta.ServerID = l.ServerID;
  meta.Port = l.Port;
  ASSERT_TRUE(vault::WriteVault(l.CombinedCloneRoot, salt, key, meta));
  ASSERT_TRUE(vaults.LoadVaultFromDisk(l.CombinedCloneRoot));
  ASSERT_EQ(vaults.UnlockWithKey(key).size(), 1u);

  auto r = RestartServer(l.ServerID, "", reg, vaults);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OldPID, l.PID);
  expectRestarted(*r, reg, l.Port, true);
  auto env = processEnv(r->NewPID);
  EXPECT_EQ(env["KESSIMBAR_VAULT_KEY"], vault::keyHex(key));
  EXPECT_EQ(env["PATH"], platform::childPATH());
  EXPECT_FALSE(env.contains("API_TOKEN"));
  EXPECT_FALSE(env.contains("KESSIMBAR_MASTER_KEY"));

  auto destroyed = DestroyServer(l.ServerID, reg, vaults);
  ASSERT_FALSE(destroyed);
  EXPECT_THAT(destroyed.error().message(),
              HasSubstr("refusing to destroy private server " + l.ServerID));
  EXPECT_TRUE(platform::processAlive(r->NewPID));

  auto stopped = StopServer(l.ServerID, reg, vaults);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->Stopped);
  EXPECT_FALSE(platform::processAlive(r->NewPID));
  EXPECT_FALSE(reg.GetServer(l.ServerID));
}

// Restarts that fail before anything is ended, on instance folders built by hand.
class RestartErrorsTest : public RestartTest {
 protected:
  std::string makeInstance(const std::string& id, const std::string& config) {
    const std::string dir = instancesRoot + "/" + id;
    fs::create_directories(dir + "/server");
    fs::create_directories(dir + "/logs");
    testing::writeText(dir + "/server/config.json", config);
    return dir;
  }
};

TEST_F(RestartErrorsTest, PortMissingFromRegistryAndConfig) {
  ServerRegistry reg(noSweepRegistry());
  struct Case {
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"port": 0})", "config.json missing or zero `port` field"},
      {R"({"port": 70000})", "config.json missing or zero `port` field"},
      {R"({"network": "any"})", "config.json missing or zero `port` field"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    makeInstance("srv", c.config);
    auto r = RestartServer("srv", "", reg, vaults);
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().message(), "restart: registry miss and disk fallback failed: " + c.error)
        << c.config;
  }

  auto r = RestartServer("ghost", "", reg, vaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server dir not found: " + instancesRoot + "/ghost/server (stat " +
                                     instancesRoot + "/ghost/server: no such file or directory)");
  for (const char* bad : {"", ".", "..", "a/b", "../instances"}) {
    r = RestartServer(bad, "", reg, vaults);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid server id") << bad;
  }
}

// A toolbox seeded without git becomes a repository with one commit, then the pull stops: it
// has no remote.
TEST_F(RestartErrorsTest, ToolboxPullWithoutRemote) {
  ServerRegistry reg(noSweepRegistry());
  const std::string dir = makeInstance("srv", R"({"port": 9099})");
  testing::copyFixture("toolbox", dir + "/toolbox");

  auto r = RestartServer("srv", "toolbox", reg, vaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "toolbox pull: this toolbox has no remote to pull from (it was seeded from a .kpak) — "
            "edits live only in this instance; `git remote add origin <url>` in " +
                dir + "/toolbox to enable --pull toolbox");
  EXPECT_EQ(testing::runTestGit(dir + "/toolbox", {"rev-list", "--count", "HEAD"}), "1\n");
}

// A toolbox whose .git is an empty folder, in an instances root kept in a repository whose
// origin has moved on: git would pass over that .git and pull the enclosing repository.
TEST_F(RestartErrorsTest, ToolboxPullNeverPullsARepositoryAroundTheToolbox) {
  ServerRegistry reg(noSweepRegistry());
  const std::string dir = makeInstance("srv", R"({"port": 9099})");
  testing::copyFixture("toolbox", dir + "/toolbox");
  fs::create_directories(dir + "/toolbox/.git");
  using testing::runTestGit;
  runTestGit(instancesRoot, {"init", "--quiet"});
  runTestGit(instancesRoot, {"add", "srv/server/config.json"});
  runTestGit(instancesRoot, {"commit", "--quiet", "-m", "home"});
  const std::string head = runTestGit(instancesRoot, {"rev-parse", "HEAD"});
  runTestGit(tmp.path(), {"clone", "--quiet", "--bare", instancesRoot, tmp / "home.git"});
  runTestGit(tmp.path(), {"clone", "--quiet", tmp / "home.git", tmp / "elsewhere"});
  runTestGit(tmp / "elsewhere", {"commit", "--quiet", "--allow-empty", "-m", "later"});
  runTestGit(tmp / "elsewhere", {"push", "--quiet", "origin", "HEAD:main"});
  runTestGit(instancesRoot, {"remote", "add", "origin", tmp / "home.git"});
  runTestGit(instancesRoot, {"fetch", "--quiet", "origin"});
  runTestGit(instancesRoot, {"branch", "--quiet", "--set-upstream-to=origin/main", "main"});

  auto r = RestartServer("srv", "toolbox", reg, vaults);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      "toolbox pull: the instance toolbox is not a git repo: git [rev-parse --git-dir]"))
      << r.error().message();
  EXPECT_EQ(runTestGit(instancesRoot, {"rev-parse", "HEAD"}), head);
}

// A server folder with a certificate and its own config.json, and the server source: a tarball
// of the fixture application, changed by the test first.
class RefreshServerFromTarball : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "tmp");
    testing::copyFixture("server-app", src);
    fs::create_directories(serverDir + "/certs");
    testing::writeText(serverDir + "/certs/cert.pem", "CERT");
    testing::writeText(serverDir + "/config.json", config);
  }

  void packSource() { testing::tarGzFromDir(src, tmp / "server.tar.gz"); }

  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp / "tmp"};
  ScopedEnv source{"KESSIMBAR_SERVER_SOURCE", tmp / "server.tar.gz"};
  const std::string src = tmp / "src";
  const std::string serverDir = tmp / "inst/server";
  const std::string config = "{\n  \"port\": 9050\n}\n";
};

// A new config.json that cannot be merged fails the refresh before the old code is replaced.
TEST_F(RefreshServerFromTarball, FailedMergeLeavesTheServerFolderAsItWas) {
  testing::writeText(src + "/config.json", "{not json");
  packSource();
  testing::writeText(serverDir + "/app.js", "// old code\n");
  const auto before = treeState(serverDir);

  auto st = refreshServerFromTarball(serverDir);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("parse new config.json: "));
  EXPECT_EQ(treeState(serverDir), before);
  EXPECT_EQ(refreshStages(tmp / "inst"), 0);

  ScopedEnv notTarball("KESSIMBAR_SERVER_SOURCE", tmp / "src");
  st = refreshServerFromTarball(serverDir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server clone has no .git and source \"" + src +
                                      "\" is not a tarball — nothing to refresh from");
}

// The refresh swaps the code by renaming entries, which works only within one file system: with
// the temporary folder on a tmpfs of its own (a private mount namespace, so nothing outside this
// test sees it) the refresh still succeeds.
TEST_F(RefreshServerFromTarball, WorksWithTheTemporaryFolderOnAnotherFileSystem) {
  ScopedEnv path("PATH", testing::fixturePath("fake-npm") + ":" + platform::getEnv("PATH"));
  ScopedEnv create("FAKE_NPM_CREATE", "1");
  testing::writeText(src + "/VERSION", "2");
  packSource();
  fs::create_directories(serverDir + "/node_modules");
  testing::writeText(serverDir + "/node_modules/kept.txt", "kept");
  const std::string result = tmp / "result";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto done = [&](int code, const std::string& text) {
      (void)common::writeFileMode(result, text, 0644);
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) done(77, "unshare: " + common::Error::errnoText(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tmp / "tmp").c_str(), "tmpfs", 0, "size=8m") != 0) {
      done(77, "mount: " + common::Error::errnoText(errno));
    }
    auto st = refreshServerFromTarball(serverDir);
    done(st ? 0 : 1, st ? "ok" : st.error().message());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << readText(result);
  EXPECT_EQ(WEXITSTATUS(status), 0) << readText(result);
  EXPECT_EQ(readText(serverDir + "/VERSION"), "2");
  EXPECT_EQ(readText(serverDir + "/certs/cert.pem"), "CERT");
  EXPECT_EQ(readText(serverDir + "/node_modules/kept.txt"), "kept");
  EXPECT_EQ(refreshStages(tmp / "inst"), 0);
}

// A git-cloned server pulls fast-forward; the instance's config.json keeps its own keys and
// takes the new capabilities. A failed pull writes the instance's file back.
TEST(GitPullPreservingConfig, KeepsInstanceKeysAndTakesNewCapabilities) {
  TempDir tmp;
  ScopedEnv runtime("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
  ScopedEnv gitGlobal("GIT_CONFIG_GLOBAL", "/dev/null");
  ScopedEnv gitSystem("GIT_CONFIG_SYSTEM", "/dev/null");
  const std::string origin = tmp / "origin";
  testing::copyFixture("server-app", origin);
  testing::makeGitRepo(origin);
  const std::string serverDir = tmp / "inst/server";
  fs::create_directories(tmp / "inst");
  testing::runTestGit(tmp.path(), {"clone", "--quiet", "--", origin, serverDir});
  testing::writeText(serverDir + "/config.json",
                     R"({"capabilities": ["files"], "port": 9051, "network": "any"})");

  testing::writeText(origin + "/config.json", R"({"capabilities": ["maps"]})");
  testing::writeText(origin + "/NEW", "new");
  testing::runTestGit(origin, {"add", "-A"});
  testing::runTestGit(origin, {"commit", "--quiet", "-m", "next"});

  ASSERT_TRUE(gitPullPreservingConfig(serverDir));
  EXPECT_EQ(readText(serverDir + "/NEW"), "new");
  EXPECT_EQ(readText(serverDir + "/config.json"),
            "{\n  \"capabilities\": [\n    \"maps\"\n  ],\n  \"network\": \"any\",\n"
            "  \"port\": 9051\n}\n");

  const std::string mine = R"({"port": 9052})";
  testing::writeText(serverDir + "/config.json", mine);
  fs::remove_all(origin);
  auto st = gitPullPreservingConfig(serverDir);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("pull --ff-only"));
  EXPECT_EQ(readText(serverDir + "/config.json"), mine);
}

TEST(NeedsNpmInstall, ComparesPackageJsonWithTheInstallStamp) {
  TempDir tmp;
  const std::string dir = tmp.path();
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto touch = [&](const std::string& rel, std::chrono::seconds offset) {
    fs::last_write_time(dir + "/" + rel, t0 + offset);
  };
  EXPECT_FALSE(needsNpmInstall(dir)) << "no package.json";
  testing::writeText(dir + "/package.json", "{}");
  EXPECT_TRUE(needsNpmInstall(dir)) << "no node_modules";

  fs::create_directories(dir + "/node_modules");
  touch("package.json", std::chrono::seconds(10));
  touch("node_modules", std::chrono::seconds(10));
  EXPECT_FALSE(needsNpmInstall(dir)) << "equal times";
  touch("node_modules", std::chrono::seconds(5));
  EXPECT_TRUE(needsNpmInstall(dir)) << "older folder";

  // The lock file inside node_modules wins over the folder's own time.
  testing::writeText(dir + "/node_modules/.package-lock.json", "{}");
  touch("node_modules/.package-lock.json", std::chrono::seconds(20));
  touch("node_modules", std::chrono::seconds(5));
  EXPECT_FALSE(needsNpmInstall(dir));
  touch("node_modules/.package-lock.json", std::chrono::seconds(1));
  touch("node_modules", std::chrono::seconds(30));
  EXPECT_TRUE(needsNpmInstall(dir));
}

TEST(RestartResultJSON, OmitsAnUnknownOldPid) {
  RestartResult r{"abc", 9001, std::nullopt, 42};
  EXPECT_EQ(json::compact(toJSON(r)), R"({"serverId":"abc","port":9001,"newPid":42})");
}

}  // namespace
}  // namespace kessimbar::manager
