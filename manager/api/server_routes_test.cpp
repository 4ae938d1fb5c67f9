// The server operation routes and the server lists, in-process, with operations that record
// their calls.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/api/api.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/core/instance_files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using apitest::kLoopback;
using apitest::kRemote;

namespace fs = std::filesystem;
namespace json = common::json;

// Shared by the operation lambdas and the tests. Calls can arrive on another thread, because the
// shutdown task runs on its own, so `calls` is touched under `mu`.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;

  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
    // Wakes a waiter in `waitFor`, which tests its condition again under the same mutex. A call
    // added before the wait began is therefore found at once and no wake-up can be missed.
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while another thread goes on
  // adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Waits until `call` was recorded (the shutdown task runs on its own thread).
  bool waitFor(const std::string& call) {
    std::unique_lock lock(mu);
    // The 30 seconds are an upper bound for a slow machine, not a pause: the wait ends as soon as
    // the call is in the list and returns false if it never appears.
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
};

class ServerRoutesTest : public ::testing::Test {
 protected:
  // Builds the context first and the router last. Tests later assign `ctx.ops.seedUpdate`,
  // `ctx.ops.relink` and `ctx.peers` and expect the next request to see them, so the routes have
  // to work on this `ctx` and not on a copy taken here.
  void SetUp() override {
    // Nothing set in `ctx` carries this path, yet the routes have to find what `makeInstance`
    // writes below it. It must stay the instances folder that the isolated machine gives to the
    // code under test.
    root = tmp / "instances";
    fs::create_directories(root);
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    // A constant answer keeps whatever really runs on this machine's ports out of the results.
    ro.probe = [](int) { return false; };
    ctx.registry = std::make_shared<ServerRegistry>(ro);
    ctx.privateVaults = std::make_shared<vault::PrivateVaults>();
    ctx.keys = std::make_shared<AuthorizedKeys>(tmp / "authorized-keys.json");
    ctx.bindings = std::make_shared<ServerBindings>(tmp / "server-bindings.json");
    ctx.pairing = std::make_shared<PairingCodes>();
    ctx.certFingerprint = std::string(64, 'a');

    // The lambdas capture this shared pointer by value, so the recorder stays alive for a late
    // call from the shutdown thread even if the fixture is already gone.
    auto rec = recorder;
    // `seedUpdate` and `relink` are left unset on purpose: the tests expect a 501 for them until
    // they assign one.
    ctx.ops = ServerOperations{};
    // The call is recorded before the failure is chosen, so a failed launch shows up in the list
    // too. The id "broken" fails and other ids get the same fixed result, whose values the launch
    // test expects in the JSON answer.
    ctx.ops.launch = [rec](const LaunchOptions& o, ApiContext&) -> common::Result<LaunchResult> {
      rec->add("launch " + o.ToolboxID);
      if (o.ToolboxID == "broken") return common::fail("launch: no toolbox broken");
      return LaunchResult{"newserver0000001", 9005, "https://127.0.0.1:9005", "/x", 4242};
    };
    // Records `pull` exactly as it arrives. A request without it leaves an entry that ends in a
    // space, as in "restart diskonly ".
    ctx.ops.restart = [rec](const std::string& id, const std::string& pull,
                            ApiContext&) -> common::Result<json::Value> {
      rec->add("restart " + id + " " + pull);
      if (id == "failing") return common::fail("respawn failed: boom");
      json::Value v = json::Value::object();
      v["serverId"] = id;
      return v;
    };
    ctx.ops.stop = [rec](const std::string& id, ApiContext&) -> common::Result<json::Value> {
      rec->add("stop " + id);
      return json::Value::object();
    };
    // Reports success without touching the disk. Instance folders survive an uninstall here, and
    // the bindings that disappear were removed by the route, not by this operation.
    ctx.ops.destroy = [rec](const std::string& id, ApiContext&) -> common::Status {
      rec->add("destroy " + id);
      return {};
    };
    ctx.ops.stopWithManager = [rec](ServerRegistry&, vault::PrivateVaults&) {
      rec->add("stopWithManager");
    };
    // Stands in for ending the process, which would take the whole test run with it.
    ctx.ops.exitProcess = [rec] { rec->add("exit"); };
    installAPIRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  // An empty `fingerprint` means that the caller presents no key. Note the order: the address
  // comes before the body here, while `post` takes the body first.
  net::ResponseRecorder call(std::string method, std::string target, std::string ip,
                             std::string body = {}, std::string fingerprint = {}) {
    return apitest::serve(*router, std::move(method), std::move(target), std::move(ip),
                          std::move(body), std::move(fingerprint));
  }
  // The default caller is the machine itself, which passes the manage and role checks without a
  // key. Tests of remote access must name `kRemote` and usually a key.
  net::ResponseRecorder post(std::string path, std::string body, std::string ip = kLoopback,
                             std::string fingerprint = {}) {
    return call("POST", std::move(path), std::move(ip), std::move(body), std::move(fingerprint));
  }

  // `counter` is kept in the fixture so that two enrollments in one test give two different keys.
  // Several tests enroll a second "client" to play a caller with no binding.
  std::string enroll(std::string_view kind) { return apitest::enrollKey(*ctx.keys, kind, counter); }

  // An instance folder with a server config (port, role) and optionally a toolbox.json.
  void makeInstance(const std::string& id, int port, const std::string& role = {},
                    const std::string& toolboxJSON = {}) {
    fs::create_directories(root + "/" + id + "/server");
    json::Value cfg = json::Value::object();
    cfg["port"] = port;
    if (!role.empty()) cfg["role"] = role;
    testing::writeText(root + "/" + id + "/server/config.json", json::indented(cfg, true));
    if (!toolboxJSON.empty()) {
      fs::create_directories(root + "/" + id + "/toolbox");
      testing::writeText(root + "/" + id + "/toolbox/toolbox.json", toolboxJSON);
    }
  }

  // Declared first so that it is destroyed last, after the context and router whose files lie
  // inside it.
  testing::IsolatedMachine tmp;
  std::string root;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  int counter = 0;
};

using apitest::errorOf;

// Fixes the order of the checks: a server must be named, then found, then managed by the caller,
// and a bad `pull` is reported only once the server is known.
TEST_F(ServerRoutesTest, RestartResolvesTheServerBeforeCheckingPull) {
  makeInstance("diskonly", 9001);

  // No registry row exists yet, so port 9001 can be resolved only through the config file in the
  // instance folder.
  auto w = post("/api/servers/restart", R"({"port":9001})");
  EXPECT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body, "{\"serverId\":\"diskonly\"}\n");

