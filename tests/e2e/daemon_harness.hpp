// The real manager daemon on a temporary root, inside a network namespace of its own.
//
// RealDaemonTest::SetUp moves the test process into a fresh network namespace (only "lo", up),
// points every folder the daemon touches at a temporary tree, and lays out a toolbox
// ("mytools") and a server source as git repositories. startDaemon() starts the built
// kessimbar-manager there and waits until its API answers on 127.0.0.1:41250, and shutDown()
// stops it through the API; apiRequest() sends one HTTPS request to it and cli() runs one
// command of the built program.
// The test is skipped when node or git is missing or no namespace can be made.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_by_node.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::e2e {

namespace fs = std::filesystem;

inline constexpr const char* kApi = "https://127.0.0.1:41250";

// One HTTPS request to the daemon's API through node (its certificate is self-signed).
using Reply = testing::LoopbackReply;

inline Reply apiRequest(const std::string& method, const std::string& path,
                        const std::string& body = {}) {
  return testing::httpsByNode(method, std::string(kApi) + path, body);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program to its end; its exit code (-1 when it could not run) and combined output.
inline std::pair<int, std::string> runTool(const std::string& program,
                                           std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  auto run = platform::runCombined(o);
  EXPECT_TRUE(run) << program << ": " << (run ? "" : run.error().message());
  return run ? std::make_pair(run->status.code(), run->out) : std::make_pair(-1, std::string());
}

// Moves this test process into a network namespace of its own with only "lo" up, so the
// daemon's fixed ports and its discovery responder touch nothing outside the test. false, with
// the reason, when there is no such namespace (the caller skips); a namespace that cannot be set
// up is also recorded as a test failure.
inline bool enterPrivateNetwork(std::string& why) {
  const auto made = testing::enterNetworkNamespace({{"link", "set", "lo", "up"}}, why);
  if (made == testing::NetworkNamespace::setupFailed) ADD_FAILURE() << why;
  return made == testing::NetworkNamespace::entered;
}

// Starts the daemon as `o` says, with its output in <dir>/daemon.out and <dir>/daemon.err, and
// waits until its API answers (its self-test and start-up take a while). nullopt, with the
// failure recorded, when it does not start or does not answer within two minutes.
inline std::optional<platform::Child> startDaemonProcess(platform::SpawnOptions o,
                                                         const std::string& dir) {
  o.out = platform::Stdio::appendTo(dir + "/daemon.out");
  o.err = platform::Stdio::appendTo(dir + "/daemon.err");
  auto daemon = platform::spawn(o);
  if (!daemon) {
    ADD_FAILURE() << "start the daemon: " << daemon.error().message();
    return std::nullopt;
  }
  if (testing::eventually([] { return apiRequest("GET", "/api/info").status == 200; },
                          std::chrono::minutes(2), std::chrono::milliseconds(200))) {
    return std::move(*daemon);
  }
  ADD_FAILURE() << "the daemon does not answer:\n" << readText(dir + "/daemon.err");
  return std::nullopt;
}

class RealDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::lookPath("node") || !platform::lookPath("git")) {
      GTEST_SKIP() << "node and git are needed";
    }
    std::string why;
    if (!enterPrivateNetwork(why)) GTEST_SKIP() << why;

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

  // Starts the daemon; it answers once its self-test and start-up are done.
  void startDaemon() {
    platform::SpawnOptions o;
    o.program = KESSIMBAR_MANAGER_BIN;
    daemon = startDaemonProcess(std::move(o), tmp.path());
    ASSERT_TRUE(daemon);
  }

  // Asks the daemon to stop through the API and expects it to end with status 0.
  void shutDown() {
    EXPECT_EQ(apiRequest("POST", "/api/shutdown").status, 200);
    auto status = daemon->wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 0) << daemonLog();
  }

  // One command of the built program: exit code and combined output.
  std::pair<int, std::string> cli(std::vector<std::string> args) {
    return runTool(KESSIMBAR_MANAGER_BIN, std::move(args));
  }

  std::string daemonLog() const { return readText(tmp / "daemon.err"); }

  testing::IsolatedMachine tmp;
  std::optional<platform::Child> daemon;
  pid_t serverPid = 0;
};

}  // namespace kessimbar::e2e
