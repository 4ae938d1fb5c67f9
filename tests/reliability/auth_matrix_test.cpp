// The authorisation matrix of the API: every row of the route table, methods included, sent to
// the real HTTPS listener once from each kind of caller, with the answer compared against a
// table written by hand from the rules of who may call what. Nothing here asks the gate's own
// functions what the answer should be.
//
// The test process moves into a network namespace of its own, where 10.77.9.3 is a second
// address of "lo": a request to 127.0.0.1 comes from a loopback caller, a request to 10.77.9.3
// from a caller the listener sees as remote. Remote callers present no certificate, an unknown
// one, or one of the enrolled keys below. "alpha" is a registered server labelled "test", so a
// caller who passes every check reaches the route's own work; the operations that would start,
// stop or destroy processes are recorders.
//
// Expected answers, one letter per caller:
//   P  the route answers (neither 401 nor 403; with a status when the row names one)
//   U  401 from the gate ("unauthorized: ...")
//   G  403 from the gate naming the row's capability
//   S  403 "not authorized to manage this server" (the per-server check)
//   X  the route's own refusal of a remote caller (the row's refusal status, not the gate's text)
// Every state-changing request is sent once more from loopback with a foreign Origin and once
// with "Sec-Fetch-Site: cross-site": both must be refused with 403.
//
// A row of the route table (apiRouteKeys) or an installed handler that no line of the table
// names fails the test, so a new route cannot go untested.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/x509.hpp"
#include "manager/api/api.hpp"
#include "net/https_client.hpp"
#include "platform/process.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;

constexpr const char* kRemoteAddress = "10.77.9.3";
constexpr const char* kServer = "alpha";

// The callers, in the order of the letters in the table.
enum Caller {
  kLoopback,    // this machine, no certificate
  kAnonymous,   // remote, no certificate
  kUnknown,     // remote, a certificate that was never enrolled
  kObserve,     // a key holding only "observe"
  kManage,      // a key holding only "manage", bound to alpha
  kManageFree,  // a key holding only "manage", bound to nothing
  kSecrets,     // a key holding only "secrets", bound to alpha
  kGrant,       // a key holding only "grant"
  kArchive,     // a key holding only "archive"
  kClient,      // kind "client" (observe, manage, secrets), bound to nothing
  kOstrel,      // kind "ostrel" (observe)
  kManager,     // kind "manager" (all five), bound to nothing
  kCallers
};
constexpr const char* kCallerNames[kCallers] = {
    "loopback",         "remote, no certificate", "remote, unknown certificate",
    "observe key",      "manage key, bound",      "manage key, not bound",
    "secrets key, bound", "grant key",            "archive key",
    "client key",       "ostrel key",             "manager key"};

struct Line {
  std::string route;  // the handler key of the row it exercises
  std::string method;
  std::string target;
  std::string body;
  std::string capability;  // what a "G" answer names
  std::string expected;    // one letter per caller
  unsigned passStatus = 0;  // 0: any answer but 401 and 403
  unsigned refusal = 403;   // the status of an "X"
  std::string contentType = "application/json";
};

// Written from the route table and the capability rules, not from the code.
//                                              L A U o m mN s g a cl os mg
const std::string kOpen =                      "PPPPPPPPPPPP";
const std::string kGrantOnly =                 "PUUGGGGPGGGP";
const std::string kObserveOnly =               "PUUPGGGGGPPP";
const std::string kManageOnly =                "PUUGPPGGGPGP";
const std::string kManageBound =               "PUUGPSGGGSGS";
const std::string kArchiveOnly =               "PUUGGGGGPGGP";
const std::string kSecretsOnly =               "PUUGGGPGGPGP";
const std::string kSecretsBound =              "PUUGGGPGGSGS";
const std::string kLocalOnly =                 "PXXXXXXXXXXX";
const std::string kManageLocal =               "PUUGXXGGGXGX";

