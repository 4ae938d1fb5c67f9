/*
 * Runs the commands and request helpers against a live API on a loopback port and compares exit
 * codes, printed text and the bodies sent. The fixture fills the shared context with stores and
 * then starts the API; its `options` hold the port to probe. Where a test needs exact answers, it
 * replaces entries in ctx.routes with a lambda that records the request and sends a prepared
 * reply. A port without a listener plays the absent daemon, and pointing KESSIMBAR_INSTANCES_ROOT
 * at an empty directory makes the client lack the right certificate while the server keeps
 * running.
 */
#include "manager/cli/daemon_client.hpp"

#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/words/nickname.hpp"
#include "manager/api/api.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/cli/diagnostics.hpp"
#include "manager/cli/manager_config.hpp"
#include "manager/cli/profile.hpp"
#include "net/https_client.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;

using testsupport::CmdRun;

// A port that nothing listens on.
std::uint16_t closedPort() { return static_cast<std::uint16_t>(testing::freeTcpPort()); }

// A real daemon API (this build's handlers) on an ephemeral loopback port with the stores the
// pairing, client and server commands use.
class DaemonClientTest : public testsupport::LoopbackApiTest {
 protected:
  // The stores are put into the context before startApi, so that the handlers find them from the
  // first request on.
  void SetUp() override {
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ctx.registry = std::make_shared<ServerRegistry>(ro);
    ctx.privateVaults = std::make_shared<vault::PrivateVaults>();
    ctx.keys = std::make_shared<AuthorizedKeys>(machine.instancesRoot() + "/authorized-keys.json");
    ctx.bindings =
        std::make_shared<ServerBindings>(machine.instancesRoot() + "/server-bindings.json");
    ctx.pairing = std::make_shared<PairingCodes>();
    ctx.webFiles = std::make_shared<const WebFiles>();
    // A failed ASSERT inside startApi would leave only that function. The wrapper makes SetUp stop
    // as well, so that no test body runs without a server.
    ASSERT_NO_FATAL_FAILURE(startApi());
  }

  // The function pointer takes any of the With handlers, which share one signature. Leaving `opts`
  // null uses the fixture's own port; the tests for an absent daemon pass their own options.
  CmdRun run(int (*fn)(const Args&, CliIO&, const DaemonClientOptions&), Args args,
             const DaemonClientOptions* opts = nullptr) {
    return testsupport::runCmd([&](CliIO& io) { return fn(args, io, opts ? *opts : options); });
  }
};

TEST_F(DaemonClientTest, FindsTheDaemonOnALaterPortAndOnlyWithItsCertificate) {
  DaemonClientOptions two = options;
  // The closed port comes first, so the probe has to survive a refused connection and carry on to
  // the second entry.
  two.ports = {closedPort(), options.ports[0]};
  auto port = findManagerAPI(two);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_EQ(*port, options.ports[0]);

  // Another instances root (no manager-cert.pem there, or another one): nobody is found.
  kessimbar::testing::TempDir other;
  {
    // The client works out the certificate path anew on each call, so changing the variable
    // affects only the lookup. The closing brace restores the old value before the directory goes
    // away.
    kessimbar::testing::ScopedEnv otherRoot("KESSIMBAR_INSTANCES_ROOT", other.path());
    auto none = findManagerAPI(options);
    ASSERT_FALSE(none.has_value());
    // The daemon is running, yet the text is the same as for no daemon at all: a missing
    // certificate is not reported separately.
    EXPECT_EQ(none.error().message(),
              fmt::format("no running manager on apiPorts [{}]", options.ports[0]));
    // The start-up probe of a second daemon sees it anyway.
    auto any = probeSecondManager(options);
    // This probe takes any certificate and compares the reported host name, which is still this
    // machine's.
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(*any, options.ports[0]);
  }
}

TEST_F(DaemonClientTest, NoDaemonMeansExit1WithTheCommandsPrefix) {
  DaemonClientOptions none;
  none.ports = {closedPort()};
  const std::string notFound = fmt::format("no running manager on apiPorts [{}]\n", none.ports[0]);
  EXPECT_EQ(run(runPairCLIWith, {}, &none).err, "pair: " + notFound);
  // The action is invalid, yet the status is 1 and not 2, which fixes the order in the clients
  // command: daemon lookup first, action check second.
  auto clients = run(runClientsCLIWith, {"frobnicate"}, &none);
  EXPECT_EQ(clients.status, 1);
  EXPECT_EQ(clients.err, "clients: " + notFound);
  auto restart = run(runRestartCLIWith, {"srv"}, &none);
  EXPECT_EQ(restart.status, 1);
  EXPECT_EQ(restart.err, "restart: " + notFound);
  auto stop = run(runStopCLIWith, {"srv"}, &none);
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "stop: " + notFound);
}

