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
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/eventually.hpp"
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

    fs::create_directories(tmp / "toolboxes");
    auto set = [&](const char* name, std::optional<std::string> value) {
      tmp.set(name, std::move(value));
    };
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

  testing::IsolatedMachine tmp;
  pid_t serverPid = 0;
};

TEST_F(DaemonServerRoutesTest, LaunchListRestartStopAndShutdown) {
  platform::SpawnOptions o;
  o.program = KESSIMBAR_MANAGER_BIN;
  o.out = platform::Stdio::appendTo(tmp / "daemon.out");
  o.err = platform::Stdio::appendTo(tmp / "daemon.err");
  auto daemon = platform::spawn(o);
  ASSERT_TRUE(daemon) << daemon.error().message();

  // The daemon answers once its self-test and start-up are done.
  ASSERT_TRUE(testing::eventually([&] { return request("GET", "/api/info").status == 200; },
                                  std::chrono::seconds(120), std::chrono::milliseconds(200)))
      << readText(tmp / "daemon.err");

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

}  // namespace
}  // namespace kessimbar