  // A registry row on the port wins over the disk scan.
  ctx.registry->adoptInternal("rowserver", 9001, std::nullopt, std::nullopt, false);
  EXPECT_EQ(post("/api/servers/restart", R"({"port":9001,"pull":"both"})").code, 200u);

  w = post("/api/servers/restart", "{}");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "serverId or port required");
  // The body has two faults, no server and an unknown `pull`. The answer names the first, which
  // shows which check runs earlier.
  w = post("/api/servers/restart", R"({"pull":"all"})");
  EXPECT_EQ(errorOf(w), "serverId or port required");
  w = post("/api/servers/restart", R"({"port":9999})");
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(errorOf(w), "no server on port 9999");
  w = post("/api/servers/restart", R"({"serverId":"diskonly","pull":"all"})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "invalid pull value \"all\" (expected toolbox|server|both)");
  // This id has neither a row nor a folder, yet it reaches the operation: an id given outright is
  // passed on without a lookup. The operation's own message comes back with a 500.
  w = post("/api/servers/restart", R"({"serverId":"failing"})");
  EXPECT_EQ(w.code, 500u);
  EXPECT_EQ(errorOf(w), "respawn failed: boom");
  w = post("/api/servers/restart", R"({"port":"9001"})");
  EXPECT_EQ(w.code, 400u);

  // Three entries for seven requests: the 400 and 404 answers must not have reached the operation.
  // "restart rowserver both" shows that the row's id was used for port 9001, not the folder's.
  EXPECT_EQ(recorder->all(),
            (std::vector<std::string>{"restart diskonly ", "restart rowserver both",
                                      "restart failing "}));

  // A key that is not bound to the server is refused after the resolution.
  const std::string client = enroll("client");
  // Bindings are kept by server id and the body holds just a port. The route has to turn 9001 into
  // "rowserver" before it can ask whether this key manages it.
  w = post("/api/servers/restart", R"({"port":9001})", kRemote, client);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(errorOf(w), "not authorized to manage this server");
  w = post("/api/servers/stop", R"({"port":9001})", kRemote, client);
  EXPECT_EQ(w.code, 403u);
}