// The steps build on each other. The pairing code made first is counted again after the revoke
// attempt with a path in it, and the key enrolled in the middle is listed, granted and finally
// revoked.
TEST_F(DaemonClientTest, PairAndClients) {
  auto pair = run(runPairCLIWith, {"ignored"});
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_TRUE(pair.out.starts_with("Pairing code: ")) << pair.out;
  EXPECT_TRUE(pair.out.ends_with(
      "\nEnter it in the Kessimbar app to pair this device. Valid for 10 minutes; single use.\n"));
  EXPECT_EQ(ctx.pairing->size(), 1u);

  auto empty = run(runClientsCLIWith, {});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No approved keys.\n");

  // The digest is 64 hexadecimal characters, long enough to cut the 12 and 16 character prefixes
  // used further down.
  const std::string fp = common::sha256Hex("phone");
  const std::string longLabel = "a label that is longer than thirty characters";
  ASSERT_TRUE(ctx.keys->Enroll(fp, longLabel, "ostrel").has_value());
  auto listed = run(runClientsCLIWith, {"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::string nick = common::words::Nickname(fp);
  // The header's LABEL is padded to 30, but the 45-character label has no width in the format,
  // because the command prints a long label whole.
  EXPECT_EQ(listed.out, fmt::format("{:<24} {:<7} {:<30} {}\n{:<24} {:<7} {} {}\n", "NICKNAME",
                                    "KIND", "LABEL", "FINGERPRINT", nick, "ostrel", longLabel, fp));

  auto unknown = run(runClientsCLIWith, {"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "clients: unknown action \"frobnicate\" (list|grant|revoke)\n");
  // "grant" with only a fingerprint makes two arguments where three are needed, so the usage text
  // appears without any request to the bindings route.
  auto grantUsage = run(runClientsCLIWith, {"grant", fp});
  EXPECT_EQ(grantUsage.status, 2);
  EXPECT_EQ(
      grantUsage.err,
      "usage: kessimbar-manager clients grant <key-fingerprint[≥12-char-prefix]> <serverId>\n");

  // The registry must know srv1 before the grant; the id "nope" is never registered and so draws
  // the 404 below.
  ctx.registry->adoptInternal("srv1", 9001, std::nullopt, std::nullopt, false);
  auto granted = run(runClientsCLIWith, {"grant", fp.substr(0, 12), "srv1"});
  EXPECT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out, fmt::format("granted {} management of srv1\n", fp.substr(0, 12)));
  auto noServer = run(runClientsCLIWith, {"grant", fp.substr(0, 12), "nope"});
  EXPECT_EQ(noServer.status, 1);
  // One newline belongs to the daemon's body and the other is added by the command, which prints
  // the body untrimmed.
  EXPECT_EQ(noServer.err, "clients: HTTP 404: {\"error\":\"no such server\"}\n\n");

  // The reference is one path segment: it cannot climb to another route.
  auto climb = run(runClientsCLIWith, {"revoke", "../pair/new"});
  // The slashes are sent as %2F, so the request stays under /api/clients/. The count of codes is
  // still the 1 from the start of the test, so no pairing code was created or removed.
  EXPECT_EQ(climb.status, 1);
  EXPECT_TRUE(climb.err.starts_with("clients: HTTP ")) << climb.err;
  EXPECT_EQ(ctx.pairing->size(), 1u);

  auto revoked = run(runClientsCLIWith, {"revoke", fp.substr(0, 16)});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, fmt::format("revoked {}\n", fp.substr(0, 16)));
  // The same prefix no longer matches a key once the first call has removed it, so a repeated
  // revoke is an error and not a silent success.
  auto again = run(runClientsCLIWith, {"revoke", fp.substr(0, 16)});
  EXPECT_EQ(again.status, 1);
}

// No fixture is needed. Each case points at a closed port, so a handler that looked for the daemon
// first would return 1 with "no running manager" in place of the expected 2. The clients command
// is absent because it does look first.
TEST(DaemonClientArgs, UsageErrorsNeverContactTheDaemon) {
  DaemonClientOptions none;
  none.ports = {closedPort()};
  struct Case {
    int (*fn)(const Args&, CliIO&, const DaemonClientOptions&);
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {runRestartCLIWith,
       {},
       "usage: kessimbar-manager restart <serverId|port> [--pull toolbox|server|both]\n"},
      {runRestartCLIWith,
       {"srv", "--pull"},
       "restart: --pull requires a value (toolbox|server|both)\n"},
      {runRestartCLIWith, {"srv", "--force"}, "restart: unknown arg \"--force\"\n"},
      {runRestartCLIWith,
       {"srv", "--pull", "all"},
       "restart: invalid --pull value \"all\" (expected toolbox|server|both)\n"},
      {runStopCLIWith, {}, "usage: kessimbar-manager stop <serverId|port>\n"},
      {runStopCLIWith, {"a", "b"}, "usage: kessimbar-manager stop <serverId|port>\n"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::runCmd([&](CliIO& io) { return c.fn(c.args, io, none); });
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(DaemonClientTest, RestartAndStopTranslateTargetsAndAnswers) {
  // The handler runs while the server processes a request, outside the test's own flow, so the
  // shared list is guarded by a mutex.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string answer;
  unsigned status = 200;
  // The lambda captures `answer` and `status` by reference: each assignment below changes what
  // both replaced routes send next. A body that cannot be read is recorded as "?".
  auto fake = [&](ApiCall& c) {
    auto body = c.r.readAll(kMaxJSONBody);
    std::lock_guard lock(mu);
    bodies.push_back(body.value_or("?"));
    net::http::fields h;
    (void)c.w.send(status, h, answer);
  };
  ctx.routes["POST /api/servers/restart"] = fake;
  ctx.routes["POST /api/servers/stop"] = fake;

  answer = R"({"serverId":"srv","port":9001,"oldPid":10,"newPid":11})";
  // Covers two rules at once: a positive number is sent as a port, and of two --pull options the
  // last one wins. The first recorded body shows both.
  auto r1 = run(runRestartCLIWith, {"9001", "--pull", "both", "--pull", "server"});
  EXPECT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(r1.out, "restarted srv on port 9001 (pid 10 → 11)\n");
  answer = R"({"serverId":"srv","port":9001,"newPid":11})";
  // "-3" parses as a number but is not positive, so it is sent as a server id. The answer has no
  // oldPid, which selects the message with a single pid.
  auto r2 = run(runRestartCLIWith, {"-3"});
  EXPECT_EQ(r2.out, "restarted srv on port 9001 (pid 11)\n");
  // The output of these two calls is not examined; their effect is checked through the recorded
  // bodies.
  run(runRestartCLIWith, {"0"});
  run(runRestartCLIWith, {"abc"});

  answer = R"({"serverId":"srv","port":9001,"stopped":true})";
  auto s1 = run(runStopCLIWith, {"srv"});
  EXPECT_EQ(s1.out, "stopped srv (port 9001) — held down until next launch/restart\n");
  // The answer carries no port, and the message for a server that was not running does not print
  // one.
  answer = R"({"serverId":"srv","stopped":false})";
  auto s2 = run(runStopCLIWith, {"9001"});
  EXPECT_EQ(s2.out, "srv was not running — hold-down marker written\n");

  // One entry per call, in call order: four restarts, then two stops. "0" lies just below the
  // smallest port value and therefore appears as a serverId.
  EXPECT_EQ(bodies,
            (std::vector<std::string>{R"({"port":9001,"pull":"server"})", R"({"serverId":"-3"})",
                                      R"({"serverId":"0"})", R"({"serverId":"abc"})",
                                      R"({"serverId":"srv"})", R"({"port":9001})"}));

  answer = "not json";
  auto bad = run(runStopCLIWith, {"srv"});
  EXPECT_EQ(bad.status, 1);
  // The start holds the decoding error and the end the raw answer, on a line of its own. The
  // parser's exact words are left open.
  EXPECT_TRUE(bad.err.starts_with("stop: bad response: ")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with("\nnot json\n")) << bad.err;
  status = 409;
  answer = "{\"error\":\"busy\"}\n";
  auto refused = run(runRestartCLIWith, {"srv"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "restart: HTTP 409: {\"error\":\"busy\"}\n\n");
}

TEST_F(DaemonClientTest, PeerAPIAnswersWithTheExitCodeAndItsTexts) {
  std::mutex mu;
  std::vector<std::string> seen;  // method, content type, body
  unsigned status = 200;
  std::string answer;
  // The chained assignment stores the same handler under both routes, so `seen` collects GET and
  // POST requests in one sequence.
  ctx.routes["POST /api/servers/restart"] = ctx.routes["GET /api/servers"] = [&](ApiCall& c) {
    auto body = c.r.readAll(kMaxJSONBody);
    {
      std::lock_guard lock(mu);
      seen.push_back(
          fmt::format("{} [{}] {}", c.r.method(), c.r.header("Content-Type"), body.value_or("?")));
    }
    net::http::fields h;
    (void)c.w.send(status, h, answer);
  };
  const std::string base = fmt::format("https://127.0.0.1:{}", options.ports[0]);
  // The method selects the path, so that each call reaches one of the two replaced routes.
  auto call = [&](net::http::verb m, std::optional<std::string> body, const AnswerFill& fill) {
    return testsupport::runCmd([&](CliIO& io) {
      return peerAPI(io, base, m,
                     m == net::http::verb::post ? "/api/servers/restart" : "/api/servers", body,
                     fill);
    });
  };

  std::string name;
  // Decodes through decodeRecord, as a command using peerAPI would, and hands its error back for
  // peerAPI to print.
  auto fillName = [&](std::string_view body) {
    return decodeRecord(body, "main.thing", [&](json::ObjectReader& r) { r.get("name", name); });
  };
  answer = R"({"name":"demo"})";
  auto ok = call(net::http::verb::post, R"({"a":1})", fillName);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(name, "demo");
  auto plain = call(net::http::verb::get, std::nullopt, {});
  EXPECT_EQ(plain.status, 0);
  // The empty brackets show that a request without a body has no Content-Type header.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST [application/json] {\"a\":1}", "GET [] "}));

  // A 200 whose body does not decode; an answer cut at 1 MiB fails to decode too.
  answer = "[1,2]";
  // An array is valid JSON but not an object, so decodeRecord fails before it reads any field.
  auto wrongType = call(net::http::verb::get, std::nullopt, fillName);
  EXPECT_EQ(wrongType.status, 1);
  EXPECT_TRUE(wrongType.err.starts_with("peer: bad response: json: cannot unmarshal array"))
      << wrongType.err;
  // The quoted name alone fills the limit, and the surrounding JSON adds 11 characters. The cut
  // therefore falls inside the string and the closing quote is lost, which makes the text
  // undecodable.
  answer = R"({"name":")" + std::string(net::kLimitedBodyBytes, 'n') + R"("})";
  auto cut = call(net::http::verb::get, std::nullopt, fillName);
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.err.starts_with("peer: bad response: ")) << cut.err.substr(0, 200);

  // Another status prints the error object, trimmed.
  status = 404;
  answer = "{\"error\":\"Not found\"}\n";
  auto missing = call(net::http::verb::get, std::nullopt, fillName);
  EXPECT_EQ(missing.status, 1);
  // Only one newline here: peerAPI trims the body before adding its own, unlike the clients and
  // restart commands.
  EXPECT_EQ(missing.err, "peer: HTTP 404: {\"error\":\"Not found\"}\n");

  // Transport failures, a daemon with another certificate included.
  kessimbar::testing::TempDir other;
  // This override lasts until the test ends, so calls that need the right certificate must come
  // before it. Being declared after the directory, it is undone first.
  kessimbar::testing::ScopedEnv otherRoot("KESSIMBAR_INSTANCES_ROOT", other.path());
  auto refused = call(net::http::verb::get, std::nullopt, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with(fmt::format("peer: Get \"{}/api/servers\": ", base)))
      << refused.err;
}

TEST_F(DaemonClientTest, LaunchRestartAndShutdownCalls) {
  std::mutex mu;
  std::vector<std::string> bodies;
  unsigned status = 200;
  std::string answer;
  auto fake = [&](ApiCall& c) {
    auto body = c.r.readAll(kMaxJSONBody);
    {
      std::lock_guard lock(mu);
      bodies.push_back(body.value_or("?"));
    }
    net::http::fields h;
    (void)c.w.send(status, h, answer);
  };
  // One handler serves launch, restart and shutdown, so the recorded bodies line up in the order
  // of the three calls.
  ctx.routes["POST /api/servers/launch"] = ctx.routes["POST /api/servers/restart"] = fake;
  ctx.routes["POST /api/shutdown"] = fake;
  const int port = options.ports[0];

  answer = R"({"serverId":"s1","port":9001,"address":"https://127.0.0.1:9001",)"
           R"("combinedCloneRoot":"/x/s1","pid":42})";
  auto launched = apiLaunch(port, "demo", "lan", "sessions");
  ASSERT_TRUE(launched.has_value()) << launched.error().message();
  EXPECT_EQ(launched->serverId, "s1");
  EXPECT_EQ(launched->port, 9001);
  EXPECT_EQ(launched->address, "https://127.0.0.1:9001");
  EXPECT_EQ(launched->combinedCloneRoot, "/x/s1");
  // The launch answer is still being sent to these two calls. They succeed all the same, because
  // they look only at the status.
  EXPECT_TRUE(apiRestart(port, "s1").has_value());
  EXPECT_TRUE(shutdownDaemon(port).has_value());
  // The last entry is an empty string: shutdown sends no JSON text at all, not even {}.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"toolboxId":"demo","network":"lan","authorization":"sessions"})",
                        R"({"serverId":"s1"})", ""}));

  // A string where a number belongs passes the JSON parser but fails on the field, and apiLaunch
  // puts its own prefix before that error.
  answer = R"({"port":"x"})";
  auto badLaunch = apiLaunch(port, "demo", "lan", "sessions");
  ASSERT_FALSE(badLaunch.has_value());
  EXPECT_TRUE(badLaunch.error().message().starts_with("bad launch response: json: cannot"))
      << badLaunch.error().message();

  status = 409;
  // White space on both sides shows that launch and restart trim the body in their errors.
  // Shutdown reports the status alone.
  answer = "  {\"error\":\"busy\"}\n";
  EXPECT_EQ(apiLaunch(port, "demo", "lan", "sessions").error().message(),
            "HTTP 409: {\"error\":\"busy\"}");
  EXPECT_EQ(apiRestart(port, "s1").error().message(), "HTTP 409: {\"error\":\"busy\"}");
  EXPECT_EQ(shutdownDaemon(port).error().message(), "daemon shutdown: http 409");
  auto down = shutdownDaemon(closedPort());
  ASSERT_FALSE(down.has_value());
  // The system error number survives the trip through shutdownDaemon, so a caller can tell a
  // refused connection from other failures without comparing texts.
  EXPECT_EQ(down.error().sysErrno(), ECONNREFUSED) << down.error().message();
}

TEST_F(DaemonClientTest, ProfileShowsWhatTheDaemonReports) {
  // The name is set before the profile is built and the command is run, so both see "bench-box".
  kessimbar::testing::ScopedEnv name{"KESSIMBAR_MANAGER_NAME", "bench-box"};
  ManagerConfig cfg;
  cfg.AlwaysOn = false;
  ASSERT_TRUE(saveManagerConfig(cfg));
  // The API runs in this same process, so a profile built here supplies the expected values that
  // depend on the machine. Only the name, the platform, the declared flag and the verdict are
  // spelled out.
  const NodeProfile p = BuildNodeProfile();
  auto r = run(runProfileCLIWith, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            fmt::format("bench-box ({}, linux)\n"
                        "  always-on:   declared false, supervised {}\n"
                        "  privileges:  running as superuser {}\n"
                        "  network:     tunnel-ready {}\n"
                        "  disk free:   {} GB\n"
                        "  verdict:     checkout/test only\n",
                        p.Hostname, p.Supervised, p.RunningAsSU, p.TunnelReady, p.DiskFreeGB));

  // Without a daemon the profile command adds a hint to the usual search error, so the text
  // differs from that of the other commands while the exit code stays 1.
  DaemonClientOptions none;
  none.ports = {closedPort()};
  auto down = run(runProfileCLIWith, {}, &none);
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, fmt::format("profile: no running manager on apiPorts [{}] (declared values "
                                  "can still be set: profile set always-on ...)\n",
                                  none.ports[0]));
}

}  // namespace
}  // namespace kessimbar::manager::cli
