// The fixture server application, put in place the way a launch does it (tarball or clone),
// started under the real node with a freshly made certificate.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/core/sources.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/tar_writer.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tls_helpers.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;
namespace json = common::json;

class FixtureServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = platform::resolveBinary("node");
    if (!node) GTEST_SKIP() << "node is not installed";
    node_ = *node;
    std::string tgz = tmp / "server.tar.gz";
    testing::tarGzFromDir(testing::fixturePath("server-app"), tgz);
    serverDir = tmp / "srv-under-test/server";
    ASSERT_TRUE(materializeServer(tgz, serverDir));
    fs::create_directories(serverDir + "/certs");
    testing::makeSelfSignedCert(serverDir + "/certs/cert.pem", serverDir + "/certs/key.pem");
  }

  void configure(int idleShutdownMs = 0) {
    port = testing::freeTcpPort();
    json::Value source = json::parse(common::readFile(serverDir + "/config.json").value()).value();
    json::Value config = json::Value::object();
    config["capabilities"] = source["capabilities"];
    config["idleShutdownMs"] = idleShutdownMs;
    config["port"] = port;
    testing::writeText(serverDir + "/config.json", json::indented(config, true));
  }

  platform::Child start(const platform::EnvMap& extra = {}) {
    platform::SpawnOptions o;
    o.program = node_;
    o.args = {"app.js"};
    o.workDir = serverDir;
    o.env = platform::childEnvironment(extra);
    o.out = platform::Stdio::appendTo(serverDir + "/server.log");
    o.err = platform::Stdio::appendTo(serverDir + "/server.err.log");
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  }

  std::optional<testing::HttpsAnswer> health() {
    return testing::httpsGetWhenUp(port, "/health", serverDir + "/certs/cert.pem");
  }

  // Waits for the child, killing it when it has not ended after a generous while.
  static int waitBounded(platform::Child& child) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      if (!testing::eventually([&] { return done.load(); }, std::chrono::seconds(20),
                               std::chrono::milliseconds(50))) {
        (void)child.kill();
      }
    });
    int code = child.wait().value_or(-1);
    done = true;
    watchdog.join();
    return code;
  }

  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path()};
  std::string node_;
  std::string serverDir;
  int port = 0;
};

TEST_F(FixtureServerTest, AnswersHealthOverHttpsAndSwitchesBehaviour) {
  configure();
  platform::Child child = start({{"KESSIMBAR_FIXTURE_MARK", "secret-value"}});
  auto first = health();
  ASSERT_TRUE(first) << common::readFile(serverDir + "/server.err.log").value_or("");
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"serverId":"srv-under-test"})");

  struct Case {
    const char* mode;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"null", 200, R"({"serverId":null})"},
      {"number", 200, R"({"serverId":42})"},
      {"204", 204, ""},
      {"401", 401, R"({"error":"unauthorized"})"},
      {"500", 500, R"({"error":"broken"})"},
      {"text", 200, "not json"},
      {"ok", 200, R"({"serverId":"srv-under-test"})"},
  };
  for (const Case& c : cases) {
    testing::writeText(serverDir + "/fixture-control.json",
                       std::string(R"({"health":")") + c.mode + "\"}");
    auto a = health();
    ASSERT_TRUE(a) << c.mode;
    EXPECT_EQ(a->status, c.status) << c.mode;
    EXPECT_EQ(a->body, c.body) << c.mode;
  }

  // The environment is recorded by name only.
  std::string recorded = common::readFile(serverDir + "/fixture-env.json").value();
  auto env = json::parse(recorded).value();
  const auto& names = env["names"];
  EXPECT_NE(std::find(names.begin(), names.end(), "KESSIMBAR_FIXTURE_MARK"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "PATH"), names.end());
  EXPECT_EQ(recorded.find("secret-value"), std::string::npos);
  EXPECT_EQ(env["pid"], child.pid());
  EXPECT_EQ(common::readFile(serverDir + "/fixture-starts.log")
                .value()
                .find(std::to_string(child.pid()) + " "),
            0u);
}

TEST_F(FixtureServerTest, ServerFromAGitClonePresentsOnlyItsOwnCertificate) {
  // The clone path: the same application from a git repository.
  const std::string repo = tmp / "repo";
  testing::copyFixtureAsGitRepo("server-app", repo);
  serverDir = tmp / "cloned/server";
  ASSERT_TRUE(materializeServer(repo, serverDir));
  fs::create_directories(serverDir + "/certs");
  testing::makeSelfSignedCert(serverDir + "/certs/cert.pem", serverDir + "/certs/key.pem");
  testing::makeSelfSignedCert(tmp / "other-cert.pem", tmp / "other-key.pem");
  configure();
  platform::Child child = start({{"KESSIMBAR_FIXTURE_SERVER_ID", "explicit-id"}});
  auto a = health();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, R"({"serverId":"explicit-id"})");
  EXPECT_FALSE(testing::httpsGet(port, "/health", tmp / "other-cert.pem"));
}

TEST_F(FixtureServerTest, SlowStartStillComesUp) {
  configure();
  testing::writeText(serverDir + "/fixture-control.json", R"({"startDelayMs": 800})");
  platform::Child child = start();
  auto a = health();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST_F(FixtureServerTest, ExitsAtOnceOrWhenIdle) {
  configure();
  {
    platform::Child child = start({{"KESSIMBAR_FIXTURE_EXIT", "immediately"}});
    EXPECT_EQ(waitBounded(child), 3);
  }
  {
    testing::writeText(serverDir + "/fixture-control.json",
                       R"({"exit":"immediately","exitCode":7})");
    platform::Child child = start();
    EXPECT_EQ(waitBounded(child), 7);
    fs::remove(serverDir + "/fixture-control.json");
  }
  // Long enough for the first health poll to reach the server on a loaded machine before it
  // ends.
  configure(2000);
  platform::Child child = start();
  ASSERT_TRUE(health());
  EXPECT_EQ(waitBounded(child), 0);  // ended by itself after 2 s without requests
  EXPECT_NE(common::readFile(serverDir + "/server.log").value().find("idle, exiting"),
            std::string::npos);
}

TEST_F(FixtureServerTest, NpmInstallWorksOfflineAndTheFakeNpmFails) {
  auto npm = platform::resolveBinary("npm");
  if (!npm) GTEST_SKIP() << "npm is not installed";
  platform::SpawnOptions o;
  o.program = *npm;
  o.args = {"install", "--silent", "--no-audit", "--no-fund"};
  o.workDir = serverDir;
  o.env = platform::childEnvironment(
      {{"npm_config_cache", tmp / "npm-cache"}, {"npm_config_offline", "true"}});
  auto run = platform::runCombined(o);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->out;
  EXPECT_TRUE(fs::exists(serverDir + "/package-lock.json"));

  o.program = testing::fixturePath("fake-npm/npm");
  o.env = platform::childEnvironment({{"FAKE_NPM_EXIT", "1"},
                                      {"FAKE_NPM_OUTPUT", "npm ERR! fake failure\n"},
                                      {"FAKE_NPM_LOG", tmp / "npm.log"}});
  run = platform::runCombined(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.description(), "exit status 1");
  EXPECT_EQ(run->out, "npm ERR! fake failure\n");
  EXPECT_EQ(common::readFile(tmp / "npm.log").value(),
            serverDir + " install --silent --no-audit --no-fund\n");
}

}  // namespace
}  // namespace kessimbar::manager
