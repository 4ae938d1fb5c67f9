// Starts the real manager daemon on a temporary root inside a network namespace of its own,
// launches the fixture server application through the API, lists it, restarts and stops it
// with the command line and shuts the daemon down.
#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApi = "https://127.0.0.1:41250";

// One HTTPS request through node (the daemon's certificate is self-signed; loopback only).
struct Reply {
  int status = 0;
  std::string body;
};

Reply request(const std::string& method, const std::string& path, const std::string& body = {}) {
  static const char* script = R"JS(
const [method, url, body] = process.argv.slice(1);
const https = require('https');
const headers = body ? {'Content-Type': 'application/json'} : {};
const req = https.request(url, {method, headers, rejectUnauthorized: false}, (res) => {
  let data = '';
  res.setEncoding('utf8');
  res.on('data', (c) => { data += c; });
  res.on('end', () => { process.stdout.write(res.statusCode + '\n' + data); });
});
req.setTimeout(120000, () => req.destroy(new Error('timeout')));
req.on('error', (e) => { process.stdout.write('0\n' + e.message); });
if (body) req.write(body);
req.end();
)JS";
  platform::SpawnOptions o;
  o.program = "node";
  o.args = {"-e", script, method, std::string(kApi) + path, body};
  auto run = platform::runCapture(o);
  if (!run) return {0, run.error().message()};
  Reply r;
  auto nl = run->out.find('\n');
  if (nl == std::string::npos) return {0, run->out + run->err};
  r.status = std::atoi(run->out.substr(0, nl).c_str());
  r.body = run->out.substr(nl + 1);
  return r;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonServerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::lookPath("node") || !platform::lookPath("git")) {
      GTEST_SKIP() << "node and git are needed";
    }
    // A network namespace of our own (only "lo"): the daemon's fixed ports and its discovery
    // responder touch nothing outside this test.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    platform::SpawnOptions ip;
    ip.program = "ip";
    ip.args = {"link", "set", "lo", "up"};
    auto up = platform::runCombined(ip);
    ASSERT_TRUE(up && up->status.success()) << (up ? up->out : up.error().message());

    for (const char* d : {"home", "data", "config", "run", "programdata", "instances", "tmp",
                          "toolboxes"}) {
      fs::create_directories(tmp / d);
    }
    ::chmod((tmp / "run").c_str(), 0700);
    auto set = [&](const char* name, std::optional<std::string> value) {
      env_.push_back(std::make_unique<testing::ScopedEnv>(name, std::move(value)));
    };
    set("HOME", tmp / "home");
    set("XDG_DATA_HOME", tmp / "data");
    set("XDG_CONFIG_HOME", tmp / "config");
    set("XDG_RUNTIME_DIR", tmp / "run");
    set("ProgramData", tmp / "programdata");
    set("TMPDIR", tmp / "tmp");
    set("KESSIMBAR_INSTANCES_ROOT", tmp / "instances");
    set("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
    set("KESSIMBAR_MASTER_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    set("TOOLBOXES_ROOT", tmp / "toolboxes");
    set("KESSIMBAR_SERVER_SOURCE", tmp / "server-src");
    set("PATH", testing::fixturePath("fake-npm") + ":" + std::getenv("PATH"));
    set("FAKE_NPM_CREATE", "1");
    for (const char* name : {"KESSIMBAR_FIXTURE_HEALTH", "KESSIMBAR_FIXTURE_SERVER_ID",
                             "KESSIMBAR_FIXTURE_START_DELAY_MS", "KESSIMBAR_FIXTURE_EXIT",
                             "KESSIMBAR_ALLOW_SECOND_MANAGER", "KESSIMBAR_BUNDLE_DIR"}) {
      set(name, std::nullopt);
    }
    testing::copyFixtureAsGitRepo("toolbox", tmp / "toolboxes/mytools");
    testing::copyFixtureAsGitRepo("server-app", tmp / "server-src");
  }

  void TearDown() override {
    if (serverPid > 0) (void)platform::killProcess(serverPid);
  }

  // Starts the daemon and returns once it answers /api/info (its self-test takes a while).
  platform::Child startDaemon() {
    platform::SpawnOptions o;
    o.program = KESSIMBAR_MANAGER_BIN;
    o.out = platform::Stdio::appendTo(tmp / "daemon.out");
    o.err = platform::Stdio::appendTo(tmp / "daemon.err");
    auto daemon = platform::spawn(o);
    if (!daemon) throw std::runtime_error(daemon.error().message());
    for (int i = 0; i < 600; ++i) {
      if (request("GET", "/api/info").status == 200) return std::move(*daemon);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("the daemon did not answer: " + readText(tmp / "daemon.err"));
  }

  void shutDown(platform::Child& daemon) {
    EXPECT_EQ(request("POST", "/api/shutdown").status, 200);
    auto status = daemon.wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << readText(tmp / "daemon.err");
  }

  testing::TempDir tmp;
  pid_t serverPid = 0;

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(DaemonServerRoutesTest, LaunchListRestartStopAndShutdown) {
  platform::SpawnOptions o;
  o.program = KESSIMBAR_MANAGER_BIN;
  o.out = platform::Stdio::appendTo(tmp / "daemon.out");
  o.err = platform::Stdio::appendTo(tmp / "daemon.err");
  auto daemon = platform::spawn(o);
  ASSERT_TRUE(daemon) << daemon.error().message();

  // The daemon answers once its self-test and start-up are done.
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = request("GET", "/api/info").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(up) << readText(tmp / "daemon.err");

  Reply launched = request("POST", "/api/servers/launch", R"({"toolboxId":"mytools"})");
  ASSERT_EQ(launched.status, 200) << launched.body << "\n" << readText(tmp / "daemon.err");
  auto result = nlohmann::json::parse(launched.body);
  const std::string serverId = result["serverId"];
  const int port = result["port"];
  serverPid = result["pid"];
  EXPECT_GE(port, 9000);
  EXPECT_LE(port, 9100);
  EXPECT_TRUE(platform::processAlive(serverPid));

  Reply listed = request("GET", "/api/servers");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto servers = nlohmann::json::parse(listed.body)["servers"];
  ASSERT_EQ(servers.size(), 1u) << listed.body;
  EXPECT_EQ(servers[0]["serverId"], serverId);
  EXPECT_EQ(servers[0]["status"], "running");
  EXPECT_EQ(servers[0]["port"], port);
  EXPECT_EQ(servers[0]["pid"], serverPid);
  EXPECT_EQ(servers[0]["toolboxId"].is_string(), true) << listed.body;

  // The command line reaches the same daemon: restart keeps the port and starts a new process;
  // stop ends it and holds it down; a second restart brings it back.
  auto cli = [&](std::vector<std::string> args) {
    platform::SpawnOptions c;
    c.program = KESSIMBAR_MANAGER_BIN;
    c.args = std::move(args);
    auto run = platform::runCombined(c);
    EXPECT_TRUE(run) << (run ? "" : run.error().message());
    return run ? std::make_pair(run->status.code(), run->out) : std::make_pair(-1, std::string());
  };
  auto [restartCode, restartOut] = cli({"restart", serverId});
  ASSERT_EQ(restartCode, 0) << restartOut << readText(tmp / "daemon.err");
  const std::string restartPrefix =
      "restarted " + serverId + " on port " + std::to_string(port) + " (pid " +
      std::to_string(serverPid) + " \u2192 ";
  ASSERT_TRUE(restartOut.starts_with(restartPrefix)) << restartOut;
  const pid_t restartedPid = std::atoi(restartOut.substr(restartPrefix.size()).c_str());
  EXPECT_FALSE(platform::processAlive(serverPid));
  EXPECT_TRUE(platform::processAlive(restartedPid));
  serverPid = restartedPid;

  auto [stopCode, stopOut] = cli({"stop", std::to_string(port)});
  ASSERT_EQ(stopCode, 0) << stopOut << readText(tmp / "daemon.err");
  EXPECT_EQ(stopOut, "stopped " + serverId + " (port " + std::to_string(port) +
                         ") \u2014 held down until next launch/restart\n");
  EXPECT_FALSE(platform::processAlive(serverPid));
  EXPECT_TRUE(fs::exists(tmp / ("instances/" + serverId + "/.no-autostart")));
  listed = request("GET", "/api/servers");
  EXPECT_EQ(nlohmann::json::parse(listed.body)["servers"][0]["status"], "stopped") << listed.body;

  std::tie(restartCode, restartOut) = cli({"restart", serverId});
  ASSERT_EQ(restartCode, 0) << restartOut << readText(tmp / "daemon.err");
  EXPECT_FALSE(fs::exists(tmp / ("instances/" + serverId + "/.no-autostart")));
  listed = request("GET", "/api/servers");
  servers = nlohmann::json::parse(listed.body)["servers"];
  EXPECT_EQ(servers[0]["status"], "running") << listed.body;
  serverPid = servers[0]["pid"];

  Reply stopping = request("POST", "/api/shutdown");
  EXPECT_EQ(stopping.status, 200);
  EXPECT_EQ(stopping.body, "{\"ok\":true,\"stopping\":true}\n");
  auto status = daemon->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << readText(tmp / "daemon.err");
  EXPECT_NE(readText(tmp / "daemon.err").find("shutdown requested via API"), std::string::npos);
  // The server's autoclose is "never": it outlives the daemon.
  EXPECT_TRUE(platform::processAlive(serverPid));
}

// The instances root also holds the manager's own folders; no server route may write into
// them or delete them, even when asked by their exact names.
TEST_F(DaemonServerRoutesTest, ManagerFoldersOfTheRootAreNoInstances) {
  const fs::path root = tmp / "instances";
  fs::create_directories(root / "_archives/tools.git");
  fs::create_directories(root / "toolbox-library/seed1");
  fs::create_directories(root / "_manager");
  std::ofstream(root / "_archives/tools.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root / "toolbox-library/seed1/toolbox.json") << "{}";
  std::ofstream(root / "_manager/secret") << "s";
  platform::Child daemon = startDaemon();

  for (const std::string id : {"_archives", "toolbox-library", "_manager"}) {
    const std::string missing = "no instance for " + id + " at " + (root / id).string();
    Reply r = request("POST", "/api/servers/uninstall",
                      R"({"serverId":")" + id + R"(","confirm":")" + id + R"("})");
    EXPECT_EQ(r.status, 500) << id << " " << r.body;
    EXPECT_NE(r.body.find(missing), std::string::npos) << r.body;
    r = request("POST", "/api/servers/stop", R"({"serverId":")" + id + R"("})");
    EXPECT_EQ(r.status, 500) << id << " " << r.body;
    EXPECT_NE(r.body.find(missing), std::string::npos) << r.body;
    r = request("POST", "/api/servers/lifecycle",
                R"({"serverId":")" + id + R"(","autostart":"manual","autoclose":"daemon-stop"})");
    EXPECT_EQ(r.status, 404) << id << " " << r.body;
    for (const char* marker : {".no-autostart", ".stop-with-manager"}) {
      EXPECT_FALSE(fs::exists(root / id / marker)) << id << " " << marker;
    }
  }
  EXPECT_EQ(readText(root / "_archives/tools.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(readText(root / "toolbox-library/seed1/toolbox.json"), "{}");
  EXPECT_EQ(readText(root / "_manager/secret"), "s");
  shutDown(daemon);
}

// A restart whose health wait fails (the new server answers without an id, which the keepalive
// still counts as alive) leaves its new server running, named only by server.pid
// (the registry row still names the ended process). A later stop ends that server, so the
// next restart finds its port free.
TEST_F(DaemonServerRoutesTest, StopEndsTheServerOfAFailedRestart) {
  platform::Child daemon = startDaemon();
  Reply launched = request("POST", "/api/servers/launch", R"({"toolboxId":"mytools"})");
  ASSERT_EQ(launched.status, 200) << launched.body << "\n" << readText(tmp / "daemon.err");
  auto result = nlohmann::json::parse(launched.body);
  const std::string serverId = result["serverId"];
  const fs::path instance = fs::path(tmp / "instances") / serverId;
  serverPid = result["pid"];

  std::ofstream(instance / "server/fixture-control.json") << R"({"health":"null"})";
  Reply restarted = request("POST", "/api/servers/restart", R"({"serverId":")" + serverId + R"("})");
  ASSERT_EQ(restarted.status, 500) << restarted.body;
  EXPECT_NE(restarted.body.find("/health after restart"), std::string::npos) << restarted.body;
  EXPECT_FALSE(platform::processAlive(serverPid));
  serverPid = std::atoi(readText(instance / "server.pid").c_str());
  ASSERT_GT(serverPid, 0);
  EXPECT_TRUE(platform::processAlive(serverPid));
  fs::remove(instance / "server/fixture-control.json");

  Reply stopped = request("POST", "/api/servers/stop", R"({"serverId":")" + serverId + R"("})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(nlohmann::json::parse(stopped.body)["stopped"].get<bool>()) << stopped.body;
  EXPECT_FALSE(platform::processAlive(serverPid));
  EXPECT_FALSE(fs::exists(instance / "server.pid"));

  restarted = request("POST", "/api/servers/restart", R"({"serverId":")" + serverId + R"("})");
  ASSERT_EQ(restarted.status, 200) << restarted.body << readText(tmp / "daemon.err");
  serverPid = nlohmann::json::parse(restarted.body)["newPid"];
  EXPECT_TRUE(platform::processAlive(serverPid));
  shutDown(daemon);
}

}  // namespace
}  // namespace kessimbar
