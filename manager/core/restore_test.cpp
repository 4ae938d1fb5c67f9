// Start-up restore over a scratch instances root (probes and restarts injected), the /health
// probes against an in-process HTTPS server, and the small instance readers.
#include "manager/core/restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/trust/private_auth.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/vault.hpp"
#include "net/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tls_helpers.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
// calling test is marked failed but runs on. The parent folder is made first, so callers can name
// paths several levels deep.
void writeFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(common::mkdirAll(common::pathDir(path), 0755).has_value()) << path;
  ASSERT_TRUE(common::writeFileMode(path, text, 0644).has_value()) << path;
}

// An instance folder: server/config.json with the given body, toolbox/toolbox.json naming
// the toolbox.
void makeInstance(const std::string& root, const std::string& id, const std::string& config,
                  const std::string& toolboxName = "Tools") {
  // The config text goes to disk as given, unparsed, so a test can plant a missing, wrongly typed
  // or out-of-range port and see how the restore treats it.
  writeFile(root + "/" + id + "/server/config.json", config);
  writeFile(root + "/" + id + "/toolbox/toolbox.json",
            fmt::format(R"({{"id":"tools","name":"{}"}})", toolboxName));
}

// An in-process HTTPS server answering /health with whatever the test sets, presenting the
// certificate written to <serverDir>/certs.
class HealthServer {
 public:
  // Checks here are EXPECT, not ASSERT, because ASSERT returns from the function and does not
  // compile in a constructor.
  explicit HealthServer(const std::string& serverDir) {
    EXPECT_TRUE(common::mkdirAll(serverDir + "/certs", 0755).has_value());
    // The pair is written below serverDir and the same texts are handed to the server, so a probe
    // given this serverDir finds on disk exactly the certificate the server presents. A probe
    // given another folder does not.
    cert_ =
        testing::makeSelfSignedCert(serverDir + "/certs/cert.pem", serverDir + "/certs/key.pem");
    net::ServerOptions o;
    o.address = "127.0.0.1";
    o.certPem = cert_.certPem;
    o.keyPem = cert_.keyPem;
    // The handler captures this, so the object must stay at one address and outlive the server. It
    // is called for requests while the test thread may be in set() or lastHeaders(), hence the
    // mutex.
    auto s = net::HttpsServer::start(o, [this](net::Request& r, net::ResponseWriter& w) {
      Answer a;
      {
        // The answer is copied and the request recorded under one lock, which ends before anything
        // is written, so a slow client cannot block set() or lastHeaders().
        std::lock_guard lock(mu_);
        a = answer_;
        lastHeaders_ = r.headers();
        lastTarget_ = r.target();
      }
      if (a.status == 0) return;  // no answer at all: the connection closes
      net::http::fields h;
      w.writeHead(a.status, h);
      if (!a.body.empty()) w.write(a.body);
    });
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  // The server is stopped before any member is destroyed, since its handler uses the mutex, the
  // answer and the recorded headers.
  ~HealthServer() { server_->stop(std::chrono::milliseconds(0)); }

  struct Answer {
    unsigned status = 200;
    std::string body;
  };
  // Takes effect for requests that arrive afterwards; call it before the probe that should see the
  // answer. Status 0 makes the handler return without writing.
  void set(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = {status, std::move(body)};
  }
  int port() const { return server_->port(); }
  // Returns a copy taken under the lock, so the caller can read it while further requests
  // overwrite the original. It reflects the latest request only, so read it before probing again.
  net::http::fields lastHeaders() {
    std::lock_guard lock(mu_);
    return lastHeaders_;
  }

 private:
  testing::TestCert cert_;
  std::mutex mu_;
  Answer answer_;
  net::http::fields lastHeaders_;
  std::string lastTarget_;
  // Declared last, so it is destroyed first, while the members its handler refers to still exist.
  std::unique_ptr<net::HttpsServer> server_;
};

TEST(ProbeHealth, ReadsTheAnswerTheWayTheServerContractSaysIt) {
  TempDir tmp;
  const std::string serverDir = tmp / "srv/server";
  HealthServer server(serverDir);
  // The wanted value pairs the alive flag with the reported id, and both are compared. An answer
  // can be alive with an empty id, which differs from not being alive.
  struct Case {
    unsigned status;
    std::string body;
    HealthProbe want;
  };
  // The rows fix the limits of a valid answer: a 2xx status such as 200 or 201, and a body that
  // starts with a JSON object or null. Key case, extra keys and text after the object do not
  // matter. A null or absent id still counts as alive with an empty id, while a number as id, an
  // array or an empty body does not. With status 401 or 500 even a good body is refused.
  const std::vector<Case> cases = {
      {200, R"({"serverId":"abc"})", {true, "abc"}},
      {200, R"({"SERVERID":"abc","extra":[1]})", {true, "abc"}},
      {201, R"({"serverId":"abc"} trailing)", {true, "abc"}},
      {200, R"({"serverId":null})", {true, ""}},
      {200, R"({})", {true, ""}},
      {200, "null", {true, ""}},
      {200, R"({"serverId":42})", {false, ""}},
      {200, R"(["abc"])", {false, ""}},
      {200, "not json", {false, ""}},
      {200, "", {false, ""}},
      {204, "", {false, ""}},
      {401, R"({"serverId":"abc"})", {false, ""}},
      {500, R"({"serverId":"abc"})", {false, ""}},
      {0, "", {false, ""}},
  };
  for (const auto& c : cases) {
    server.set(c.status, c.body);
    EXPECT_EQ(probeHealth(server.port(), serverDir), c.want) << c.status << " " << c.body;
  }
}

TEST(ProbeHealth, AcceptsOnlyTheInstancesOwnCertificate) {
  TempDir tmp;
  HealthServer server(tmp / "srv/server");
  server.set(200, R"({"serverId":"abc"})");
  // Another instance's certificate, no certificate file, and nobody listening.
  testing::makeSelfSignedCert(tmp / "other-cert.pem", tmp / "other-key.pem");
  // Only the certificate is copied into this folder, under the certs/cert.pem name the probe looks
  // for, so it holds a well-formed certificate that merely belongs to another key pair.
  ASSERT_TRUE(common::mkdirAll(tmp / "other/certs", 0755).has_value());
  fs::copy_file(tmp / "other-cert.pem", tmp / "other/certs/cert.pem");
  EXPECT_FALSE(probeHealth(server.port(), tmp / "other").alive);
  EXPECT_FALSE(probeHealth(server.port(), tmp / "missing").alive);
  EXPECT_FALSE(probeHealth(testing::freeTcpPort(), tmp / "srv/server").alive);
  EXPECT_FALSE(probeHealth(0, tmp / "srv/server").alive);
  // The positive case comes last: it shows the server was still answering, so the refusals above
  // stem from the certificate or the port and not from a dead server. It is also the request whose
  // headers are checked next.
  EXPECT_TRUE(probeHealth(server.port(), tmp / "srv/server").alive);
  // Plain probes carry no signature.
  EXPECT_EQ(server.lastHeaders().count(std::string(kAuthHeader)), 0u);
}

TEST(PrivateServerAlive, SignsWithTheVaultKeyAndWantsTheExactServerId) {
  TempDir tmp;
  const std::string serverDir = tmp / "vault/server";
  HealthServer server(serverDir);
  vault::Key key{};
  // Gives the bytes 1, 8, 15 and so on, cut to 8 bits, so neighbouring bytes differ and a key used
  // in the wrong order would yield another signature.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);

  server.set(200, R"({"serverId":"priv-1"})");
  EXPECT_TRUE(privateServerAlive(server.port(), key, "priv-1", serverDir));
  // The request carried a signature under the vault key over GET /health and an empty body.
  const auto h = server.lastHeaders();
  // Timestamp and nonce are chosen by the probe for each request, so the test takes them from the
  // recorded headers and recomputes the signature with them; a fixed expected value is not
  // possible.
  const std::string ts(h[std::string(kTimestampHeader)]);
  const std::string nonce(h[std::string(kNonceHeader)]);
  // The key is raw bytes, not text, so the length is passed explicitly instead of relying on a
  // terminating NUL.
  const std::string keyText(reinterpret_cast<const char*>(key.data()), key.size());
  EXPECT_EQ(std::string(h[std::string(kAuthHeader)]),
            signRequest(keyText, "GET", "/health", std::stoll(ts), nonce, ""));

  // The server still answers priv-1, so both a different id and the same id in other letter case
  // must fail: the comparison is exact, although the lookup of the JSON key ignores case.
  EXPECT_FALSE(privateServerAlive(server.port(), key, "priv-2", serverDir));
  EXPECT_FALSE(privateServerAlive(server.port(), key, "PRIV-1", serverDir));
  server.set(200, R"({"serverId":null})");
  EXPECT_FALSE(privateServerAlive(server.port(), key, "priv-1", serverDir));
  server.set(200, "{}");
  // An absent id reads as an empty string, which would equal the empty id asked for here. The
  // answer must still be refused, so an empty id never counts as a match.
  EXPECT_FALSE(privateServerAlive(server.port(), key, "", serverDir));
  // The id is right again, so only the 403 status can cause the refusal.
  server.set(403, R"({"serverId":"priv-1"})");
  EXPECT_FALSE(privateServerAlive(server.port(), key, "priv-1", serverDir));
}

TEST(InstanceReaders, MarkerIdleTimeAndToolboxName) {
  TempDir tmp;
  const std::string inst = tmp / "inst";
  // An idle time of 0 means the instance is not on request; the 600000 written further down makes
  // it so. A config that cannot be parsed or does not exist also reads as not on request.
  writeFile(inst + "/server/config.json", R"({"port":9001,"idleShutdownMs":0})");
  EXPECT_FALSE(autostartDisabled(inst));
  EXPECT_FALSE(onRequestServer(inst));
  writeFile(inst + "/.no-autostart", "held\n");
  EXPECT_TRUE(autostartDisabled(inst));
  writeFile(inst + "/server/config.json", R"({"port":9001,"idleShutdownMs":600000})");
  EXPECT_TRUE(onRequestServer(inst));
  writeFile(inst + "/server/config.json", "{broken");
  EXPECT_FALSE(onRequestServer(inst));
  EXPECT_FALSE(onRequestServer(tmp / "nothing"));

  const std::string tb = tmp / "toolbox.json";
  // The file has not been written yet: a missing file gives no name, not an error.
  EXPECT_EQ(readToolboxName(tb), std::nullopt);
  // The name key is matched without regard to case. An empty name, a name that is not a string, a
  // missing name, a body that is no object and broken JSON all give nullopt, so callers have one
  // case for "no usable name".
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"name":"My Tools"})", "My Tools"},
           {R"({"Name":"Case"})", "Case"},
           {R"({"name":""})", std::nullopt},
           {R"({"name":7})", std::nullopt},
           {R"({"id":"x"})", std::nullopt},
           {"[]", std::nullopt},
           {"{", std::nullopt},
       }) {
    writeFile(tb, text);
    EXPECT_EQ(readToolboxName(tb), want) << text;
  }
}

