// Starts the real manager daemon on a temporary root inside a network namespace of its own,
// launches the fixture server application through the API, lists it, restarts and stops it
// with the command line and shuts the daemon down.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/e2e/daemon_support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar {
namespace {

namespace fs = std::filesystem;

using e2e::readText;
using e2e::Reply;
using e2e::request;

class DaemonServerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::lookPath("node") || !platform::lookPath("git")) {
      GTEST_SKIP() << "node and git are needed";
    }
    if (!e2e::enterPrivateNetwork()) GTEST_SKIP() << "cannot create a network namespace";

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

  testing::TempDir tmp;
  pid_t serverPid = 0;

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(DaemonServerRoutesTest, LaunchListRestartStopAndShutdown) {
  platform::SpawnOptions o;
  o.program = KESSIMBAR_MANAGER_BIN;
  auto daemon = e2e::startDaemon(o, tmp.path());
  ASSERT_TRUE(daemon);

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