TEST_F(ServerRoutesTest, APortThatIsNotATcpPortIsRefusedBeforeItIsLookedAt) {
  // 74537 would name 9001 once cut to 16 bits.
  makeInstance("diskonly", 9001);
  // With both a row and a folder on 9001, a port wrongly reduced to it (74537 - 65536 = 9001)
  // would find a server and leave an entry in the recorder.
  ctx.registry->adoptInternal("diskonly", 9001, std::nullopt, std::nullopt, false);
  // The first text is pasted raw into the JSON body, the second is how the message must show it. A
  // string keeps its quotes, and 9001.0 is refused although its value is whole.
  const std::vector<std::pair<std::string, std::string>> ports = {{"74537", "74537"},
                                                                  {"-1", "-1"},
                                                                  {"9001.0", "9001.0"},
                                                                  {R"("9001")", R"("9001")"}};
  for (const auto& [port, shown] : ports) {
    const std::string text = "port " + shown + " is not a TCP port (1-65535)";
    for (const std::string path : {"/api/servers/restart", "/api/servers/stop"}) {
      auto w = post(path, R"({"port":)" + port + "}");
      EXPECT_EQ(w.code, 400u) << path << " " << port;
      EXPECT_EQ(errorOf(w), text) << path;
    }
    auto w = post("/api/servers/confirm", R"({"serverId":"diskonly","port":)" + port + "}");
    EXPECT_EQ(w.code, 400u) << port;
    EXPECT_EQ(errorOf(w), text);
  }
  // Covers the restart and stop requests of the loop: a refusal must come before the operation
  // runs.
  EXPECT_TRUE(recorder->all().empty());

  // A port of 0 is a port not given: the server id decides (confirm needs a port).
  for (const std::string path : {"/api/servers/restart", "/api/servers/stop"}) {
    auto w = post(path, R"({"serverId":"diskonly","port":0})");
    // `rfind` with position 0 matches at the start only, so this says that the error does not
    // begin with "port ". The status is left open, because the point is merely that 0 is not
    // refused as a bad port.
    EXPECT_NE(errorOf(w).rfind("port ", 0), 0u) << path << ": " << errorOf(w);
  }
  auto w = post("/api/servers/confirm", R"({"serverId":"diskonly","port":0})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "serverId and port are required");
}

// Covers uninstall, seed update and relink, which share the confirm text and the role protection
// but differ in their messages.
TEST_F(ServerRoutesTest, DestructiveGuardChecksConfirmThenCallerThenRole) {
  makeInstance("stage1", 9002, "staging");
  makeInstance("test1", 9003, "test");
  makeInstance("plain", 9004);
  const std::string client = enroll("client");
  // The key is bound to all three servers, so a 403 below comes from the role and not from a
  // missing binding.
  for (const char* id : {"stage1", "test1", "plain"}) ASSERT_TRUE(ctx.bindings->Bind(id, client));

  // An empty `error` marks a case expected to succeed, whose body is not compared.
  struct Case {
    const char* ip;
    std::string body;
    unsigned status;
    std::string error;
  };
  // The same text is expected for a staging server and for an unlabeled one: a missing role
  // protects as much as a label other than 'test'.
  const std::string destroyRole =
      "this deploy is not labeled 'test' — destroying it requires machine access (unlabeled "
      "deploys are protected like live)";
  // The order matters. "STAGE1" differs from the id only in case and gets the 400 for the confirm
  // text, although the role would refuse it too, so confirm is checked first. stage1 is then
  // refused to the remote key and destroyed from loopback. For "not json" the parser takes the "n"
  // as the start of `null` and stops at the "o".
  const Case cases[] = {
      {kRemote, R"({"serverId":"stage1","confirm":"STAGE1"})", 400,
       "uninstall is destructive (deletes the server's data) — set confirm to the serverId to "
       "proceed"},
      {kRemote, R"({"serverId":"stage1","confirm":"stage1"})", 403, destroyRole},
      {kRemote, R"({"serverId":"plain","confirm":"plain"})", 403, destroyRole},
      {kRemote, R"({"serverId":"test1","confirm":"test1"})", 200, ""},
      {kLoopback, R"({"serverId":"stage1","confirm":"stage1"})", 200, ""},
      {kLoopback, "not json", 400, "invalid character 'o' in literal null (expecting 'u')"},
      {kLoopback, "{}", 400, "serverId is required"},
  };
  for (const auto& c : cases) {
    // Remote cases send the bound key and loopback cases send none, so stage1 passes in the fifth
    // case through machine access alone.
    auto w = post("/api/servers/uninstall", c.body, c.ip, c.ip == kRemote ? client : "");
    EXPECT_EQ(w.code, c.status) << c.body << " " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error) << c.body;
    }
  }
  EXPECT_EQ(recorder->all(), (std::vector<std::string>{"destroy test1", "destroy stage1"}));
  // A successful uninstall drops the server's bindings.
  EXPECT_EQ(ctx.bindings->ServersFor(client), (std::vector<std::string>{"plain"}));

  // The seed update answers its own "required" text for a body that does not decode, and
  // compares the confirm text byte for byte.
  auto w = post("/api/servers/update-from-seed", "not json");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "serverId is required");
  // "Test1" against "test1": one letter's case is enough for a refusal, even from loopback.
  w = post("/api/servers/update-from-seed", R"({"serverId":"test1","confirm":"Test1"})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w),
            "seed-update replaces the server's toolbox CODE under its data — set confirm to the "
            "serverId to proceed");
  // "plain" is still bound, since its uninstall was refused, and its confirm text is right. What
  // remains to refuse the request is the missing role.
  w = post("/api/servers/relink", R"({"serverId":"plain","toolboxId":"t","confirm":"plain"})",
           kRemote, client);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(errorOf(w),
            "this deploy is not labeled 'test' — replacing its toolbox requires machine access");
  w = post("/api/servers/relink", R"({"serverId":"stage1","confirm":"stage1"})");
  EXPECT_EQ(errorOf(w), "serverId and toolboxId are required");
}

