// Launching instances of the fixture server application with the real npm and node, the
// launch clean-up, the /health wait's view of the server's answers, and the launcher's steps.
// Ports come from a one-port registry range chosen among free ephemeral ports, so tests can run
// in parallel without touching the instance range.
#include "manager/core/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/x509.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/registry.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/trust/cert.hpp"
#include "net/https_client.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/tar_writer.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
namespace fs = std::filesystem;
namespace json = common::json;

// Handed to the code under test as KESSIMBAR_MASTER_KEY. SetUp puts it into the test's own
// environment, so the check that a spawned server does not see that name has something to filter.
constexpr std::string_view kMasterKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using testing::LogCapture;

using testing::freeTcpPort;

// First and last port are the same, so a launch against this registry can only get that one port,
// and a reservation left behind would keep it taken. The tarball test replaces the sweep period
// with its own.
RegistryOptions onePortRegistry() {
  RegistryOptions o;
  o.firstPort = o.lastPort = freeTcpPort();
  o.sweepPeriod = std::chrono::milliseconds(0);
  return o;
}

// Ends a started server when the test ends, however it ends.
struct ProcessGuard {
  // 0 means nothing to end. The test for a positive value matters because POSIX kill reads 0 and
  // negative numbers as process groups, not as one process.
  pid_t pid = 0;
  ~ProcessGuard() {
    // The result is dropped because a destructor has nobody to report it to, and the server may
    // already have exited by itself.
    if (pid > 0) (void)terminateProcess(pid);
  }
};

// A failed read comes back as marker text instead of stopping the test, so a failing EXPECT_EQ
// prints the read error next to the expected content.
std::string readText(const std::string& path) {
  auto t = common::readFile(path);
  return t ? *t : std::string("<unreadable: ") + t.error().message() + ">";
}

// Takes the first PEM block of the instance's certificate and fingerprints its decoded bytes. The
// file is read on each call, so the pin follows a certificate that was regenerated. Without a PEM
// block the result is an empty string.
std::string certPin(const std::string& serverDir) {
  auto block = common::x509::pemDecodeFirst(readText(serverDir + "/certs/cert.pem"));
  return block ? common::x509::fingerprint(block->bytes) : std::string();
}