// Members are built in the order declared and destroyed in reverse, and that order matters: root
// is derived from tmp, and the environment variable must point at root before a test calls the
// restore.
class RestoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Only the path is composed here; the folder is not created. The missing-root test relies on
  // that, and the others create it through the files they write.
  std::string root = tmp / "root";
  ScopedEnv rootEnv{"KESSIMBAR_INSTANCES_ROOT", root};
  ServerRegistry registry{[] {
    RegistryOptions o;
    o.sweepPeriod = std::chrono::milliseconds(0);
    return o;
  }()};
  vault::PrivateVaults vaults;
};

TEST_F(RestoreTest, MissingRootIsNothingToRestore) {
  LogCapture logs;
  RestoreTasks tasks;
  RestoreOptions o;
  o.restart = [](const std::string&,
                 const AutoRestartBasis&) -> common::Result<AutoRestartOutcome> {
    return common::fail("unexpected");
  };
  // A root that is not there counts as success with a log line, unlike a root that exists but
  // cannot be listed.
  ASSERT_TRUE(restoreRegistry(registry, vaults, tasks, o).has_value());
  EXPECT_THAT(logs.text(),
              HasSubstr(fmt::format("restore: instances root {} does not exist yet, nothing to "
                                    "restore",
                                    root)));
  EXPECT_TRUE(registry.GetAllServersIncludingPrivate().empty());
}