const std::string kAlphaBody = R"({"serverId":"alpha"})";
const std::string kConfirmBody = R"({"serverId":"alpha","confirm":"alpha"})";

std::vector<Line> matrix() {
  return {
      {"GET /api/info", "GET", "/api/info", "", "", kOpen, 200},
      {"POST /api/pair/new", "POST", "/api/pair/new", "", "grant", kGrantOnly, 200},
      // No capability; a caller that presents a certificate must then hold a valid code.
      {"POST /api/pair", "POST", "/api/pair", "{}", "", "PPXXXXXXXXXX", 400, 401},
      {"GET /api/clients", "GET", "/api/clients", "", "grant", kGrantOnly, 200},
      {"DELETE /api/clients/", "DELETE", "/api/clients/zzzzzzzzzzzz", "", "grant", kGrantOnly, 404},
      {"POST /api/servers/role", "POST", "/api/servers/role",
       R"({"serverId":"alpha","role":"test"})", "manage", kManageBound, 200},
      {"POST /api/bindings", "POST", "/api/bindings", "{}", "grant", kGrantOnly, 400},
      {"/api/peers", "GET", "/api/peers", "", "grant", kGrantOnly},
      {"/api/peers", "POST", "/api/peers/pair", "{}", "grant", kGrantOnly},
      {"/api/peers", "DELETE", "/api/peers/nobody", "", "grant", kGrantOnly},
      // "/api/peersX" is no peers path for the capability rules (a read needs nothing, anything
      // else "manage"), but the row's bare prefix still hands it to the peer routes.
      {"/api/peers", "GET", "/api/peersX", "", "", kOpen, 404},
      {"/api/peers", "POST", "/api/peersX", "{}", "manage", kManageOnly, 404},
      {"/api/archives", "GET", "/api/archives", "", "archive", kArchiveOnly},
      {"/api/archives", "POST", "/api/archives", "{}", "archive", kArchiveOnly},
      {"/api/archives", "DELETE", "/api/archives/demo", "", "archive", kArchiveOnly},
      {"/api/archives", "GET", "/api/archivesX", "", "archive", kArchiveOnly},
      {"/api/archives", "GET", "/api/archives/demo/rights", "", "grant", kGrantOnly},
      {"/api/archives", "POST", "/api/archives/demo/rights", "{}", "grant", kGrantOnly},
      {"GET /api/points", "GET", "/api/points", "", "observe", kObserveOnly},
      {"/api/checkouts", "GET", "/api/checkouts", "", "archive", kArchiveOnly},
      {"/api/checkouts", "POST", "/api/checkouts", "{}", "archive", kArchiveOnly},
      {"/api/checkouts", "DELETE", "/api/checkouts/demo", "", "archive", kArchiveOnly},
      {"GET /api/my-servers", "GET", "/api/my-servers", "", "observe", kObserveOnly, 200},
      {"GET /api/toolboxes", "GET", "/api/toolboxes", "", "", kOpen, 200},
      // The JSON form names a file on this machine: loopback only.
      {"POST /api/toolboxes/import", "POST", "/api/toolboxes/import", "{}", "manage", kManageLocal,
       400},
      {"POST /api/toolboxes/import", "POST", "/api/toolboxes/import", "not a seed", "manage",
       kManageOnly, 0, 403, "application/octet-stream"},
      {"DELETE /api/toolboxes/library/", "DELETE", "/api/toolboxes/library/nothing-here", "",
       "manage", kManageOnly},
      {"POST /api/toolboxes", "POST", "/api/toolboxes", "{}", "manage", kManageOnly, 410},
      {"POST /api/servers/launch", "POST", "/api/servers/launch", "{}", "manage", kManageOnly, 500},
      // An id that exists needs the per-server check; a new one binds the key that reserves it.
      {"POST /api/servers/request-port", "POST", "/api/servers/request-port", kAlphaBody, "manage",
       kManageBound, 200},
      {"POST /api/servers/confirm", "POST", "/api/servers/confirm",
       R"({"serverId":"alpha","port":9050})", "manage", kManageBound},
      {"GET /api/servers", "GET", "/api/servers", "", "", kOpen, 200},
      {"GET /api/profile", "GET", "/api/profile", "", "observe", kObserveOnly, 200},
      {"GET /api/service", "GET", "/api/service", "", "observe", kObserveOnly, 200},
      {"POST /api/service", "POST", "/api/service", "{}", "manage", kManageOnly},
      {"GET /api/servers/lifecycle", "GET", "/api/servers/lifecycle", "", "observe", kObserveOnly,
       200},
      {"POST /api/servers/lifecycle", "POST", "/api/servers/lifecycle", kAlphaBody, "manage",
       kManageBound},
      {"POST /api/shutdown", "POST", "/api/shutdown", "", "", kLocalOnly, 200},
      {"GET /api/instances", "GET", "/api/instances", "", "observe", kObserveOnly, 200},
      {"/api/manager/secrets", "GET", "/api/manager/secrets", "", "secrets", kSecretsOnly},
      {"/api/manager/secrets", "POST", "/api/manager/secrets", "{}", "secrets", kSecretsOnly, 400},
      {"/api/manager/secrets", "DELETE", "/api/manager/secrets/NOT_SET", "", "secrets",
       kSecretsOnly},
      // Other methods on a secrets path: the capability still applies, then no row answers.
      {"/api/manager/secrets", "PUT", "/api/manager/secrets", "{}", "secrets", kSecretsOnly, 404},
      {"/api/servers/<id>/secrets", "GET", "/api/servers/alpha/secrets", "", "secrets",
       kSecretsBound, 200},
      {"/api/servers/<id>/secrets", "POST", "/api/servers/alpha/secrets", "{}", "secrets",
       kSecretsBound, 400},
      {"/api/servers/<id>/secrets", "DELETE", "/api/servers/alpha/secrets/DB_URL", "", "secrets",
       kSecretsBound},
      {"GET /api/servers/<id>/export", "GET", "/api/servers/alpha/export", "", "archive",
       kArchiveOnly, 404},
      {"", "POST", "/api/servers/alpha/export", "", "manage", kManageOnly, 404},
      // A secrets path with four parts is no secrets path: it names the server "alpha/secrets/a/b",
      // which nobody is bound to and which does not exist.
      {"DELETE /api/servers/", "DELETE", "/api/servers/alpha/secrets/a/b", "", "manage",
       "PUUGSSGGGSGS", 404},
      {"DELETE /api/servers/", "DELETE", "/api/servers/alpha", "", "manage", kManageBound, 200},
      {"GET /api/private/salt", "GET", "/api/private/salt", "", "", kOpen},
      {"POST /api/private/unlock", "POST", "/api/private/unlock", "{}", "", kOpen},
      {"POST /api/private/launch", "POST", "/api/private/launch", "{}", "", kLocalOnly, 0, 401},
      {"POST /api/private/lock", "POST", "/api/private/lock", "{}", "manage", kManageOnly},
      {"POST /api/private/servers", "POST", "/api/private/servers", "{}", "manage", kManageOnly},
      {"POST /api/servers/restart", "POST", "/api/servers/restart", kAlphaBody, "manage",
       kManageBound, 200},
      {"POST /api/servers/stop", "POST", "/api/servers/stop", kAlphaBody, "manage", kManageBound,
       200},
      {"POST /api/servers/update-from-seed", "POST", "/api/servers/update-from-seed", kConfirmBody,
       "manage", kManageBound},
      {"POST /api/servers/relink", "POST", "/api/servers/relink",
       R"({"serverId":"alpha","toolboxId":"demo","confirm":"alpha"})", "manage", kManageBound, 200},
      {"POST /api/servers/uninstall", "POST", "/api/servers/uninstall", kConfirmBody, "manage",
       kManageBound, 200},
      // No row: GET needs nothing and finds nothing; anything else needs "manage" first.
      {"", "GET", "/api/nothing-here", "", "", kOpen, 404},
      {"", "POST", "/api/nothing-here", "{}", "manage", kManageOnly, 404},
      {"", "HEAD", "/api/info", "", "manage", kManageOnly, 404},
  };
}