// Walks through the checks by removing one obstacle at a time: running server, no seed in the
// library, wrong manifest id, no operation, and at last success.
TEST_F(ServerRoutesTest, SeedUpdateChecksStateAndLibraryBeforeTheOperation) {
  // The toolbox's own id, "tools", differs from the seed's id on purpose: the library lookup and
  // the manifest check have to use `seededFrom`.
  makeInstance("seeded", 9010, "", R"({"id":"tools","seededFrom":{"id":"seed-a"}})");
  makeInstance("sneaky", 9011, "", R"({"id":"tools","seededFrom":{"id":"../../x"}})");
  makeInstance("unseeded", 9012, "", R"({"id":"tools"})");
  const std::string body = R"({"serverId":"seeded","confirm":"seeded"})";

  // Adopting the row makes the server count as running, which blocks the update. `MarkStopped`
  // below lifts that block while the instance stays on disk.
  ctx.registry->adoptInternal("seeded", 9010, std::nullopt, 77, false);
  auto w = post("/api/servers/update-from-seed", body);
  EXPECT_EQ(w.code, 409u);
  EXPECT_EQ(errorOf(w), "the server is running — stop it before updating its toolbox");
  ctx.registry->MarkStopped("seeded");

  w = post("/api/servers/update-from-seed", body);
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(errorOf(w),
            "the library holds no seed seed-a — import the newer seed first (the library import "
            "is the trusted channel)");
  // An id with path parts gets the same answer as a seed that is absent, so it never leads to a
  // file outside the library.
  w = post("/api/servers/update-from-seed", R"({"serverId":"sneaky","confirm":"sneaky"})");
  EXPECT_EQ(w.code, 404u);
  EXPECT_TRUE(errorOf(w).starts_with("the library holds no seed ../../x — ")) << w.body;
  w = post("/api/servers/update-from-seed", R"({"serverId":"unseeded","confirm":"unseeded"})");
  EXPECT_EQ(w.code, 409u);
  EXPECT_EQ(errorOf(w),
            "this instance has no seededFrom — it is not a seed-started deploy (topology members "
            "update by pull)");
  w = post("/api/servers/update-from-seed", R"({"serverId":"ghost","confirm":"ghost"})");
  EXPECT_EQ(w.code, 404u);

  const std::string library = root + "/toolbox-library";
  fs::create_directories(library);
  // The file name matches the wanted seed but the manifest inside says seed-b. A match by name
  // alone must not be enough to replace a server's toolbox.
  testing::ZipWriter other;
  other.file("toolbox.json", R"({"id":"seed-b","name":"B"})");
  testing::writeText(library + "/seed-a.kpak", other.bytes());
  w = post("/api/servers/update-from-seed", body);
  EXPECT_EQ(w.code, 409u);
  EXPECT_EQ(errorOf(w),
            "the library seed's manifest id (seed-b) does not match this deploy's seededFrom "
            "(seed-a) — REFUSING: updating to an unrelated toolbox could do everything wrong");

  // Overwrites the same file with a matching manifest, so nothing but the missing operation is
  // left to stop the update.
  testing::ZipWriter right;
  right.file("toolbox.json", R"({"id":"seed-a","name":"A"})");
  testing::writeText(library + "/seed-a.kpak", right.bytes());
  w = post("/api/servers/update-from-seed", body);
  // The 501 comes last, after the state and library checks. Callers see the real obstacle first,
  // even where the operation is missing.
  EXPECT_EQ(w.code, 501u);
  EXPECT_EQ(errorOf(w), "update-from-seed is not available in this build");

  // Set after the router was built, and the next request must pick it up. `pathBase` strips the
  // folder, which changes from run to run, so that the recorded text can be compared.
  ctx.ops.seedUpdate = [rec = recorder](const std::string& id, const std::string& path,
                                        const std::string& seed) -> common::Status {
    rec->add(fmt::format("seedUpdate {} {} {}", id, common::pathBase(path), seed));
    return {};
  };
  w = post("/api/servers/update-from-seed", body);
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"ok\":true,\"updatedFrom\":\"seed-a\"}\n");
  EXPECT_EQ(recorder->all(), (std::vector<std::string>{"seedUpdate seeded seed-a.kpak seed-a"}));
}