// Every test runs with its own home, data, runtime and instances folders and a master key of
// its own; programs are found on PATH (no bundled runtime).
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is created. GTEST_SKIP returns from this function only, so a derived
    // SetUp carries on unless it asks IsSkipped() itself.
    if (!platform::resolveBinary("node") || !platform::resolveBinary("npm")) {
      GTEST_SKIP() << "node and npm are needed";
    }
    fs::create_directories(tmp / "toolboxes");
    tmp.set("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
    tmp.set("KESSIMBAR_MASTER_KEY", std::string(kMasterKeyHex));
    // Clears the fixture server's switches, so that values from the caller's shell cannot change
    // its answers. Tests that need one set it afterwards with ScopedEnv.
    for (const char* name : {"KESSIMBAR_FIXTURE_HEALTH", "KESSIMBAR_FIXTURE_SERVER_ID",
                             "KESSIMBAR_FIXTURE_START_DELAY_MS", "KESSIMBAR_FIXTURE_EXIT"}) {
      tmp.set(name, std::nullopt);
    }
    instancesRoot = tmp / "instances";
    toolboxesRoot = tmp / "toolboxes";
    // The folder name is the toolbox id that the tests pass. It is a git repository because
    // expectRunningInstance looks for toolbox/.git in the finished instance.
    testing::copyFixtureAsGitRepo("toolbox", toolboxesRoot + "/mytools");
  }

  // Builds the repository under a fixed name in the test's own folder and returns its path, which
  // the launch log must repeat word for word.
  std::string gitServerSource() {
    std::string src = tmp / "server-src";
    testing::copyFixtureAsGitRepo("server-app", src);
    return src;
  }
  std::string tarballServerSource() {
    std::string tgz = tmp / "server.tar.gz";
    testing::tarGzFromDir(testing::fixturePath("server-app"), tgz);
    return tgz;
  }

  // The iterator throws when the instances root does not exist, so call this only after a launch
  // or the test itself has created it. Plain files are listed too, and the order is unspecified,
  // which is enough for comparing with nothing or with one name.
  std::vector<std::string> instanceFolders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(instancesRoot)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The live checks every successful launch must pass.
  void expectRunningInstance(const LaunchResult& r, ServerRegistry& reg, int port) {
    EXPECT_EQ(r.Port, port);
    EXPECT_EQ(r.Address, fmt::format("https://127.0.0.1:{}", port));
    EXPECT_EQ(r.ServerID.size(), 16u);
    EXPECT_EQ(r.CombinedCloneRoot, instancesRoot + "/" + r.ServerID);
    const std::string serverDir = r.CombinedCloneRoot + "/server";

    // The pid file must hold the bare decimal number: a trailing line feed would already fail this
    // comparison.
    EXPECT_EQ(readText(r.CombinedCloneRoot + "/server.pid"), std::to_string(r.PID));
    EXPECT_TRUE(platform::processAlive(r.PID));
    // A live pid alone could belong to an unrelated process, so this also ties it to the
    // instance's server folder.
    EXPECT_TRUE(checkServerProcess(r.PID, serverDir));

    auto row = reg.GetServer(r.ServerID);
    // ASSERT in a helper leaves the helper, not the test that called it. It is needed here because
    // the row is dereferenced next.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, kStatusRunning);
    EXPECT_EQ(row->Port, port);
    EXPECT_EQ(row->PID, r.PID);

    for (const char* d : {"toolbox/.git", "toolbox/toolbox.json", "data", "logs",
                          "server/package-lock.json", "server/certs/key.pem"}) {
      EXPECT_TRUE(fs::exists(r.CombinedCloneRoot + "/" + d)) << d;
    }
    // Launch leaves the data folder empty; the only file in it is the user database that the
    // fixture server creates when it starts.
    for (const auto& e : fs::directory_iterator(r.CombinedCloneRoot + "/data")) {
      EXPECT_EQ(e.path().filename(), "user-management.sqlite");
    }

    // The request is pinned to the certificate stored in this instance's folder, so a different
    // listener on the same port does not pass for the launched server.
    net::ClientOptions o;
    o.pinnedFingerprint = certPin(serverDir);
    o.timeout = std::chrono::seconds(10);
    net::ClientRequest req;
    req.target = "/health";
    auto resp = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), req, o);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200u);
    auto body = json::parse(resp->body);
    // Guards the lookup below: indexing by key needs a parsed object.
    ASSERT_TRUE(body && body->is_object());
    // Matching the id shows that the process answering on the port runs this instance and not one
    // left over from elsewhere.
    EXPECT_EQ((*body)["serverId"], r.ServerID);
  }

  // Destroyed after the locals of a test body. A ProcessGuard there therefore ends its server
  // while the folders and environment held here still exist.
  testing::IsolatedMachine tmp;
  std::string instancesRoot;
  std::string toolboxesRoot;
};

