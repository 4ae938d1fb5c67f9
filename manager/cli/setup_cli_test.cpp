#include "manager/cli/setup_cli.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/process.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testsupport::CmdRun;
using testsupport::FakeDaemon;
using testsupport::httpAnswer;

// setup against a daemon stand-in that launches "srv1" into a prepared instance
// folder (the fixture's SQLite module linked in, the user database with its
// table) and restarts on request.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(instance + "/server/node_modules");
    fs::create_directories(instance + "/data");
    fs::create_directory_symlink(testing::fixturePath("server-app/better-sqlite3"),
                                 instance + "/server/node_modules/better-sqlite3");
    platform::SpawnOptions o;
    o.program = "sqlite3";
    o.args = {instance + "/data/user-management.sqlite",
              "CREATE TABLE pending_admins(email TEXT PRIMARY KEY);"};
    ASSERT_TRUE(platform::runCombined(o).value().status.success());
    for (const auto& [id, name] : {std::pair{"alpha", "Alpha Tools"}, {"beta", "Beta"}}) {
      fs::create_directories(toolboxes + "/" + id);
      testing::writeText(toolboxes + "/" + id + "/toolbox.json",
                         fmt::format(R"({{"name": "{}"}})", name));
    }
    machine.set("TOOLBOXES_ROOT", toolboxes);
    machine.set("GOOGLE_WEB_CLIENT_SECRET", std::nullopt);
  }

  CmdRun setup(Args args, const std::string& input = "", bool terminal = true) {
    SetupOptions o;
    o.daemon = daemon.options();
    o.stdinTerminal = terminal;
    return testsupport::runCmd([&](CliIO& io) { return runSetupCLIWith(args, io, o); }, input);
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : daemon.requests()) {
      if (r.target != "/api/info") out.push_back(r.target + " " + r.body);
    }
    return out;
  }
  std::string admins() {
    platform::SpawnOptions o;
    o.program = "sqlite3";
    o.args = {instance + "/data/user-management.sqlite",
              "SELECT email FROM pending_admins ORDER BY email;"};
    return platform::runCombined(o).value().out;
  }
  std::string dotenv() const { return instance + "/server/.env.kessimbar"; }

  testing::IsolatedMachine machine;
  std::string instance = machine.instancesRoot() + "/srv1";
  std::string toolboxes = machine / "toolboxes";
  FakeDaemon daemon{machine.instancesRoot(), [this](const testing::RecordedRequest& r) {
                      if (r.target == "/api/servers/launch") {
                        return httpAnswer(200, fmt::format(R"({{"serverId":"srv1","port":9123,)"
                                                           R"("address":"https://127.0.0.1:9123",)"
                                                           R"("combinedCloneRoot":"{}","pid":1}})",
                                                           instance));
                      }
                      if (r.target == "/api/servers/restart") return httpAnswer(200, "{}");
                      return FakeDaemon::info("x");
                    }};
};

const std::string kLaunch = "/api/servers/launch ";
const std::string kRestart = "/api/servers/restart {\"serverId\":\"srv1\"}";

TEST_F(SetupTest, InteractiveOpenServerWithThePicker) {
  auto r = setup({}, "2\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Available toolboxes:\n  1) alpha  (Alpha Tools)\n  2) beta  (Beta)\n"
            "Pick a toolbox (number or id) [1]: Auth mode (open/sessions) [open]: "
            "setup: launching beta (open, lan-only)\u2026\n"
            "setup: launched srv1 on port 9123\n"
            "\n\u2713 Server ready: https://127.0.0.1:9123\n"
            "  serverId: srv1   toolbox: beta   auth: open\n");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                kLaunch + R"({"toolboxId":"beta","network":"lan-only","authorization":"open"})"}));
  EXPECT_FALSE(fs::exists(dotenv()));
}