TEST_F(ServerRoutesTest, RelinkResolvesTheNamedPeerAndAnswersItsOperation) {
  makeInstance("t1", 9020, "test");
  const std::string office =
      R"({"serverId":"t1","toolboxId":"tools","peer":"office","confirm":"t1"})";
  // A request that names a peer needs the peer store, which is not set yet, and this is reported
  // before the missing operation.
  auto w = post("/api/servers/relink", office);
  EXPECT_EQ(w.code, 503u);
  EXPECT_EQ(errorOf(w), "peer store unavailable");

  ctx.peers = std::make_shared<Peers>(tmp / "peers.json");
  ASSERT_TRUE(ctx.peers->Add(Peer{"office", "10.0.0.2", 43800, std::string(64, 'b'), 0}));
  // "Office" does not match "office": peer names are compared with their case, and a near match
  // counts as none.
  w = post("/api/servers/relink",
           R"({"serverId":"t1","toolboxId":"tools","peer":"Office","confirm":"t1"})");
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(errorOf(w), "no unique peer matches");
  w = post("/api/servers/relink", office);
  EXPECT_EQ(w.code, 501u) << "resolved, then the operation this build lacks";

  std::vector<std::string> seen;
  // Notes which source the route resolved and then fails, so both the resolution and the handling
  // of an error can be seen. `seen` is captured by reference, which works because the requests run
  // inside this test.
  ctx.ops.relink = [&seen](ApiContext&, const std::string&, const std::optional<Peer>& peer,
                           const std::string&) -> common::Status {
    seen.push_back(peer ? peer->host + ":" + std::to_string(peer->port) : "own");
    return common::fail("no hosted archive for tools on this manager");
  };
  // Without "peer" the operation receives no peer, noted as "own", and its failure comes back as a
  // 409 with the message unchanged.
  w = post("/api/servers/relink", R"({"serverId":"t1","toolboxId":"tools","confirm":"t1"})");
  EXPECT_EQ(w.code, 409u);
  EXPECT_EQ(errorOf(w), "no hosted archive for tools on this manager");
  w = post("/api/servers/relink", office);
  EXPECT_EQ(seen, (std::vector<std::string>{"own", "10.0.0.2:43800"}));
}

// A remote key gets a binding to the server it launches. Without it the key could not manage what
// it had just created.
TEST_F(ServerRoutesTest, LaunchByAKeyHolderBindsTheNewServer) {
  const std::string client = enroll("client");
  auto w = post("/api/servers/launch", R"({"toolboxId":"tools"})", kRemote, client);
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body,
            "{\"serverId\":\"newserver0000001\",\"port\":9005,\"address\":\"https://"
            "127.0.0.1:9005\",\"combinedCloneRoot\":\"/x\",\"pid\":4242}\n");
  EXPECT_EQ(ctx.bindings->ServersFor(client), (std::vector<std::string>{"newserver0000001"}));
  // The key passes the manage check for its new server at once.
  w = post("/api/servers/stop", R"({"serverId":"newserver0000001"})", kRemote, client);
  EXPECT_EQ(w.code, 200u) << w.body;

  // Loopback binds nothing; a failed launch answers 500 with its message.
  ASSERT_EQ(post("/api/servers/launch", R"({"toolboxId":"tools"})").code, 200u);
  // Still the one binding from the remote launch: the loopback launch just above added none.
  EXPECT_EQ(ctx.bindings->snapshot().size(), 1u);
  w = post("/api/servers/launch", R"({"toolboxId":"broken"})");
  EXPECT_EQ(w.code, 500u);
  EXPECT_EQ(errorOf(w), "launch: no toolbox broken");
  EXPECT_EQ(post("/api/servers/launch", R"({"toolboxId":7})").code, 400u);
  // The request with a number as `toolboxId` left no entry, so it was refused before the launch.
  // "launch broken" is listed because the operation did run and failed.
  EXPECT_EQ(recorder->all(), (std::vector<std::string>{"launch tools", "stop newserver0000001",
                                                       "launch tools", "launch broken"}));
}

