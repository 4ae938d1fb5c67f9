// A person who is not root provisions the secret store's master key, runs the daemon as
// themselves, sets and reads a server's secret from the command line, and the server the daemon
// starts receives it. Runs the real program as an unprivileged user id with a home of its own,
// inside a private network namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/launch_server.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

using e2e::readText;

// A user id that owns nothing on the machine.
constexpr uid_t kUser = 47211;

class SecretsAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    if (!platform::lookPath("node") || !platform::lookPath("git") ||
        !platform::lookPath("setpriv")) {
      GTEST_SKIP() << "node, git and setpriv are needed";
    }
    std::string why;
    if (!e2e::enterPrivateNetwork(why)) GTEST_SKIP() << why;

    // Everything the user touches lies in its own tree: the program, the fake npm, the
    // toolbox and server source, its home.
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(user / "home");
    fs::create_directories(user / "bin");
    fs::create_directories(user / "toolboxes");
    fs::copy_file(KESSIMBAR_MANAGER_BIN, user / "bin/kessimbar-manager");
    fs::copy_file(testing::fixturePath("fake-npm/npm"), user / "bin/npm");
    testing::copyFixtureAsGitRepo("toolbox", user / "toolboxes/mytools");
    testing::copyFixtureAsGitRepo("server-app", user / "server-src");
    for (const auto& e : fs::recursive_directory_iterator(user)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
    }
    ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);

    // A plain login environment: no ProgramData, no state or data folder, no master key.
    env = {"HOME=" + (user / "home").string(),
           "PATH=" + (user / "bin").string() + ":/usr/local/bin:/usr/bin:/bin",
           "TMPDIR=" + (user / "home").string(),
           "TOOLBOXES_ROOT=" + (user / "toolboxes").string(),
           "KESSIMBAR_SERVER_SOURCE=" + (user / "server-src").string(),
           "KESSIMBAR_RUNTIME_DIR=" + (user / "no-runtime").string(),
           "FAKE_NPM_CREATE=1"};
  }

  void TearDown() override {
    for (pid_t pid : serverPids) (void)platform::killProcess(pid);
  }

  // The program run as the user, with `args` after the command name.
  platform::SpawnOptions asUser(std::vector<std::string> args,
                                std::vector<std::string> extraEnv = {}) const {
    platform::SpawnOptions o;
    o.program = "setpriv";
    o.args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
              "--clear-groups", "--", (user / "bin/kessimbar-manager").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
    o.workDir = (user / "home").string();
    return o;
  }

  // Runs the program as the user to its end: exit code and combined output.
  std::pair<int, std::string> run(std::vector<std::string> args,
                                  std::vector<std::string> extraEnv = {}) const {
    auto r = platform::runCombined(asUser(std::move(args), std::move(extraEnv)));
    if (!r) return {-1, r.error().message()};
    return {r->status.code(), r->out};
  }

  testing::TempDir tmp;
  const fs::path user = fs::path(tmp.path()) / "user";
  std::vector<std::string> env;
  std::vector<pid_t> serverPids;
};

TEST_F(SecretsAsUserTest, ProvisionedKeyServesTheUsersDaemonAndItsServers) {
  const fs::path keyFile = user / "home/.local/state/Kessimbar/master.key.dpapi";
  auto [code, out] = run({"provision-secret-key"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "provision-secret-key: master key provisioned (sealed to /etc/machine-id) at " +
                     keyFile.string() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto daemon = e2e::startDaemonProcess(asUser({}), tmp.path());
  ASSERT_TRUE(daemon);

  auto launched = testing::launchServer(e2e::kApi, "mytools");
  ASSERT_TRUE(launched) << readText(tmp / "daemon.err");
  const std::string& serverId = launched->serverId;
  serverPids.push_back(launched->pid);

  std::tie(code, out) =
      run({"secret", "set", serverId, "E2E_API_TOKEN"}, {"KESSIMBAR_SECRET_VALUE=tok-123"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "stored E2E_API_TOKEN for " + serverId + "\n");
  std::tie(code, out) = run({"secret", "get", serverId, "E2E_API_TOKEN"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "tok-123\n");

  // A restart starts the server again with its secrets in its environment.
  std::tie(code, out) = run({"restart", serverId});
  ASSERT_EQ(code, 0) << out << readText(tmp / "daemon.err");
  auto listed = nlohmann::json::parse(e2e::apiRequest("GET", "/api/servers").body);
  serverPids.push_back(listed["servers"][0]["pid"]);
  const std::string recorded =
      readText(user / ("home/.local/share/Kessimbar/" + serverId + "/server/fixture-env.json"));
  const auto names = nlohmann::json::parse(recorded)["names"];
  EXPECT_NE(std::find(names.begin(), names.end(), "E2E_API_TOKEN"), names.end()) << recorded;

  EXPECT_EQ(e2e::apiRequest("POST", "/api/shutdown").status, 200);
  auto status = daemon->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0) << readText(tmp / "daemon.err");
}

}  // namespace
}  // namespace kessimbar