const std::string kUnauthorized =
    "unauthorized: this manager API requires local access or an approved identity key (pair "
    "first)";

struct Key {
  testing::TestCert cert;
  std::string kind;
  std::vector<std::string> capabilities;  // empty: the kind's own
};

bool enterMatrixNetwork(std::string& why) {
  return testing::enterNetworkNamespace(
      {{"link", "set", "lo", "up"},
       {"addr", "add", std::string(kRemoteAddress) + "/32", "dev", "lo"}},
      why) == testing::NetworkNamespace::entered;
}

class AuthMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!enterMatrixNetwork(why)) GTEST_SKIP() << why;

    // Keys with the capability sets of the columns, written as the store keeps them.
    keys_.resize(kCallers);
    auto key = [&](Caller c, std::string kind, std::vector<std::string> caps) {
      keys_[c] = Key{testing::makeCert(), std::move(kind), std::move(caps)};
    };
    keys_[kUnknown].cert = testing::makeCert();
    key(kObserve, "client", {"observe"});
    key(kManage, "client", {"manage"});
    key(kManageFree, "client", {"manage"});
    key(kSecrets, "client", {"secrets"});
    key(kGrant, "manager", {"grant"});
    key(kArchive, "manager", {"archive"});
    key(kClient, "client", {});
    key(kOstrel, "ostrel", {});
    key(kManager, "manager", {});
    json::Value list = json::Value::array();
    for (int c = kObserve; c < kCallers; ++c) {
      json::Value k = json::Value::object();
      k["fingerprint"] = keys_[c].cert.fingerprint;
      k["label"] = kCallerNames[c];
      k["kind"] = keys_[c].kind;
      if (!keys_[c].capabilities.empty()) k["capabilities"] = keys_[c].capabilities;
      k["createdAt"] = 1700000000000 + c;
      list.push_back(k);
    }
    const std::string keysFile = machine_ / "instances/authorized-keys.json";
    ASSERT_TRUE(common::writeFileMode(keysFile, json::indented(list, true), 0600));
    auto loaded = AuthorizedKeys::loadFrom(keysFile);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ctx_.keys = *loaded;
    ASSERT_TRUE(ctx_.keys->HasCapability(keys_[kGrant].cert.fingerprint, "grant"));
    ASSERT_FALSE(ctx_.keys->HasCapability(keys_[kGrant].cert.fingerprint, "manage"));

    // alpha: an instance labelled "test" with a registry row.
    ASSERT_TRUE(common::mkdirAll(machine_ / "instances/alpha/server", 0700));
    ASSERT_TRUE(common::writeFileMode(machine_ / "instances/alpha/server/config.json",
                                      R"({"role":"test"})", 0600));

    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ctx_.registry = std::make_shared<ServerRegistry>(ro);
    ctx_.privateVaults = std::make_shared<vault::PrivateVaults>();
    ctx_.bindings = std::make_shared<ServerBindings>(machine_ / "instances/server-bindings.json");
    ctx_.pairing = std::make_shared<PairingCodes>();
    ctx_.peers = std::make_shared<Peers>(machine_ / "instances/peers.json");
    ctx_.archiveRights = std::make_shared<ArchiveRights>(machine_ / "instances/archive-rights.json");
    ctx_.discoverySources.managerName = [] { return std::string("matrix"); };
    ctx_.discoverySources.localAddresses = [] { return std::vector<std::string>{}; };
    ctx_.webFiles = std::make_shared<WebFiles>(WebFiles{{"index.html", "<!doctype html>"}});
    installAPIRoutes(ctx_);
    ctx_.ops = recordingOperations();

    auto cert = testing::makeCert();
    auto pair = common::x509::x509KeyPair(cert.certPem, cert.keyPem);
    ASSERT_TRUE(pair.has_value());
    identity_ = ManagerIdentity{*pair, cert.fingerprint};
    ctx_.certFingerprint = cert.fingerprint;
    ApiListenOptions lo;
    lo.ports = {0};
    auto port = startAPI(ctx_, identity_, lo);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = static_cast<std::uint16_t>(*port);
  }

  void TearDown() override {
    if (ctx_.server) ctx_.server->stop(std::chrono::milliseconds(0));
  }

  // Nothing here starts, stops or destroys a process; launch fails, so it binds nothing.
  static ServerOperations recordingOperations() {
    ServerOperations ops;
    ops.launch = [](const LaunchOptions&, ApiContext&) -> common::Result<LaunchResult> {
      return common::fail("launch is not part of this test");
    };
    ops.restart = [](const std::string&, const std::string&,
                     ApiContext&) -> common::Result<json::Value> {
      return json::Value::object();
    };
    ops.stop = [](const std::string&, ApiContext&) -> common::Result<json::Value> {
      return json::Value::object();
    };
    ops.destroy = [](const std::string&, ApiContext&) -> common::Status { return {}; };
    ops.seedUpdate = [](const std::string&, const std::string&,
                        const std::string&) -> common::Status { return {}; };
    ops.relink = [](ApiContext&, const std::string&, const std::optional<Peer>&,
                    const std::string&) -> common::Status { return {}; };
    ops.stopWithManager = [](ServerRegistry&, vault::PrivateVaults&) {};
    ops.exitProcess = [] {};
    ops.shutdownDelay = std::chrono::milliseconds(0);
    return ops;
  }

  // Before every request: alpha registered, labelled "test" and bound to the two keys that
  // should manage it, whatever the previous request changed.
  void resetState() {
    ctx_.registry->ReleaseServer(kServer);
    ctx_.registry->AddOfflineServer(kServer, 9050, std::string("Alpha"));
    ASSERT_TRUE(ctx_.bindings->RemoveServer(kServer));
    ASSERT_TRUE(ctx_.bindings->Bind(kServer, keys_[kManage].cert.fingerprint));
    ASSERT_TRUE(ctx_.bindings->Bind(kServer, keys_[kSecrets].cert.fingerprint));
    ASSERT_TRUE(common::writeFileMode(machine_ / "instances/alpha/server/config.json",
                                      R"({"role":"test"})", 0600));
  }

  common::Result<net::ClientResponse> send(Caller caller, const Line& line,
                                           const std::vector<std::pair<std::string, std::string>>&
                                               extra = {}) {
    net::ClientOptions o;
    o.pinnedFingerprint = identity_.fingerprint;
    o.timeout = std::chrono::seconds(20);
    if (caller >= kUnknown) {
      o.clientCertPem = keys_[caller].cert.certPem;
      o.clientKeyPem = keys_[caller].cert.keyPem;
    }
    net::ClientRequest req;
    req.method = boost::beast::http::string_to_verb(line.method);
    req.target = line.target;
    req.body = line.body;
    if (!line.body.empty()) req.headers.set("Content-Type", line.contentType);
    for (const auto& [k, v] : extra) req.headers.set(k, v);
    return net::httpsRequest(caller == kLoopback ? "127.0.0.1" : kRemoteAddress, port_, req, o);
  }

  static std::string errorText(const net::ClientResponse& r) {
    auto v = json::parse(r.body);
    if (!v || !v->is_object() || !v->contains("error") || !(*v)["error"].is_string()) return {};
    return (*v)["error"].get<std::string>();
  }

  // "" when the answer is what the letter says, else what differs.
  static std::string judge(char expected, const Line& line, const net::ClientResponse& r) {
    const std::string text = errorText(r);
    const bool head = line.method == "HEAD";  // no body to read the text from
    const std::string gateForbidden =
        fmt::format("forbidden: your key does not hold the \"{}\" capability", line.capability);
    auto got = [&] { return fmt::format("got {} {}", r.status, r.body); };
    switch (expected) {
      case 'P':
        if (r.status == 401 || r.status == 403) return "expected the route's answer, " + got();
        if (line.passStatus != 0 && r.status != line.passStatus) {
          return fmt::format("expected {}, {}", line.passStatus, got());
        }
        return "";
      case 'U':
        if (r.status != 401 || (!head && text != kUnauthorized)) return "expected 401, " + got();
        return "";
      case 'G':
        if (r.status != 403 || (!head && text != gateForbidden)) {
          return "expected 403 \"" + gateForbidden + "\", " + got();
        }
        return "";
      case 'S':
        if (r.status != 403 || text != "not authorized to manage this server") {
          return "expected 403 (not authorized to manage this server), " + got();
        }
        return "";
      case 'X':
        if (r.status != line.refusal || text == kUnauthorized || text.starts_with("forbidden: your key")) {
          return fmt::format("expected the route's own {} refusal, {}", line.refusal, got());
        }
        return "";
    }
    return std::string("bad letter ") + expected;
  }

  testing::IsolatedMachine machine_;
  ApiContext ctx_;
  ManagerIdentity identity_;
  std::uint16_t port_ = 0;
  std::vector<Key> keys_;
};