TEST_F(ServerRoutesTest, ShutdownIsLoopbackOnlyAndAnswersBeforeExiting) {
  const std::string manager = enroll("manager");
  // Even a key of the "manager" kind is refused from a remote address: the address decides, not
  // the rights of the key.
  auto w = post("/api/shutdown", "", kRemote, manager);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(errorOf(w), "shutdown is local-only");
  EXPECT_EQ(post("/api/shutdown", "", kRemote).code, 403u);

  // Sets a short pause between the answer and the stop. It must be set before the request that
  // starts the shutdown task.
  ctx.ops.shutdownDelay = std::chrono::milliseconds(50);
  w = post("/api/shutdown", "");
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"ok\":true,\"stopping\":true}\n");
  // The list must not be compared earlier, as the task runs on its own thread. "exit" is its last
  // step, so once it is there the servers' stop must be there too.
  ASSERT_TRUE(recorder->waitFor("exit"));
  EXPECT_EQ(recorder->all(), (std::vector<std::string>{"stopWithManager", "exit"}));
}

TEST_F(ServerRoutesTest, ReleaseRemovesOnlyTheRegistryRowAndItsBindings) {
  // An unknown id from loopback gives a 404 whose JSON keys come in alphabetical order, "error"
  // before "ok".
  auto w = call("DELETE", "/api/servers/unknown", kLoopback);
  EXPECT_EQ(w.code, 404u);
  EXPECT_EQ(w.body, "{\"error\":\"Server not found\",\"ok\":false}\n");

  makeInstance("known", 9030);
  ctx.registry->adoptInternal("known", 9030, std::nullopt, std::nullopt, false);
  const std::string client = enroll("client");
  ASSERT_TRUE(ctx.bindings->Bind("known", client));
  // A second, unbound key is refused first. The row has to survive this request for the next one
  // to succeed.
  EXPECT_EQ(call("DELETE", "/api/servers/known", kRemote, "", enroll("client")).code, 403u);
  w = call("DELETE", "/api/servers/known", kRemote, "", client);
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_FALSE(ctx.registry->GetServer("known"));
  EXPECT_TRUE(ctx.bindings->ServersFor(client).empty());
  // Releasing makes the manager forget the server but leaves its files. The empty recorder below
  // shows that neither stop nor destroy was called.
  EXPECT_TRUE(fs::exists(root + "/known/server/config.json"));
  EXPECT_TRUE(recorder->all().empty());
}

TEST_F(ServerRoutesTest, RoleStampingAndRemoteLowering) {
  makeInstance("s1", 9040, "live");
  const std::string client = enroll("client");
  ASSERT_TRUE(ctx.bindings->Bind("s1", client));

  // Role names are matched exactly, so "Live" is refused even to the machine itself.
  auto w = post("/api/servers/role", R"({"serverId":"s1","role":"Live"})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "role must be test|staging|live");

  // The key is bound to s1 and may manage it, but going from live to test takes protection away,
  // which is left to machine access. The role is then read back to show that the refusal wrote
  // nothing.
  w = post("/api/servers/role", R"({"serverId":"s1","role":"test"})", kRemote, client);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(errorOf(w), "lowering a deploy's role protection requires machine access");
  EXPECT_EQ(*readInstanceRole("s1"), "live");
  // The same request from an unbound key gets the other message, so the right to manage is checked
  // before the direction of the change.
  w = post("/api/servers/role", R"({"serverId":"s1","role":"test"})", kRemote, enroll("client"));
  EXPECT_EQ(errorOf(w), "not authorized to manage this server");

  w = post("/api/servers/role", R"({"serverId":"s1","role":"test"})");
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "{\"note\":\"effective at the server's next restart\",\"ok\":true}\n");
  EXPECT_EQ(*readInstanceRole("s1"), "test");
  // Raising is allowed to a remote manager of the server.
  w = post("/api/servers/role", R"({"serverId":"s1","role":"staging"})", kRemote, client);
  EXPECT_EQ(w.code, 200u);
  // From test to staging counts as raising, so the bound key that could not lower the role may do
  // this.
  EXPECT_EQ(*readInstanceRole("s1"), "staging");

  w = post("/api/servers/role", R"({"serverId":"ghost","role":"test"})");
  EXPECT_EQ(w.code, 500u);
  // Only the start is compared, since the rest of the message depends on the failed read. "ghost"
  // has no config file, which gives a 500 here and not a 404.
  EXPECT_TRUE(errorOf(w).starts_with("read instance config: ")) << w.body;
}