TEST_F(RestoreTest, UnreadableRootIsAnError) {
  // With a regular file in its place the root exists but cannot be read as a folder, which
  // separates this case from the missing root.
  writeFile(root, "a file, not a folder");
  RestoreTasks tasks;
  auto st = restoreRegistry(registry, vaults, tasks, RestoreOptions{});
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared, because the text after it is the system's own reason.
  EXPECT_THAT(st.error().message(), HasSubstr(fmt::format("restore: readdir {}: ", root)));
}

TEST_F(RestoreTest, EmptyRootAndVaultOnlyRootHaveNoCandidates) {
  // A loose file, a folder without a config and a vault each fail to be a candidate for a
  // different reason.
  writeFile(root + "/notes.txt", "not an instance");
  ASSERT_TRUE(common::mkdirAll(root + "/empty", 0755).has_value());
  vault::Key key{};
  key[0] = 1;
  ASSERT_TRUE(vault::WriteVault(root + "/vault-a", common::Bytes(16, 0x22), key,
                                {"priv-a", "Private", 9050, 1})
                  .has_value());
  LogCapture logs;
  RestoreTasks tasks;
  ASSERT_TRUE(restoreRegistry(registry, vaults, tasks, RestoreOptions{}).has_value());
  const std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("restore: loaded 1 private vault(s) (locked)"));
  EXPECT_THAT(text, HasSubstr(fmt::format("restore: {} contains no instance directories", root)));
  // The vault is counted but stays locked, since the restore is given no key; it therefore shows
  // up in the vault counts and not in the registry.
  EXPECT_EQ(vaults.Counts().total, 1);
  EXPECT_EQ(vaults.Counts().locked, 1);
  EXPECT_TRUE(registry.GetAllServersIncludingPrivate().empty());
}

