/*
 * Runs the `tunnel` command inside the test process against a fake provider API and compares its
 * exit codes and output text. The tests pass arguments and standard input to run(), which gives
 * the command string streams and a daemon lookup that finds nobody, so `up` takes its path without
 * a daemon. The fixture prepares one server folder, srv1, and puts the repository's cloudflared
 * fixture first on PATH. What a command did is then read back from the recorded API requests, the
 * secret store and later `status` runs.
 */
#include "manager/cli/tunnel_cli.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/tunnels.hpp"
#include "tests/fixtures/fake-tunnel-api/fake_tunnel_api.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

struct CliRun {
  int code = 0;
  std::string out, err;
};

class TunnelCLITest : public ::testing::Test {
 protected:
  // The token variable is cleared because it takes precedence over standard input: a value left in
  // the developer's environment would decide the set-token and missing-token tests.
  void SetUp() override {
    machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
    machine.set("CLOUDFLARE_API_TOKEN", std::nullopt);
    machine.set("PATH", std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures/cloudflared:/usr/bin:/bin");
    std::filesystem::create_directories(machine.instancesRoot() + "/srv1/server");
    std::ofstream(machine.instancesRoot() + "/srv1/server/config.json") << R"({"port": 9001})";
  }
  // A successful `up` leaves a connector running after the command returns. Ending it here also
  // covers a test that stops at a failed ASSERT before its own `down`; the result is dropped
  // because a test may have started none.
  void TearDown() override { (void)killCloudflared("srv1"); }

  // Each call has fresh streams, so `out` and `err` hold the text of that run alone. State carries
  // over between calls only through the machine and the fake API.
  CliRun run(const Args& args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    CliIO io{in, out, err};
    DaemonClientOptions noDaemon;
    noDaemon.ports = {1};  // nothing answers there
    CliRun r;
    r.code = runTunnelCLIWith(args, io, noDaemon);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  testing::IsolatedMachine machine;
  testing::FakeTunnelAPI api;
  // Declared after `api`, which it is built from. Members are destroyed in reverse order, so these
  // variables are restored while `api` and `machine` still exist.
  std::vector<std::unique_ptr<testing::ScopedEnv>> apiEnv = api.use();
};

TEST_F(TunnelCLITest, WordsAndUsageErrors) {
  struct Case {
    Args args;
    std::string err;
  };
  // "UP" shows that subcommands are matched with their case. The hostname with a line break shows
  // the quoting: the break is printed as backslash and n, so the message stays on one line.
  const Case cases[] = {
      {{}, "usage: kessimbar-manager tunnel <set-token|up|down|status> [...]\n"},
      {{"UP"}, "tunnel: unknown subcommand \"UP\"\n"},
      {{"up", "--server", "srv1"}, "tunnel up: --server and --hostname are required\n"},
      {{"up", "--server", "../x", "--hostname", "a.example.com"},
       "tunnel up: invalid server id \"../x\"\n"},
      {{"up", "--server", "srv1", "--hostname", "a.example.com\nEVIL=1"},
       "tunnel up: invalid hostname \"a.example.com\\nEVIL=1\"\n"},
      {{"up", "--server", "srv1", "--hostname", "-a.example.com"},
       "tunnel up: invalid hostname \"-a.example.com\"\n"},
      {{"up", "--server", "srv1", "--hostname", "a.example.com", "--zone", "ex ample.com"},
       "tunnel up: invalid zone \"ex ample.com\"\n"},
      {{"down"}, "tunnel down: --server is required\n"},
      {{"down", "--server", "a/b"}, "tunnel down: invalid server id \"a/b\"\n"},
      {{"status", "--server", ".."}, "tunnel status: invalid server id \"..\"\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // The flag is reported with one dash though it was given with two, and the flag descriptions
  // follow, so the start and one description are compared instead of the whole text.
  auto bad = run({"up", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of tunnel up:\n"));
  EXPECT_NE(bad.err.find("public hostname, e.g. app.example.com"), std::string::npos);
  // Nothing was asked of the provider, nothing written.
  EXPECT_TRUE(api.calls().empty());
  EXPECT_FALSE(common::lexists(machine.instancesRoot() + "/srv1/public-access.json"));
}

TEST_F(TunnelCLITest, DNSNames) {
  EXPECT_TRUE(validDNSName("a.example.com"));
  EXPECT_TRUE(validDNSName("x-1.EXAMPLE.com"));
  EXPECT_TRUE(validDNSName(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(validDNSName(std::string(64, 'a') + ".com"));
  // Three labels of 63, one of 61 and three dots make 189 + 61 + 3 = 253, the longest name
  // allowed. With 62 in the last label it is 254, and since each label is still valid, the total
  // alone rejects it.
  const std::string l(63, 'a');
  EXPECT_TRUE(validDNSName(l + "." + l + "." + l + "." + std::string(61, 'a')));  // 253
  EXPECT_FALSE(validDNSName(l + "." + l + "." + l + "." + std::string(62, 'a')));
  for (const char* bad : {"", ".", "a..b", "a.", "a-.b", "a_b.com", "a b", "é.com", "a/b"}) {
    EXPECT_FALSE(validDNSName(bad)) << bad;
  }
}

TEST_F(TunnelCLITest, SetTokenFromAPipe) {
  // Input that is blank after trimming counts as a usage error, not as an empty token to store.
  EXPECT_EQ(run({"set-token"}, "  \n").code, 2);
  auto r = run({"set-token", "ignored"}, "  piped-token \n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Cloudflare API token stored in the secret store.\n");
  EXPECT_EQ(getSecret(kManagerSecretStore, "CLOUDFLARE_API_TOKEN").value(), "piped-token");
  // Both sources are trimmed, and the variable wins over the piped "other".
  testing::ScopedEnv env("CLOUDFLARE_API_TOKEN", " env-token ");
  EXPECT_EQ(run({"set-token"}, "other").code, 0);
  EXPECT_EQ(getSecret(kManagerSecretStore, "CLOUDFLARE_API_TOKEN").value(), "env-token");
  // The token is still in the environment, so this run gets past reading it and fails at storing
  // it: exit 1, not 2.
  testing::ScopedEnv noKey("KESSIMBAR_MASTER_KEY", std::nullopt);
  testing::ScopedEnv programData("ProgramData", "/nonexistent");
  auto failed = run({"set-token"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("tunnel set-token: ")) << failed.err;
}

TEST_F(TunnelCLITest, UpStatusDown) {
  auto none = run({"status"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No servers have public access enabled.\n");
  EXPECT_EQ(run({"status", "--server", "srv1"}).out, "srv1\tno public access configured\n");

  // A missing token is a failure of the run (1), not of its arguments (2).
  auto noToken = run({"up", "--server", "srv1", "--hostname", "app.example.com"});
  EXPECT_EQ(noToken.code, 1);
  EXPECT_TRUE(noToken.err.starts_with("tunnel up: no Cloudflare API token")) << noToken.err;

  ASSERT_EQ(run({"set-token"}, "tok").code, 0);
  auto up = run({"up", "--server", "srv1", "--hostname", "app.example.com"});
  ASSERT_EQ(up.code, 0) << up.err;
  // No --zone was given, and app.example.com was placed in the zone example.com.
  EXPECT_EQ(up.out,
            "tunnel up: srv1 → app.example.com (zone example.com)…\n"
            "\n✓ Public access enabled\n"
            "  https://app.example.com  → server srv1 (tunnel tun-1)\n"
            "  Register https://app.example.com/auth/google-callback as a redirect URI in your "
            "Google web client to enable browser sign-in.\n");
  // The missing daemon costs only the restart: the connector runs, so the exit code stays 0 and
  // the hint goes to standard error.
  EXPECT_EQ(up.err,
            "tunnel up: connector is up, but no running daemon to restart the server — restart "
            "it to load PUBLIC_BASE_URL\n");
  EXPECT_EQ(api.requests()[0].authorization, "Bearer tok");

  EXPECT_EQ(run({"status"}).out, "srv1\tenabled\thttps://app.example.com\tconnector=running\n");
  auto down = run({"down", "--server", "srv1"});
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.out,
            "tunnel down: stopped connector for srv1 (Cloudflare tunnel + DNS left in place for "
            "re-up)\n");
  // `down` keeps the record with its hostname: asking for srv1 by name still shows it, while the
  // plain list leaves out disabled servers.
  EXPECT_EQ(run({"status", "--server", "srv1"}).out,
            "srv1\tdisabled\thttps://app.example.com\tconnector=stopped\n");
  EXPECT_EQ(run({"status"}).out, "No servers have public access enabled.\n");
}

}  // namespace
}  // namespace kessimbar::manager::cli