TEST_F(ServerRoutesTest, ReservationAndConfirmationByRemoteKeys) {
  const std::string owner = enroll("client");
  const std::string stranger = enroll("client");
  // This instance has a folder but no row and no binding. A remote key must not be able to claim
  // its id by reserving a port for it.
  makeInstance("existing", 9050);

  // An empty body is answered like one without an id, not as a JSON error.
  auto w = post("/api/servers/request-port", "");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "serverId is required");
  w = post("/api/servers/request-port", R"({"serverId":"existing"})", kRemote, stranger);
  EXPECT_EQ(w.code, 403u);
  // An id that could not name an instance folder never enters the registry.
  for (const char* bad : {R"({"serverId":".."})", R"({"serverId":"../existing"})"}) {
    w = post("/api/servers/request-port", bad);
    EXPECT_EQ(w.code, 400u) << bad;
    EXPECT_EQ(errorOf(w), "invalid server id") << bad;
  }
  // None of the refused requests so far may have left a row behind.
  EXPECT_TRUE(ctx.registry->GetServers().empty());

  w = post("/api/servers/request-port", R"({"serverId":"fresh","name":"Fresh"})", kRemote, owner);
  ASSERT_EQ(w.code, 200u) << w.body;
  // The manager picks the port, so it is read from the answer and put into the confirmation below.
  const int port = (*json::parse(w.body))["port"].get<int>();
  EXPECT_EQ(ctx.bindings->ServersFor(owner), (std::vector<std::string>{"fresh"}));

  const std::string confirm = fmt::format(R"({{"serverId":"fresh","port":{},"pid":1}})", port);
  EXPECT_EQ(post("/api/servers/confirm", confirm, kRemote, stranger).code, 403u);
  w = post("/api/servers/confirm", confirm, kRemote, owner);
  EXPECT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  auto row = ctx.registry->GetServer("fresh");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, kStatusRunning);
  EXPECT_FALSE(row->PID.has_value());  // a remote pid is never recorded

  // The same confirmation again, now from loopback: repeating it is accepted, and this time the
  // pid is recorded because the caller is on the same machine.
  EXPECT_EQ(post("/api/servers/confirm", confirm).code, 200u);
  EXPECT_EQ(ctx.registry->GetServer("fresh")->PID, 1);

  w = post("/api/servers/confirm", R"({"serverId":"fresh"})");
  EXPECT_EQ(errorOf(w), "serverId and port are required");
  w = post("/api/servers/confirm", R"({"serverId":"nobody","port":9000})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "unknown server: nobody");
}