// One live instance, five offline ones to restart, one held down (and on request: the marker
// wins), one on request, a vault, and folders that are no candidates.
TEST_F(RestoreTest, AdoptsLiveRestartsOfflineAtMostThreeAtATime) {
  const int livePort = 9301;
  makeInstance(root, "live", fmt::format(R"({{"port":{}}})", livePort), "Live Tools");
  std::vector<std::string> toRestart;
  for (int i = 1; i <= 5; ++i) {
    const std::string id = fmt::format("off-{}", i);
    // Yields off-1 on port 9311 up to off-5 on 9315. The idle time of 0 keeps them off the
    // on-request path, so they qualify for a restart.
    makeInstance(root, id, fmt::format(R"({{"port":{},"idleShutdownMs":0}})", 9310 + i));
    toRestart.push_back(id);
  }
  makeInstance(root, "held", R"({"port":9320,"idleShutdownMs":60000})");
  writeFile(root + "/held/.no-autostart", "held\n");
  makeInstance(root, "onreq", R"({"port":9321,"idleShutdownMs":60000})");
  // Four unusable ports: zero, absent, a string instead of a number, and 70000, which is above the
  // highest port 65535. Each must be skipped with a log line and never probed.
  makeInstance(root, "zero", R"({"port":0})");
  makeInstance(root, "noport", R"({"capabilities":[]})");
  makeInstance(root, "badport", R"({"port":"9330"})");
  makeInstance(root, "bigport", R"({"port":70000})");
  ASSERT_TRUE(common::mkdirAll(root + "/noconfig/server", 0755).has_value());
  vault::Key key{};
  ASSERT_TRUE(
      vault::WriteVault(root + "/vault", common::Bytes(16, 0x33), key, {"priv", "", 9340, 1})
          .has_value());
  // With a valid port in its config the vault folder would pass as an ordinary instance; it must
  // be left out because it is a vault.
  writeFile(root + "/vault/server/config.json", R"({"port":9340})");

  // Guards all the records below, as the probe and restart callbacks can run on several threads at
  // once.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> probed;
  int active = 0, maxActive = 0, entered = 0;
  std::vector<std::string> restarted;
  const int total = static_cast<int>(toRestart.size());

  RestoreOptions o;
  o.probe = [&](int port, const std::string& serverDir) {
    std::lock_guard lock(mu);
    // The callback gets the server folder, so the id is two steps up: <root>/live/server gives
    // <root>/live, then live.
    probed.push_back(common::pathBase(common::pathDir(serverDir)));
    // The reported id differs from the folder name on purpose: the instance is still adopted,
    // under the folder name, with a mismatch line in the log.
    if (port == livePort) return HealthProbe{true, "reported-other"};
    return HealthProbe{};
  };
  std::vector<std::string> bases;
  o.restart = [&](const std::string& id,
                  const AutoRestartBasis& basis) -> common::Result<AutoRestartOutcome> {
    std::unique_lock lock(mu);
    bases.push_back(basis.Status + (basis.PID ? " with a pid" : ""));
    ++active;
    ++entered;
    maxActive = std::max(maxActive, active);
    restarted.push_back(id);
    // Hold every restart until three run at once (or every restart has begun), so a gate
    // that lets more through would show.
    cv.notify_all();
    // With five restarts, the third to enter raises active to 3 and leaves at once, making it 2,
    // so the first two go on waiting. The fourth brings it back to 3 and leaves too; the fifth
    // makes entered equal total, which releases everyone. A gate that admits fewer than three runs
    // into the timeout instead of hanging, and maxActive then shows it.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return active >= 3 || entered == total; });
    --active;
    // Two different ways not to restart: an error, logged as failed, and a refusal with a reason,
    // logged as skipped. Neither may keep the remaining restarts from running.
    if (id == "off-2") return common::fail("npm exploded");
    if (id == "off-5") return AutoRestartOutcome{false, "off-5 is held down (.no-autostart)"};
    return AutoRestartOutcome{true, ""};
  };

  LogCapture logs;
  {
    RestoreTasks tasks;
    ASSERT_TRUE(restoreRegistry(registry, vaults, tasks, o).has_value());
    // The live instance is in the registry when restore returns: running, no pid.
    auto live = registry.GetServer("live");
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->Status, kStatusRunning);
    EXPECT_EQ(live->Port, livePort);
    EXPECT_EQ(live->PID, std::nullopt);
    EXPECT_EQ(live->Name, std::optional<std::string>("Live Tools"));
    EXPECT_FALSE(live->Private);
    // Restarts go on in the background after the restore returns, and their callbacks refer to
    // locals of this test. They must finish before the records and the log are read.
    tasks.wait();
  }

  // Sorted because probes may finish in any order. The held and on-request instances are in the
  // list: being exempt from restarts does not exempt them from the probe.
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"held", "live", "off-1", "off-2", "off-3", "off-4",
                                              "off-5", "onreq"}));
  std::sort(restarted.begin(), restarted.end());
  EXPECT_EQ(restarted, toRestart);
  EXPECT_EQ(maxActive, 3);
  // Each restart is decided on the row the restore registered: stopped, no pid.
  EXPECT_EQ(bases, std::vector<std::string>(toRestart.size(), "stopped"));

  for (const std::string id : {"off-1", "off-3", "held", "onreq"}) {
    auto row = registry.GetServer(id);
    ASSERT_TRUE(row.has_value()) << id;
    EXPECT_EQ(row->Status, kStatusStopped) << id;  // the fake restart records nothing
    EXPECT_EQ(row->PID, std::nullopt);
    EXPECT_EQ(row->Name, std::optional<std::string>("Tools"));
  }
  EXPECT_EQ(registry.GetServer("held")->Port, 9320);
  for (const std::string id : {"zero", "noport", "badport", "bigport", "noconfig", "vault"}) {
    EXPECT_FALSE(registry.GetServer(id).has_value()) << id;
  }
  // One live, five to restart, one held and one on request make 8, the same total the summary line
  // gives as 1 adopted and 7 offline.
  EXPECT_EQ(registry.GetAllServersIncludingPrivate().size(), 8u);
  EXPECT_EQ(vaults.Counts().locked, 1);

  const std::string text = logs.text();
  for (const std::string& line : {
           std::string("restore: loaded 1 private vault(s) (locked)"),
           std::string("restore: skip zero — unparseable config.json"),
           std::string("restore: skip noport — unparseable config.json"),
           std::string("restore: skip badport — unparseable config.json"),
           std::string("restore: skip bigport — unparseable config.json"),
           fmt::format("restore: live on :{} reports serverId=\"reported-other\" (mismatch — "
                       "adopting under dirname)",
                       livePort),
           fmt::format("restore: adopted live on :{}", livePort),
           fmt::format("restore: 1 adopted (alive), 7 offline, of 8 instance(s) at {}", root),
           std::string("restore: held offline — autostart disabled (.no-autostart), leaving "
                       "stopped"),
           std::string("restore: onreq offline — on-request (idle-shutdown), leaving stopped "
                       "until relaunched"),
           std::string("restore: auto-restarting offline server off-4"),
           std::string("restore: auto-restarted off-4"),
           std::string("restore: auto-restart off-2 failed: npm exploded (left stopped)"),
           std::string("restore: auto-restart off-5 skipped: off-5 is held down (.no-autostart)"),
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // A folder without a config.json is passed over silently, unlike one whose config is there but
  // unusable.
  EXPECT_THAT(text, Not(HasSubstr("noconfig")));
  EXPECT_THAT(text, Not(HasSubstr("auto-restarting offline server held")));
  EXPECT_THAT(text, Not(HasSubstr("auto-restarting offline server onreq")));
  // The pass ends with its closing line after every restart.
  EXPECT_GT(text.find("restore: auto-restart pass complete"),
            text.rfind("restore: auto-restarted "));
  EXPECT_GT(text.find("restore: auto-restart pass complete"), text.find("npm exploded"));
  EXPECT_EQ(text.find("restore: auto-restart pass complete"),
            text.rfind("restore: auto-restart pass complete"));
}

TEST_F(RestoreTest, LiveInstanceWithoutIdIsAdoptedWithoutMismatchLine) {
  makeInstance(root, "quiet", R"({"port":9401})");
  makeInstance(root, "same", R"({"port":9402})");
  RestoreOptions o;
  o.probe = [](int port, const std::string&) {
    // Covers both answers that give no mismatch: an empty id from quiet and an id equal to the
    // folder name from same.
    return HealthProbe{true, port == 9402 ? "same" : ""};
  };
  o.restart = [](const std::string&,
                 const AutoRestartBasis&) -> common::Result<AutoRestartOutcome> {
    return common::fail("unexpected");
  };
  LogCapture logs;
  RestoreTasks tasks;
  ASSERT_TRUE(restoreRegistry(registry, vaults, tasks, o).has_value());
  tasks.wait();
  EXPECT_THAT(logs.text(), Not(HasSubstr("mismatch")));
  // Also shows that the restart callback was not reached, since a restart attempt would leave such
  // a line.
  EXPECT_THAT(logs.text(), Not(HasSubstr("auto-restart")));
  EXPECT_EQ(registry.GetServer("quiet")->Status, kStatusRunning);
  EXPECT_EQ(registry.GetServer("same")->Status, kStatusRunning);
}

TEST_F(RestoreTest, OfflineRowDoesNotReplaceAnExistingRow) {
  makeInstance(root, "busy", R"({"port":9501})");
  // The row is put in as running with a pid before the offline pass, as if the instance had been
  // started in the meantime.
  registry.adoptInternal("busy", 9501, std::string("Other"), 4242, false);
  std::atomic<int> restarts{0};
  // Calls the offline pass directly with a list that still names the instance as offline. No wait
  // is needed, because the restarts are done when the call returns.
  autoRestartOffline({{"busy", 9501}}, root, registry,
                     [&](const std::string&,
                         const AutoRestartBasis&) -> common::Result<AutoRestartOutcome> {
                       ++restarts;
                       return AutoRestartOutcome{true, ""};
                     });
  EXPECT_EQ(restarts.load(), 1);
  auto row = registry.GetServer("busy");
  // The fake restart records nothing, so a row that is still running with pid 4242 proves the pass
  // kept the existing entry and did not put a stopped one over it.
  EXPECT_EQ(row->Status, kStatusRunning);
  EXPECT_EQ(row->PID, std::optional<int>(4242));
}

}  // namespace
}  // namespace kessimbar::manager