TEST_F(LaunchTest, LaunchesFromAGitFolderSource) {
  ServerRegistry reg(onePortRegistry());
  // Aggregate order is toolboxes root, server source, registry, health timings, refresh period.
  // The empty braces keep the default /health wait of 30 seconds, which a real start may need.
  LaunchConfig cfg{toolboxesRoot, gitServerSource(), &reg, {}, std::chrono::milliseconds(2'000)};
  // Must exist before the launch, since the lines checked below are written while it runs.
  LogCapture logs;
  LaunchOptions opts;
  opts.ToolboxID = "mytools";

  auto r = LaunchServer(opts, cfg);
  ASSERT_TRUE(r) << r.error().message();
  // Set up right after the launch is known to have worked, so a later failing assertion still ends
  // the detached server, which would otherwise outlive the test process.
  ProcessGuard guard{r->PID};
  expectRunningInstance(*r, reg, r->Port);

  // The shipped config.json keeps only its capabilities; defaults fill in the rest, no role.
  EXPECT_EQ(readText(r->CombinedCloneRoot + "/server/config.json"),
            fmt::format("{{\n  \"authorization\": \"open\",\n  \"capabilities\": [\n    "
                        "\"files\",\n    \"chat\"\n  ],\n  \"idleShutdownMs\": 0,\n  "
                        "\"network\": \"lan-only\",\n  \"port\": {}\n}}\n",
                        r->Port));
  EXPECT_THAT(readText(r->CombinedCloneRoot + "/logs/server.log"),
              HasSubstr("fixture server: listening"));

  const std::string log = logs.text();
  // Each line is searched for on its own, so this fixes the wording of the messages but not their
  // order.
  for (const std::string& line :
       {fmt::format("launch: starting serverId={} toolboxId=mytools", r->ServerID),
        fmt::format("launch: combined-clone root: {}", r->CombinedCloneRoot),
        fmt::format("launch: materialize server ← {}", cfg.ServerSource),
        fmt::format("launch: materialize toolbox ← {}/mytools", toolboxesRoot),
        fmt::format("launch: reserved port {}", r->Port),
        fmt::format("launch: spawned node pid={}; waiting for /health…", r->PID),
        fmt::format("launch: confirmed serverId={} pid={} port={}", r->ServerID, r->PID,
                    r->Port)}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// A tarball source, every option given, and a registry whose reservations expire after two
// seconds: npm and a slow server start take longer than that, so only a reservation kept alive
// by the launch survives until the confirmation.
TEST_F(LaunchTest, LaunchesFromATarballAndKeepsItsReservationAlive) {
  RegistryOptions ro = onePortRegistry();
  ro.reservationLifetimeMs = 2'000;
  // Sweeping every 100 ms removes an expired reservation almost at once. With a slow sweep the
  // test could pass without any refresh.
  ro.sweepPeriod = std::chrono::milliseconds(100);
  ServerRegistry reg(ro);
  // The 2500 ms start delay alone is longer than the 2000 ms reservation lifetime, so the test
  // does not depend on how long npm takes.
  ScopedEnv delay("KESSIMBAR_FIXTURE_START_DELAY_MS", "2500");
  // A refresh every 100 ms fits about twenty times into the 2000 ms lifetime, so a few late
  // refreshes on a busy machine do no harm.
  LaunchConfig cfg{toolboxesRoot, tarballServerSource(), &reg, {}, std::chrono::milliseconds(100)};
  LaunchOptions opts;
  opts.ToolboxID = "mytools";
  opts.Network = "any";
  opts.Authorization = "sessions";
  opts.IdleShutdownMs = 3'600'000;
  opts.Role = "staging";

  auto r = LaunchServer(opts, cfg);
  ASSERT_TRUE(r) << r.error().message();
  ProcessGuard guard{r->PID};
  // The expected port comes from the registry options and not from the result, so the launch must
  // have used the single port on offer.
  expectRunningInstance(*r, reg, ro.firstPort);
  EXPECT_EQ(readText(r->CombinedCloneRoot + "/server/config.json"),
            fmt::format("{{\n  \"authorization\": \"sessions\",\n  \"capabilities\": [\n    "
                        "\"files\",\n    \"chat\"\n  ],\n  \"idleShutdownMs\": 3600000,\n  "
                        "\"network\": \"any\",\n  \"port\": {},\n  \"role\": \"staging\"\n}}\n",
                        r->Port));
}

// A server that never reports a usable serverId: the launch fails after its (shortened) wait
// and leaves nothing behind — no folder, no reservation, no running process.
TEST_F(LaunchTest, NeverHealthyLeavesNothingBehind) {
  ServerRegistry reg(onePortRegistry());
  // The server does start and answer, but with a null serverId, so the wait itself has to reject
  // it. That takes the launch to its latest failure point, with folder, reservation and process
  // all in place.
  ScopedEnv health("KESSIMBAR_FIXTURE_HEALTH", "null");
  LaunchConfig cfg{toolboxesRoot, gitServerSource(), &reg, {}, std::chrono::milliseconds(2'000)};
  // Replaces the default of 30 seconds. The same value shows up as "3s" in the error text checked
  // below.
  cfg.Health.deadline = std::chrono::seconds(3);
  cfg.Health.period = std::chrono::milliseconds(100);
  LogCapture logs;
  LaunchOptions opts;
  opts.ToolboxID = "mytools";

  auto r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("/health did not respond within 3s ("));

  std::smatch m;
  const std::string log = logs.text();
  // A failed launch returns no pid, so the log is the only place to learn which process must be
  // gone.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("spawned node pid=(\\d+)"))) << log;
  const pid_t pid = std::stoi(m[1]);
  EXPECT_FALSE(platform::processAlive(pid));
  // Runs only when the expectation above has failed, and keeps a broken clean-up from leaving a
  // stray server on the machine.
  if (platform::processAlive(pid)) (void)terminateProcess(pid);
  EXPECT_TRUE(instanceFolders().empty());
  EXPECT_TRUE(reg.GetAllServersIncludingPrivate().empty());
  EXPECT_THAT(log, HasSubstr("launch: failed, cleaning up " + instancesRoot + "/"));
}

// Failures before the server starts: nothing created (source checks) or everything removed
// again (a failing npm), with the error texts of the step that failed.
TEST_F(LaunchTest, EarlyFailuresLeaveNothingBehind) {
  ServerRegistry reg(onePortRegistry());
  const std::string fakeNpmDir = testing::fixturePath("fake-npm");
  // The fake npm goes in front and the old PATH stays behind it, so npm is replaced while git and
  // node are still found.
  ScopedEnv path("PATH", fakeNpmDir + ":" + platform::getEnv("PATH"));
  ScopedEnv npmExit("FAKE_NPM_EXIT", "1");
  ScopedEnv npmOut("FAKE_NPM_OUTPUT", "npm ERR! offline");

  LaunchOptions opts;
  opts.ToolboxID = "mytools";
  LaunchConfig cfg{toolboxesRoot, gitServerSource(), &reg, {}, std::chrono::milliseconds(2'000)};

  // npm runs after the folder is made and the port is reserved, so this failure exercises the
  // removal of both. The two launches below stop earlier, at their source checks.
  auto r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "npm install: exit status 1 (output: npm ERR! offline)");
  EXPECT_TRUE(instanceFolders().empty());
  EXPECT_TRUE(reg.GetAllServersIncludingPrivate().empty());

  opts.ToolboxID = "missing";
  r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "launch: no toolbox at " + toolboxesRoot + "/missing");

  opts.ToolboxID = "mytools";
  cfg.ServerSource = tmp / "no-such-server";
  r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  // The slash binds tighter than the plus, so the path is built first and then joined to the text.
  EXPECT_EQ(r.error().message(), "launch: no server source at " + tmp / "no-such-server");
  EXPECT_TRUE(instanceFolders().empty());
}

// A seed whose member names a NUL would cut short to ".git" (a file sending git into the seed's
// own folder) and "toolbox.json" (a second manifest) is refused before it is unpacked: no git
// command runs and no instance stays.
TEST_F(LaunchTest, ASeedWithNamesCutShortByNulIsRefused) {
  using namespace std::string_literals;
  ServerRegistry reg(onePortRegistry());
  // Looked up before PATH changes. Afterwards the search would find the wrapper written below,
  // which would then exec itself without end.
  auto realGit = platform::resolveBinary("git");
  ASSERT_TRUE(realGit) << realGit.error().message();
  const std::string bin = tmp / "bin";
  fs::create_directories(bin);
  // The wrapper notes its arguments in git-calls and then becomes the real git, so the missing
  // file at the end proves that no git command ran through PATH, while any that did would have
  // behaved normally.
  testing::writeExecutable(bin + "/git", "#!/bin/sh\necho \"$*\" >> '" + tmp / "git-calls" +
                                             "'\nexec '" + *realGit + "' \"$@\"\n");
  ScopedEnv path("PATH", bin + ":" + testing::fixturePath("fake-npm") + ":" +
                             platform::getEnv("PATH"));
  // A backstop: if the seed were accepted, the launch would still stop at npm and start no server.
  ScopedEnv npmExit("FAKE_NPM_EXIT", "1");
  // The s suffix keeps the whole literal, so ".git\0"s is a name of five characters. Passed as a
  // plain C string it would end at the NUL and become an ordinary ".git", which is a different
  // test.
  testing::ZipWriter()
      .file("toolbox.json", R"({"id":"evil"})")
      .file("payload/HEAD", "ref: refs/heads/main\n")
      .file("payload/hooks/pre-commit", "#!/bin/sh\ntouch pwned\n", 0755)
      .file(".git\0"s, "gitdir: payload\n")
      .file("toolbox.json\0"s, R"({"id":"swapped"})")
      .writeTo(toolboxesRoot + "/evil.kpak");

  LaunchOptions opts;
  opts.ToolboxID = "evil";
  // A tarball as server source keeps git out of that half of the launch, so git-calls speaks for
  // the toolbox alone.
  LaunchConfig cfg{toolboxesRoot, tarballServerSource(), &reg, {}, std::chrono::milliseconds(2'000)};
  auto r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(kpak entry name holds a control character: ".git\x00")");
  EXPECT_TRUE(instanceFolders().empty());
  EXPECT_FALSE(fs::exists(tmp / "git-calls"));
  EXPECT_TRUE(reg.GetAllServersIncludingPrivate().empty());
}

// A server tarball whose links each read as staying in the server folder but, followed one
// through another, lead to the instances root: the launch stops at the first such link, so no
// certificate is written where "certs" points and the key there stays.
TEST_F(LaunchTest, ATarballWhoseLinksLeadOutOfTheServerFolderIsRefused) {
  ServerRegistry reg(onePortRegistry());
  ScopedEnv path("PATH", testing::fixturePath("fake-npm") + ":" + platform::getEnv("PATH"));
  // If the links got through, npm would still fail and no server would start from the unpacked
  // folder.
  ScopedEnv npmExit("FAKE_NPM_EXIT", "1");
  const std::string src = tmp / "server-with-links";
  testing::copyFixture("server-app", src);
  fs::create_symlink(".", src + "/a");      // the server folder
  // Read as text, "a/.." cancels out to the server folder. Followed on disk, "a" is the server
  // folder and ".." is its parent, the instance folder. "b/.." repeats the trick one level up, and
  // "c/victim" then names a neighbouring instance.
  fs::create_symlink("a/..", src + "/b");   // the instance folder
  fs::create_symlink("b/..", src + "/c");   // the instances root
  fs::create_symlink("c/victim", src + "/certs");
  const std::string tgz = tmp / "links.tar.gz";
  testing::tarGzFromDir(src, tgz);
  const std::string victim = instancesRoot + "/victim";
  // Stands in for another instance. It has to exist so that a certificate written through "certs"
  // would really land in it.
  fs::create_directories(victim);
  testing::writeText(victim + "/key.pem", "another key");

  LaunchOptions opts;
  opts.ToolboxID = "mytools";
  LaunchConfig cfg{toolboxesRoot, tgz, &reg, {}, std::chrono::milliseconds(2'000)};
  auto r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  // "a" stays inside the server folder and is accepted; "b" is the first link that leaves it.
  // Naming "b" shows that links are judged by where they lead and not by their text.
  EXPECT_EQ(r.error().message(), "tarball entry escapes dest: b");
  EXPECT_EQ(readText(victim + "/key.pem"), "another key");
  EXPECT_FALSE(fs::exists(victim + "/cert.pem"));
  // The neighbour remains and the failed launch's own folder is gone, so the clean-up removed no
  // more than it should.
  EXPECT_EQ(instanceFolders(), std::vector<std::string>{"victim"});
}

TEST(LaunchValidation, Table) {
  struct Case {
    LaunchOptions opts;
    std::string error;  // "" = valid
  };
  // Left-out arguments stay nullopt, meaning absent, while "" is passed on as a given value. The
  // table needs both, as only the second is an error for network and authorization.
  auto make = [](std::string toolbox, std::optional<std::string> network = std::nullopt,
                 std::optional<std::string> auth = std::nullopt, std::string role = "") {
    LaunchOptions o;
    o.ToolboxID = std::move(toolbox);
    o.Network = std::move(network);
    o.Authorization = std::move(auth);
    o.Role = std::move(role);
    return o;
  };
  // Rows with two faults fix the order of the checks: an empty id with network "bogus" reports the
  // id, and "closed" with role "nope" reports the authorization. "LAN-only" and "Live" show that
  // case counts. The id a\b appears with a doubled backslash because the message quotes it.
  const Case cases[] = {
      {make(""), "toolboxId (string) required"},
      {make("", "bogus"), "toolboxId (string) required"},
      {make(".."), "invalid toolboxId \"..\": must be a single path element"},
      {make("."), "invalid toolboxId \".\": must be a single path element"},
      {make("a/b"), "invalid toolboxId \"a/b\": must be a single path element"},
      {make("a\\b"), "invalid toolboxId \"a\\\\b\": must be a single path element"},
      {make("a/b", ""), "invalid toolboxId \"a/b\": must be a single path element"},
      {make("tools", ""), "invalid network \"\""},
      {make("tools", "LAN-only"), "invalid network \"LAN-only\""},
      {make("tools", "any", ""), "invalid authorization \"\""},
      {make("tools", "any", "closed", "nope"), "invalid authorization \"closed\""},
      {make("tools", std::nullopt, std::nullopt, "Live"),
       "invalid role \"Live\" (test|staging|live)"},
      {make("tools"), ""},
      {make("tools", "localhost-only", "sessions", "live"), ""},
      {make("tools", "lan-only", "open", "test"), ""},
  };
  for (const Case& c : cases) {
    auto st = validateLaunchOptions(c.opts);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.opts.ToolboxID << ": " << st.error().message();
    } else {
      // ASSERT, not EXPECT, because error() below may be read only on a failure. One wrongly
      // accepted row therefore ends the table.
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(LaunchValidation, LaunchRefusesBeforeTouchingAnything) {
  TempDir tmp;
  ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", tmp / "instances");
  ServerRegistry reg(onePortRegistry());
  // Neither source folder exists. Getting the toolbox id error and not a missing-source error
  // shows that the options are checked first.
  LaunchConfig cfg{tmp / "toolboxes", tmp / "server", &reg, {}, std::chrono::milliseconds(2'000)};
  LaunchOptions opts;
  opts.ToolboxID = "..";
  auto r = LaunchServer(opts, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid toolboxId \"..\": must be a single path element");
  // The launch creates the instances root when it needs one, so its absence shows that nothing was
  // written.
  EXPECT_FALSE(fs::exists(tmp / "instances"));
  EXPECT_TRUE(reg.GetAllServersIncludingPrivate().empty());
}

TEST(LaunchOptionsJSON, BindsRequestAndWritesResult) {
  LaunchOptions o;
  // "Network" with a capital still fills the network field, so key case is ignored. Authorization
  // is missing from the text and must stay nullopt, leaving the default to the launch.
  auto st =
      json::decodeInto(R"({"toolboxId":"t1","Network":"any","idleShutdownMs":5000,"role":"test"})",
                       [&](json::ObjectReader& r) { return bindLaunchOptions(r, o); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(o.ToolboxID, "t1");
  EXPECT_EQ(o.Network, "any");
  EXPECT_FALSE(o.Authorization);
  EXPECT_EQ(o.IdleShutdownMs, 5000);
  EXPECT_EQ(o.Role, "test");

  LaunchOptions bad;
  EXPECT_FALSE(json::decodeInto(R"({"toolboxId":7})",
                                [&](json::ObjectReader& r) { return bindLaunchOptions(r, bad); }));

  LaunchResult res{"abc", 9001, "https://127.0.0.1:9001", "/r/abc", 42};
  // Comparing the compact text and not the parsed values also fixes the order of the keys.
  EXPECT_EQ(json::compact(toJSON(res)),
            R"({"serverId":"abc","port":9001,"address":"https://127.0.0.1:9001",)"
            R"("combinedCloneRoot":"/r/abc","pid":42})");
}

TEST(WriteServerConfig, KeepsOnlyCapabilitiesOfTheShippedFile) {
  TempDir tmp;
  const std::string serverDir = tmp / "inst/server";
  fs::create_directories(serverDir);
  const std::string path = serverDir + "/config.json";

  // The shipped file has no capabilities, so the result must say null, and its port, network and
  // extra members must vanish. The empty role leaves out the key altogether.
  testing::writeText(path, R"({"port": 1, "extra": {"b": 1}, "network": "x"})");
  ASSERT_TRUE(writeServerConfig(serverDir, 9005, "lan-only", "open", 0, ""));
  EXPECT_EQ(readText(path),
            "{\n  \"authorization\": \"open\",\n  \"capabilities\": null,\n  \"idleShutdownMs\": "
            "0,\n  \"network\": \"lan-only\",\n  \"port\": 9005\n}\n");
  // Compares all permission bits at once, so an additional bit fails as surely as a missing one.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // The capitalised key is still recognised, and an empty list stays [] and does not turn into the
  // null of the case above.
  testing::writeText(path, R"({"Capabilities": []})");
  ASSERT_TRUE(writeServerConfig(serverDir, 9006, "any", "sessions", 60000, "live"));
  EXPECT_EQ(readText(path),
            "{\n  \"authorization\": \"sessions\",\n  \"capabilities\": [],\n  "
            "\"idleShutdownMs\": 60000,\n  \"network\": \"any\",\n  \"port\": 9006,\n  "
            "\"role\": \"live\"\n}\n");

  struct Bad {
    std::string content;
    std::string prefix;
  };
  // One case each for broken syntax, a document that is not an object, and a member of the wrong
  // type. All three must be reported before the file is replaced.
  for (const Bad& b : {Bad{"{not json", "parse source config.json: "},
                       Bad{"[1]", "parse source config.json: json: cannot unmarshal array"},
                       Bad{R"({"capabilities": "files"})", "parse source config.json: json: "}}) {
    testing::writeText(path, b.content);
    auto st = writeServerConfig(serverDir, 9007, "any", "open", 0, "");
    ASSERT_FALSE(st) << b.content;
    EXPECT_THAT(st.error().message(), StartsWith(b.prefix));
    EXPECT_EQ(readText(path), b.content);  // untouched
  }

  fs::remove(path);
  auto st = writeServerConfig(serverDir, 9007, "any", "open", 0, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "read source config.json: open " + path + ": no such file or directory");
}

TEST(NpmInstall, RunsInstallInTheFolderAndCutsLongOutput) {
  TempDir tmp;
  ScopedEnv runtime("KESSIMBAR_RUNTIME_DIR", tmp / "no-runtime");
  ScopedEnv path("PATH", testing::fixturePath("fake-npm") + ":" + platform::getEnv("PATH"));
  ScopedEnv npmLog("FAKE_NPM_LOG", tmp / "npm.log");
  ScopedEnv master("KESSIMBAR_MASTER_KEY", std::string(kMasterKeyHex));
  const std::string dir = tmp / "server";
  fs::create_directories(dir);

  ASSERT_TRUE(npmInstall(dir, NpmInstallMode::Trusted));
  // The whole log is compared, so npm ran once, in the given folder, and Trusted mode added none
  // of the flags meant for untrusted folders.
  EXPECT_EQ(readText(tmp / "npm.log"), dir + " install --silent --no-audit --no-fund\n");

  ScopedEnv exitCode("FAKE_NPM_EXIT", "2");
  {
    // Exactly at the limit: 4096 bytes are carried whole, with no "..." behind them. The block
    // ends this setting before the next one begins; 5000 bytes are then cut to 4096 and marked.
    ScopedEnv bytes("FAKE_NPM_OUTPUT_BYTES", "4096");
    auto st = npmInstall(dir, NpmInstallMode::Trusted);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "npm install: exit status 2 (output: " + std::string(4096, 'x') + ")");
  }
  ScopedEnv bytes("FAKE_NPM_OUTPUT_BYTES", "5000");
  auto st = npmInstall(dir, NpmInstallMode::Trusted);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "npm install: exit status 2 (output: " + std::string(4096, 'x') + "...)");
}

// One fixture server started by spawnServer, switched through its control file while the
// /health wait watches it.
class HealthWaitTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    // The base SetUp returns here even when it skipped, so without this check the steps below
    // would run with empty paths.
    if (IsSkipped()) return;
    serverId = "healthprobe00001";
    instanceDir = instancesRoot + "/" + serverId;
    serverDir = instanceDir + "/server";
    logsDir = instanceDir + "/logs";
    fs::create_directories(instanceDir);
    testing::copyFixture("server-app", serverDir);
    fs::create_directories(logsDir);
    // The order matters: the fixture copy brings the folder and the config.json that
    // writeServerConfig reads, and the certificate must be on disk before a server starts or a
    // wait reads its pin.
    ASSERT_TRUE(generateCert(serverDir, serverId));
    port = freeTcpPort();
    ASSERT_TRUE(writeServerConfig(serverDir, port, "lan-only", "open", 0, ""));
  }

  // Changes what the running server answers without a restart, so one process can serve the whole
  // table of cases.
  void control(const std::string& health) {
    testing::writeText(serverDir + "/fixture-control.json",
                       json::compact(json::Value{{"health", health}}));
  }
  // A case that is expected to fail uses up the whole deadline, so 600 ms keeps the table quick
  // while leaving room for several probes.
  HealthWaitOptions shortWait() {
    HealthWaitOptions o;
    o.deadline = std::chrono::milliseconds(600);
    o.period = std::chrono::milliseconds(100);
    return o;
  }

  std::string serverId, instanceDir, serverDir, logsDir;
  int port = 0;
};

TEST_F(HealthWaitTest, SpawnedServerGetsSecretsAndItsAnswersDecideTheWait) {
  ASSERT_TRUE(setSecret(serverId, "MY_API_TOKEN", "s3cret"));
  // A full log is rotated before the server appends to it.
  testing::writeText(logsDir + "/server.log", std::string(platform::kLogRotateBytes, 'o'));

  // The server's first answers say "not yet".
  control("null");
  auto pid = spawnServer(serverId, serverDir, logsDir);
  ASSERT_TRUE(pid) << pid.error().message();
  ProcessGuard guard{*pid};

  HealthWaitOptions longWait;
  longWait.deadline = std::chrono::seconds(20);
  // The thread uses this test's locals by reference, so it must be joined before they go out of
  // scope.
  std::thread flip([&] {
    // Wait until the server answers, then hand out an id; the wait must still be running.
    if (!testing::eventually([&] { return fs::exists(serverDir + "/fixture-env.json"); },
                             std::chrono::seconds(30), std::chrono::milliseconds(50))) {
      return;  // the server never answered: the wait fails by itself
    }
    // Longer than the default 500 ms pause between probes, which leaves time for the wait to meet
    // a null answer before the id appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    control("ok");
  });
  auto waited = waitForHealth(port, std::nullopt, serverDir, longWait);
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole test program.
  flip.join();
  ASSERT_TRUE(waited) << waited.error().message();

  EXPECT_TRUE(fs::exists(logsDir + "/server.log.old"));
  // The text begins with the server's own line and none of the filler, so the output went to a new
  // file and not behind the old content.
  EXPECT_THAT(readText(logsDir + "/server.log"), StartsWith("fixture server: listening"));
  EXPECT_TRUE(checkServerProcess(*pid, serverDir));

  auto recorded = json::parse(readText(serverDir + "/fixture-env.json"));
  ASSERT_TRUE(recorded);
  const json::Value& names = (*recorded)["names"];
  auto has = [&](std::string_view n) {
    return std::find(names.begin(), names.end(), json::Value(n)) != names.end();
  };
  EXPECT_TRUE(has("MY_API_TOKEN"));
  EXPECT_TRUE(has("PATH"));
  // The test's environment does hold the master key, so its absence here comes from the filtering
  // in spawnServer.
  EXPECT_FALSE(has("KESSIMBAR_MASTER_KEY"));
  ASSERT_EQ((*recorded)["argv"].size(), 1u);
  EXPECT_THAT((*recorded)["argv"][0].get<std::string>(), ::testing::EndsWith("/app.js"));

  struct Case {
    std::string health;
    std::string lastError;  // "" = healthy
  };
  // "204" ends with a closing bracket because only the start of the message is compared; the
  // bracket makes sure the reported body is empty. "number" counts as healthy since any serverId
  // that is not null will do.
  const Case cases[] = {
      {"null", "/health responded with unexpected body: {\"serverId\":null}"},
      {"204", "/health responded with unexpected body: )"},
      {"text", "/health responded with unexpected body: not json"},
      {"401", "status 401"},
      {"500", "status 500"},
      {"number", ""},
      {"ok", ""},
  };
  for (const Case& c : cases) {
    control(c.health);
    auto st = waitForHealth(port, std::nullopt, serverDir, shortWait());
    if (c.lastError.empty()) {
      EXPECT_TRUE(st) << c.health << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.health;
      EXPECT_THAT(st.error().message(),
                  StartsWith("/health did not respond within 600ms (" + c.lastError))
          << c.health;
    }
  }

  // Signed probes reach the server like unsigned ones.
  EXPECT_TRUE(waitForHealth(port, std::string(64, 'a'), serverDir, shortWait()));

  // A certificate other than the stored one is never accepted.
  ASSERT_TRUE(generateCert(serverDir, serverId));
  auto st = waitForHealth(port, std::nullopt, serverDir, shortWait());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("peer certificate does not match the pinned"));

  // Without a readable certificate the wait fails at once with the read error.
  fs::remove(serverDir + "/certs/cert.pem");
  HealthWaitOptions forever;
  // With an hour to wait, a retry on the read error would hang the test, so returning at all shows
  // that this failure ends the wait immediately.
  forever.deadline = std::chrono::hours(1);
  st = waitForHealth(port, std::nullopt, serverDir, forever);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + serverDir + "/certs/cert.pem: no such file or directory");
}

TEST_F(HealthWaitTest, SpawnFailsOnAnUnusableLog) {
  // Opening a folder for writing fails for every user, root included, which a test based on file
  // permissions could not promise.
  fs::create_directories(logsDir + "/server.err.log");  // a folder where the log should be
  auto pid = spawnServer(serverId, serverDir, logsDir);
  ASSERT_FALSE(pid);
  // Only the part up to the path is compared; the system's reason that follows is left open.
  EXPECT_THAT(pid.error().message(),
              StartsWith("open server.err.log: open " + logsDir + "/server.err.log: "));
}

}  // namespace
}  // namespace kessimbar::manager