// Each row is built to lack something different, so that the optional keys can be told apart: left
// out, null or set.
TEST_F(ServerRoutesTest, ListItemsCarryTheirOptionalKeysUnderTheirConditions) {
  // "full": role, toolbox identity, no origin, a seed that the library holds.
  makeInstance("full", 9060, "staging",
               R"({"id":"tools","name":"Tools","seededFrom":{"id":"seed-a"}})");
  // A repository without an "origin" remote is what makes the item carry "unlinked".
  testing::makeGitRepo(root + "/full/toolbox");
  const std::string library = root + "/toolbox-library";
  fs::create_directories(library);
  testing::ZipWriter seed;
  seed.file("toolbox.json", R"({"id":"seed-a"})");
  testing::writeText(library + "/seed-a.kpak", seed.bytes());
  ctx.registry->adoptInternal("full", 9060, std::string("Full"), 321, false);

  // "linked": a toolbox with an origin and a seed id the library cannot hold.
  makeInstance("linked", 9061, "", R"({"id":"tools","name":"Tools","seededFrom":{"id":"../x"}})");
  testing::makeGitRepo(root + "/linked/toolbox");
  testing::runTestGit(root + "/linked/toolbox",
                      {"remote", "add", "origin", "https://example.invalid/x"});
  ctx.registry->adoptInternal("linked", 9061, std::nullopt, std::nullopt, false);

  // "bare": a row without any instance files; "hidden": a private row.
  ASSERT_TRUE(ctx.registry->ReservePort("bare"));
  ctx.registry->adoptInternal("hidden", 9063, std::nullopt, std::nullopt, true);

  // A remote caller without a key may read this list, while the instance list further down answers
  // the same caller with a 401.
  auto w = call("GET", "/api/servers", kRemote);
  ASSERT_EQ(w.code, 200u);
  auto doc = json::parse(w.body);
  ASSERT_TRUE(doc);
  std::map<std::string, std::string> items;
  // Kept by id so that the checks do not depend on the order of the list. Four rows exist and
  // three must appear, because the private one is left out.
  for (const auto& item : (*doc)["servers"]) items[item["serverId"]] = json::compact(item);
  ASSERT_EQ(items.size(), 3u) << w.body;
  // Parsed just to take over the two timestamps, which differ in each run. The rest of the item is
  // compared as text, including the order of its keys.
  const auto full = *json::parse(items["full"]);
  EXPECT_EQ(items["full"],
            fmt::format("{{\"confirmedAt\":{},\"name\":\"Full\",\"pid\":321,\"port\":9060,"
                        "\"reservedAt\":{},\"role\":\"staging\",\"seedInLibrary\":true,"
                        "\"seededFrom\":\"seed-a\",\"serverId\":\"full\",\"status\":\"running\","
                        "\"toolboxId\":\"tools\",\"toolboxName\":\"Tools\",\"unlinked\":true}}",
                        json::compact(full["confirmedAt"]), json::compact(full["reservedAt"])));
  const auto linked = *json::parse(items["linked"]);
  // These keys are left out when they do not apply, not sent as false or empty. The seed id is
  // still shown as stored, although no library lookup can succeed for it.
  EXPECT_FALSE(linked.contains("unlinked"));
  EXPECT_FALSE(linked.contains("seedInLibrary"));
  EXPECT_FALSE(linked.contains("role"));
  EXPECT_EQ(linked["seededFrom"], "../x");
  // An unknown pid stays in the item as null, unlike the optional keys above, so readers can count
  // on the key being there.
  EXPECT_TRUE(linked["pid"].is_null());
  const auto bare = *json::parse(items["bare"]);
  EXPECT_EQ(bare["status"], "reserved");
  EXPECT_TRUE(bare["confirmedAt"].is_null());
  EXPECT_FALSE(bare.contains("toolboxId"));
  // A row without a toolbox is not reported as unlinked: the key speaks about a toolbox that
  // exists.
  EXPECT_FALSE(bare.contains("unlinked"));

  // The instance list: the same builder, fewer keys; it needs "observe".
  EXPECT_EQ(call("GET", "/api/instances", kRemote).code, 401u);
  w = call("GET", "/api/instances", kLoopback);
  ASSERT_EQ(w.code, 200u);
  doc = json::parse(w.body);
  // Compared with the server list, the item for "full" has no pid, no timestamps and no seed keys.
  for (const auto& item : (*doc)["instances"]) {
    if (item["serverId"] != "full") continue;
    EXPECT_EQ(json::compact(item),
              "{\"name\":\"Full\",\"port\":9060,\"role\":\"staging\",\"serverId\":\"full\","
              "\"status\":\"running\",\"toolboxId\":\"tools\",\"toolboxName\":\"Tools\","
              "\"unlinked\":true}");
  }
  EXPECT_EQ((*doc)["instances"].size(), 3u);
}

TEST_F(ServerRoutesTest, LifecycleRoutes) {
  makeInstance("s1", 9070);
  ctx.registry->adoptInternal("s1", 9070, std::nullopt, std::nullopt, false);
  // A row without an instance folder. The request for it below gets a 404, so being in the
  // registry is not enough to hold lifecycle settings.
  ctx.registry->adoptInternal("gone", 9071, std::nullopt, std::nullopt, false);

  auto w = post("/api/servers/lifecycle",
                R"({"serverId":"s1","autostart":"manual","autoclose":"timeout","idleMinutes":5})");
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body,
            "{\"lifecycle\":{\"autostart\":\"manual\",\"autoclose\":\"timeout\",\"idleMinutes\":5},"
            "\"ok\":true}\n");
  // The refused value must not be stored: the final GET still shows "manual" for s1.
  w = post("/api/servers/lifecycle", R"({"serverId":"s1","autostart":"sometimes"})");
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w), "autostart must be daemon-start or manual (first-connection coming soon)");
  w = post("/api/servers/lifecycle", R"({"serverId":"gone","autostart":"manual"})");
  EXPECT_EQ(w.code, 404u);
  EXPECT_TRUE(errorOf(w).starts_with("no instance for gone at ")) << w.body;
  w = post("/api/servers/lifecycle", R"({"serverId":"s1","autostart":"manual"})", kRemote,
           enroll("client"));
  EXPECT_EQ(w.code, 403u);

  // Lists s1 with the values from the first request and says nothing of "gone", for which nothing
  // was ever stored.
  w = call("GET", "/api/servers/lifecycle", kLoopback);
  EXPECT_EQ(w.body,
            "{\"lifecycle\":{\"s1\":{\"autostart\":\"manual\",\"autoclose\":\"timeout\","
            "\"idleMinutes\":5}}}\n");
}

}  // namespace
}  // namespace kessimbar::manager