TEST_F(AuthMatrix, EveryRouteFromEveryCaller) {
  const auto lines = matrix();

  // Every row of the route table and every installed handler has lines in the table.
  std::set<std::string> named;
  for (const auto& line : lines) named.insert(line.route);
  for (const auto& key : apiRouteKeys()) {
    EXPECT_TRUE(named.contains(key)) << "route table row without a line in the matrix: " << key;
  }
  for (const auto& [key, handler] : ctx_.routes) {
    EXPECT_TRUE(named.contains(key)) << "installed route without a line in the matrix: " << key;
  }

  int tried = 0, mismatches = 0, crossSite = 0;
  for (const auto& line : lines) {
    ASSERT_EQ(line.expected.size(), static_cast<std::size_t>(kCallers)) << line.target;
    for (int c = 0; c < kCallers; ++c) {
      resetState();
      auto answer = send(static_cast<Caller>(c), line);
      ++tried;
      std::string wrong = answer ? judge(line.expected[c], line, *answer)
                                 : "no answer: " + answer.error().message();
      if (!wrong.empty()) {
        ++mismatches;
        ADD_FAILURE() << line.method << " " << line.target << " from " << kCallerNames[c] << ": "
                      << wrong;
      }
    }
    if (line.method == "GET" || line.method == "HEAD") continue;
    // A web page in the machine's own browser must not drive a state-changing route.
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"Origin", "https://attacker.example"}, {"Sec-Fetch-Site", "cross-site"}}) {
      resetState();
      auto answer = send(kLoopback, line, {header});
      ++crossSite;
      if (!answer || answer->status != 403 ||
          errorText(*answer) != "forbidden: cross-site request refused") {
        ++mismatches;
        ADD_FAILURE() << line.method << " " << line.target << " with " << header.first << ": "
                      << header.second << ": "
                      << (answer ? fmt::format("{} {}", answer->status, answer->body)
                                 : answer.error().message());
      }
    }
  }
  // A page served from another loopback port (the desktop's proxy) is not foreign.
  Line post{"", "POST", "/api/pair/new", "", "grant", kGrantOnly, 200};
  auto local = send(kLoopback, post, {{"Origin", "http://127.0.0.1:5173"}});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->status, 200u) << local->body;

  std::printf(
      "authorisation matrix: %zu requests x %d callers = %d tried, %d cross-site refusals tried, "
      "mismatches %d\n",
      lines.size(), static_cast<int>(kCallers), tried, crossSite, mismatches);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kessimbar::manager