TEST_F(SetupTest, UsageErrorsLaunchNothing) {
  const std::string missing =
      "setup: missing --toolbox (available:\n  alpha  "
      "(Alpha Tools)\n  beta  (Beta)\n)\n";
  struct Case {
    Args args;
    std::string input;
    bool terminal;
    std::string err;
  };
  const Case cases[] = {
      {{}, "gamma\n", true, missing},
      {{}, "", false, missing},
      {{"--yes"}, "", true, missing},
      {{"--toolbox", "alpha", "--secrets", "vault"},
       "",
       false,
       "setup: invalid --secrets \"vault\" (env|keychain)\n"},
      {{"--toolbox", "alpha", "--auth", "token"},
       "",
       false,
       "setup: invalid --auth \"token\" (open|sessions)\n"},
      {{"--toolbox", "alpha", "--network", "LAN-ONLY"},
       "",
       false,
       "setup: invalid --network \"LAN-ONLY\" (lan-only|localhost-only|any)\n"},
      {{"--toolbox", "alpha", "--auth", "sessions"}, "", false, "setup: missing --admin\n"},
      {{"--toolbox=alpha", "--auth=sessions", "--admin=a@x", "--google-client-id", "id\nX=1",
        "--google-client-secret", "s"},
       "",
       false,
       "setup: invalid --google-client-id (line breaks are not allowed)\n"},
      {{"--toolbox=alpha", "--auth=sessions", "--admin=a@x", "--public-url",
        "https://x.example\rY=2"},
       "",
       false,
       "setup: invalid --public-url (line breaks are not allowed)\n"},
  };
  for (const auto& c : cases) {
    auto r = setup(c.args, c.input, c.terminal);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
  machine.set("GOOGLE_WEB_CLIENT_SECRET", std::string("se\ncret"));
  auto r = setup({"--toolbox=alpha", "--auth=sessions", "--admin=a@x", "--google-client-id=id"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "setup: invalid GOOGLE_WEB_CLIENT_SECRET (line breaks are "
            "not allowed)\n");
  auto help = setup({"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_NE(help.err.find("  -google-client-secret string\n"), std::string::npos) << help.err;
  EXPECT_TRUE(targets().empty());
}

TEST_F(SetupTest, SessionsWithKeychainSecretWritesTheFileAndRestarts) {
  ASSERT_TRUE(provisionMasterKey().has_value());
  // An existing file is replaced and ends up 0600.
  testing::writeText(dotenv(), "OLD=1\n");
  fs::permissions(dotenv(), fs::perms(0644));
  auto r = setup({"--toolbox", "alpha", "--auth", "SESSIONS", "--secrets", "keychain",
                  "--google-client-id", "web-id", "--google-client-secret", "s3cret",
                  "--public-url", "https://x.example//", "--admin", " a@x.example, ,b@x.example "},
                 "", false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(common::readFile(dotenv()).value(),
            "# Written by `kessimbar-manager setup` \u2014 do not commit.\n"
            "GOOGLE_WEB_CLIENT_ID=web-id\nPUBLIC_BASE_URL=https://x.example//\n");
  EXPECT_EQ(testing::fileMode(dotenv()), 0600);
  EXPECT_EQ(getSecret("srv1", "GOOGLE_WEB_CLIENT_SECRET").value_or("<none>"), "s3cret");
  EXPECT_EQ(admins(), "a@x.example\nb@x.example\n");
  EXPECT_EQ(
      targets(),
      (std::vector<std::string>{
          kLaunch + R"({"toolboxId":"alpha","network":"lan-only","authorization":"sessions"})",
          kRestart}));
  EXPECT_EQ(r.out, fmt::format("setup: launching alpha (sessions, lan-only)\u2026\n"
                               "setup: launched srv1 on port 9123\n"
                               "setup: stored GOOGLE_WEB_CLIENT_SECRET in the manager secret store "
                               "(keychain)\n"
                               "setup: wrote {} (0600)\n"
                               "setup: restarting to load configuration\u2026\n"
                               "setup: queued admin(s): a@x.example, b@x.example\n"
                               "\n\u2713 Server ready: https://127.0.0.1:9123\n"
                               "  serverId: srv1   toolbox: alpha   auth: sessions\n"
                               "  Admin(s): a@x.example, b@x.example (granted on first login)\n"
                               "  Sign-in: via the Kessimbar app \u2014 works now, no Google setup "
                               "needed.\n"
                               "  Browser sign-in: ENABLED. To make it reachable:\n"
                               "    \u2022 register https://x.example/auth/google-callback as an "
                               "authorized redirect URI in your Google web client\n"
                               "    \u2022 point a tunnel/reverse-proxy at this server\n",
                               dotenv()));
}

TEST_F(SetupTest, APartialPairIsDroppedAndNothingIsWritten) {
  // Interactive: the administrators are asked for, and an empty answer seeds
  // nobody.
  auto r =
      setup({"--toolbox", "alpha", "--auth", "sessions", "--google-client-id", "web-id"}, "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "setup: browser sign-in needs BOTH --google-client-id and "
            "the secret; ignoring the "
            "partial pair (app sign-in still works).\n");
  EXPECT_FALSE(fs::exists(dotenv()));
  EXPECT_EQ(targets().size(), 1u);  // the launch, no restart
  EXPECT_EQ(admins(), "");
  EXPECT_NE(r.out.find("Admin email(s), comma-separated: setup: launching alpha (sessions, "
                       "lan-only)\u2026\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("setup: queued admin(s): \n"), std::string::npos);
  EXPECT_TRUE(
      r.out.ends_with("  Admin(s):  (granted on first login)\n"
                      "  Sign-in: via the Kessimbar app \u2014 works now, no Google setup "
                      "needed.\n"
                      "  Browser sign-in: not set up (optional; LAN use is via the app).\n"
                      "    To enable it for a web deploy, re-run setup with your own Google "
                      "web client:\n"
                      "    --google-client-id <id>  GOOGLE_WEB_CLIENT_SECRET=<secret>  "
                      "--public-url "
                      "<https://your-domain>\n"))
      << r.out;
}

TEST_F(SetupTest, TheEnvironmentSecretGoesToTheFileInEnvMode) {
  machine.set("GOOGLE_WEB_CLIENT_SECRET", std::string("from-env"));
  auto r = setup({"--toolbox=alpha", "--auth=sessions", "--admin=a@x.example",
                  "--google-client-id=web-id", "--google-desktop-client-id=desk"},
                 "", false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(common::readFile(dotenv()).value(),
            "# Written by `kessimbar-manager setup` \u2014 do not commit.\n"
            "GOOGLE_WEB_CLIENT_ID=web-id\nGOOGLE_WEB_CLIENT_SECRET=from-env\n"
            "GOOGLE_DESKTOP_CLIENT_ID=desk\n");
  // No public address: no redirect line.
  EXPECT_NE(r.out.find("ENABLED. To make it reachable:\n    \u2022 point a tunnel"),
            std::string::npos)
      << r.out;
}

TEST_F(SetupTest, DaemonFailures) {
  SetupOptions none;
  none.daemon.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
  auto r = testsupport::runCmd(
      [&](CliIO& io) { return runSetupCLIWith({"--toolbox=alpha"}, io, none); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("setup: no running manager \u2014 start it (run kessimbar-manager "
                               "with no arguments) first: no running manager on apiPorts [{}]\n",
                               none.daemon.ports[0]));

  FakeDaemon refusing(machine.instancesRoot(), [](const testing::RecordedRequest& req) {
    if (req.target == "/api/servers/launch")
      return httpAnswer(500, " {\"error\":\"launch: no toolbox zeta\"}\n");
    return FakeDaemon::info("x");
  });
  SetupOptions o;
  o.daemon = refusing.options();
  r = testsupport::runCmd([&](CliIO& io) { return runSetupCLIWith({"--toolbox=zeta"}, io, o); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "setup: launch failed: HTTP 500: {\"error\":\"launch: no "
            "toolbox zeta\"}\n");
  // The --api port skips the search.
  o.daemon.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
  r = testsupport::runCmd([&](CliIO& io) {
    return runSetupCLIWith({"--toolbox=zeta", fmt::format("--api={}", refusing.port())}, io, o);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("setup: launch failed: HTTP 500")) << r.err;
}

}  // namespace
}  // namespace kessimbar::manager::cli
