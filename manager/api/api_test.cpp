/*
 * Checks the manager's HTTP API, mostly in process: a test hands a request to a router and reads
 * status, headers and body from a recorder. The fixture fills one context with stores in a
 * temporary folder, installs the routes and then builds the router from it. Tests go on changing
 * that context between calls, erasing a route or swapping the key store, and expect the next
 * request to see the change. The last tests start the real listener on sockets, to check port
 * fallback, TLS, the time limit for a request head and the error when no port can be bound.
 */
#include "manager/api/api.hpp"
#include "manager/api/api_test_support.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/words/nickname.hpp"
#include "common/x509.hpp"
#include "manager/webui/webui.hpp"
#include "net/https_client.hpp"
#include "net/page_headers.hpp"
#include "tests/support/failing_random.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using apitest::kLoopback;
using apitest::kRemote;

namespace json = common::json;

using testing::LogCapture;

// A context over stores in a temporary instances root, with this build's handlers.
class ApiTest : public ::testing::Test {
 protected:
  // The order matters: the stores, the fingerprint and the web files go into the context first,
  // then the handlers are installed, and the router is built last from the finished context.
  void SetUp() override {
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ctx.registry = std::make_shared<ServerRegistry>(ro);
    ctx.privateVaults = std::make_shared<vault::PrivateVaults>();
    // Both JSON files lie in the test's own temporary folder, so enrolled keys and bindings
    // neither leak into the next test nor touch those of the user running it.
    ctx.keys = std::make_shared<AuthorizedKeys>(dir / "authorized-keys.json");
    ctx.bindings = std::make_shared<ServerBindings>(dir / "server-bindings.json");
    ctx.pairing = std::make_shared<PairingCodes>();
    // Sixty-four characters is the length of a SHA-256 in hex, the form that fingerprints have
    // here. The listener test puts the fingerprint of its real certificate in its place.
    ctx.certFingerprint = std::string(64, 'a');
    ctx.webFiles = webuiFiles();
    // A fixed name and an empty address list keep the discovery answer independent of the machine
    // that runs the test.
    ctx.discoverySources.managerName = [] { return std::string("test-manager"); };
    ctx.discoverySources.localAddresses = [] { return std::vector<std::string>{}; };
    installAPIRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  // Runs the request to its end on the calling thread, so the recorder is complete on return. With
  // the default empty fingerprint the caller counts as one that showed no client certificate;
  // tests choose local or remote by the address alone.
  net::ResponseRecorder call(std::string method, std::string target, std::string ip,
                             std::string body = {}, std::string fingerprint = {},
                             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return apitest::serve(*router, std::move(method), std::move(target), std::move(ip),
                          std::move(body), std::move(fingerprint), headers);
  }

  // The counter is part of the hashed text, so repeated calls give different keys: the first
  // client is the hash of "client0", and a manager enrolled next is the hash of "manager1".
  std::string enroll(std::string_view kind) { return apitest::enrollKey(*ctx.keys, kind, counter); }

  // Must stay the first member: the initialisers below build paths from it, and since members are
  // destroyed in reverse order, the folder outlives everything that points into it.
  testing::TempDir tmp;
  // A second name for the same folder, not a second folder.
  testing::TempDir& dir = tmp;
  // The listing routes read the instances root, the toolbox library and the toolboxes root.
  testing::ScopedEnv home{"HOME", tmp / "home"};
  // Set while the fixture is constructed, so it is in place before SetUp installs routes. A test
  // can override it for its own scope with a local variable.
  testing::ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp / "instances"};
  testing::ScopedEnv toolboxes{"TOOLBOXES_ROOT", tmp / "toolboxes"};
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  // Shared by the keys of one test; each test gets a new fixture and so starts from 0 again.
  int counter = 0;
};

using apitest::errorOf;

// The caller has a non-loopback address and no certificate, so each row shows what an unknown
// machine on the network may reach.
TEST_F(ApiTest, GateMatrixForRemoteCallersWithoutKey) {
  // Ungated rows pass the gate (they answer, or 501 until their handler lands); gated rows 401.
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
  };
  // The two unknown paths differ on purpose: a GET for one falls through to 404, while a POST is
  // stopped by the gate with 401 before anything looks for a route.
  const Case cases[] = {
      {"GET", "/api/info", 200},
      {"GET", "/api/servers", 200},
      {"GET", "/api/toolboxes", 200},
      {"GET", "/api/private/salt", 200},
      {"GET", "/api/clients", 401},
      {"POST", "/api/pair/new", 401},
      {"POST", "/api/servers/launch", 401},
      {"GET", "/api/profile", 401},
      {"DELETE", "/api/servers/x/secrets/TOKEN", 401},
      {"POST", "/api/nothing-here", 401},
      {"GET", "/api/nothing-here", 404},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.path, kRemote);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.path << ": " << w.body;
    // Every JSON answer (a route's, the gate's, the fallback's) is never sniffed into a page.
    EXPECT_EQ(w.headers[net::http::field::content_type], "application/json") << c.path;
    EXPECT_EQ(w.headers["X-Content-Type-Options"], "nosniff") << c.path;
    if (c.status == 401) {
      EXPECT_EQ(errorOf(w),
                "unauthorized: this manager API requires local access or an approved identity key "
                "(pair first)");
    }
  }
  // Compares the raw body, so the exact JSON spacing and the final line feed are pinned as well as
  // the text.
  auto notFound = call("GET", "/api/nothing-here", kRemote);
  EXPECT_EQ(notFound.body, "{\"error\":\"Not found\"}\n");
}

// Separates the two refusals: 403 means the key is known but lacks the capability, 401 means there
// is no approved key at all. The same GET gives 403, 200 and 401 depending only on the fingerprint
// presented.
TEST_F(ApiTest, KeysGetTheirCapabilitiesOnly) {
  const std::string client = enroll("client");
  const std::string manager = enroll("manager");

  auto w = call("GET", "/api/clients", kRemote, "", client);
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(errorOf(w), "forbidden: your key does not hold the \"grant\" capability");

  w = call("GET", "/api/clients", kRemote, "", manager);
  EXPECT_EQ(w.code, 200u) << w.body;

  // A client key holds manage: the private create route runs (and fails on this platform).
  w = call("POST", "/api/private/servers", kRemote, "{}", client);
  // A 500 that mentions the image format can only come from the handler, which proves that the
  // gate let the client key through; a refusal would have been 401 or 403.
  EXPECT_EQ(w.code, 500u);
  EXPECT_NE(errorOf(w).find("sparseimage"), std::string::npos) << w.body;

  // An unknown certificate is no key.
  w = call("GET", "/api/clients", kRemote, "", std::string(64, 'f'));
  EXPECT_EQ(w.code, 401u);
}

TEST_F(ApiTest, LoopbackPassesEveryGate) {
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "::1"}) {
    auto w = call("GET", "/api/clients", ip);
    EXPECT_EQ(w.code, 200u) << ip;
    EXPECT_EQ(w.body, "{\"clients\":[]}\n");
  }
  // The remote caller got 401 for this same request in the gate matrix; past the gate, the missing
  // route shows as 404.
  EXPECT_EQ(call("POST", "/api/nothing-here", kLoopback).code, 404u);
}

// Tells the rows apart by their error texts, since several of them answer with the same status.
// Each text belongs to one handler or to the router's fallback.
TEST_F(ApiTest, RoutingOrderReachesTheRightRow) {
  // The checkout row's prefix takes "/api/checkoutsX" (without a registry it answers 503); with
  // its handler gone the row answers 501 naming itself.
  EXPECT_EQ(errorOf(call("GET", "/api/checkoutsX", kLoopback)), "checkout registry unavailable");
  // The router was built in SetUp, so this works only because handlers are looked up in the
  // context at the time of the request. The row itself stays and answers 501.
  ctx.routes.erase("/api/checkouts");
  auto missing = call("GET", "/api/checkoutsX", kLoopback);
  EXPECT_EQ(missing.code, 501u);
  EXPECT_EQ(errorOf(missing), "/api/checkouts is not available in this build");
  // The export row is ahead of the server deletion prefix.
  auto exported = call("GET", "/api/servers/abc/export", kLoopback);
  // The wording about a toolbox comes from the export handler; the secrets handlers below say "no
  // such server" for the same id.
  EXPECT_EQ(exported.code, 404u);
  EXPECT_EQ(errorOf(exported), "no toolbox for abc");
  // The secrets rows reach their handlers (no such server; a missing name).
  EXPECT_EQ(errorOf(call("DELETE", "/api/servers/abc/secrets/TOKEN", kLoopback)), "no such server");
  EXPECT_EQ(errorOf(call("GET", "/api/servers/abc/secrets", kLoopback)), "no such server");
  EXPECT_EQ(call("POST", "/api/manager/secrets", kLoopback).code, 400u);
  // The peer row's prefix takes "/api/peersX" too (without a store it answers 503).
  EXPECT_EQ(errorOf(call("GET", "/api/peersX", kLoopback)), "peer store unavailable");
  // Methods other than GET, POST and DELETE on a secrets path fall through to "not found".
  EXPECT_EQ(call("PUT", "/api/servers/abc/secrets", kLoopback).code, 404u);
  // A row whose handler is installed runs it instead.
  ctx.routes["/api/servers/<id>/secrets"] = [](ApiCall& c) {
    writeJSON(c.w, 200, json::Value("hit"));
  };
  // The path ends in a secret name, yet the handler stored under the key without one runs: listing
  // and deleting secrets share a single table entry.
  EXPECT_EQ(call("DELETE", "/api/servers/abc/secrets/TOKEN", kLoopback).body, "\"hit\"\n");
}

// Loopback passes the gate without a key, so a web page open in a local browser could otherwise
// send requests with the user's full rights. Origin and Sec-Fetch-Site, which browsers set
// themselves, are what gives such a page away.
TEST_F(ApiTest, CrossSiteStateChangesFromLoopbackAreRefused) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    H headers;
    bool allowed;
  };
  // No headers at all is allowed, as command line clients send neither. The port and scheme of a
  // loopback origin do not matter, but the host must match as a whole: "127.0.0.1.evil.example"
  // merely begins like a loopback address and is refused. "null" is what browsers send for an
  // origin they will not name, such as a sandboxed frame.
  const Case cases[] = {
      {{}, true},
      {{{"Origin", "http://127.0.0.1:5173"}}, true},
      {{{"Origin", "https://localhost"}}, true},
      {{{"Origin", "http://[::1]:8080"}}, true},
      {{{"Origin", "https://evil.example"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "http://127.0.0.1.evil.example"}}, false},
      {{{"Origin", "file://"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
  };
  for (const auto& c : cases) {
    auto w = call("POST", "/api/pair/new", kLoopback, "", "", c.headers);
    if (c.allowed) {
      // The first case has no headers, so its label must not read element 0 of an empty list.
      EXPECT_EQ(w.code, 200u) << (c.headers.empty() ? "" : c.headers[0].second);
    } else {
      EXPECT_EQ(w.code, 403u) << c.headers[0].second;
      EXPECT_EQ(errorOf(w), "forbidden: cross-site request refused");
    }
  }
  // Reads are not state changes.
  auto w = call("GET", "/api/clients", kLoopback, "", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(w.code, 200u);
}

// The console is served to a remote caller without a key: the page itself is open, and the gate
// applies to the API calls it makes.
TEST_F(ApiTest, ConsolePageServer) {
  // The served files are the built page (scripts inlined) and the canonical style sheet.
  auto builtPage = common::readFile(KESSIMBAR_WEBUI_PAGE);
  // Stops the test here on a read error, since the contents are dereferenced from now on.
  ASSERT_TRUE(builtPage) << builtPage.error().message();
  auto builtCss = common::readFile(KESSIMBAR_WEBUI_CSS);
  ASSERT_TRUE(builtCss) << builtCss.error().message();
  EXPECT_NE(builtPage->find("<script>"), std::string::npos);
  // A marker left in the page would mean that the build did not replace it with its script.
  EXPECT_EQ(builtPage->find("<!-- inline:"), std::string::npos);

  auto root = call("GET", "/", kRemote);
  EXPECT_EQ(root.code, 200u);
  EXPECT_EQ(root.headers[net::http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(root.body, *builtPage);
  // A path that matches nothing gets the console page with 200, not a 404, unlike unknown paths
  // below /api/.
  auto page = call("GET", "/some/page", kRemote);
  EXPECT_EQ(page.code, 200u);
  EXPECT_EQ(page.body, root.body);
  auto css = call("GET", "/kessimbar-ui.css", kRemote);
  EXPECT_EQ(css.headers[net::http::field::content_type], "text/css; charset=utf-8");
  EXPECT_EQ(css.body, *builtCss);
  // Every page answer carries the security headers, those under /peer/<ref>/ included.
  for (const auto* answer : {&root, &page, &css}) {
    for (const auto& h : net::kPageSecurityHeaders) {
      EXPECT_EQ(answer->headers[h.name], h.value) << h.name;
    }
  }
  // HEAD must announce the length that a GET would deliver while sending no body.
  auto headOnly = call("HEAD", "/", kRemote);
  EXPECT_EQ(headOnly.code, 200u);
  EXPECT_EQ(headOnly.headers[net::http::field::content_length], std::to_string(builtPage->size()));
  EXPECT_EQ(headOnly.body, "");
  auto index = call("GET", "/index.html", kRemote);
  EXPECT_EQ(index.code, 301u);
  // The relative target resolves against the address the browser used: "/index.html" leads to "/",
  // and the same page below a prefix such as "/peer/<ref>/" stays below that prefix.
  EXPECT_EQ(index.headers[net::http::field::location], "./");
  // Mount points without their slash redirect; git refuses what is not smart HTTP.
  auto api = call("GET", "/api", kRemote);
  EXPECT_EQ(api.code, 301u);
  EXPECT_EQ(api.headers[net::http::field::location], "/api/");
  // A smart HTTP client asks for info/refs with a service parameter in the query; this request has
  // none.
  EXPECT_EQ(call("GET", "/git/x/info/refs", kRemote).code, 403u);

  // The request goes to a second router, built after the files are taken away, and so it is
  // assembled by hand: call() would use the router from SetUp.
  ctx.webFiles = nullptr;
  auto bare = buildAPIRouter(ctx);
  net::RequestHead head;
  head.method = "GET";
  head.target = head.path = "/";
  net::Request r(std::move(head), std::string());
  net::ResponseRecorder w;
  bare->serve(r, w);
  EXPECT_EQ(w.code, 500u);
  EXPECT_EQ(w.body, "web UI not built into this binary\n");
}

TEST_F(ApiTest, OversizedBodyIsRefused) {
  // One byte over the limit is the smallest body that must be refused. Spaces are legal before a
  // JSON value, so the answer is about size and not about syntax.
  auto w = call("POST", "/api/bindings", kLoopback, std::string(kMaxJSONBody + 1, ' '));
  EXPECT_EQ(w.code, 413u);
  EXPECT_EQ(errorOf(w), "http: request body too large");
}

TEST_F(ApiTest, PairingCodeWithoutRandomSourceIsAServerError) {
  // Has to stay in scope during the call, as the random source is meant to fail only while this
  // object lives.
  testing::FailingRandomSource broken;
  auto w = call("POST", "/api/pair/new", kLoopback);
  EXPECT_EQ(w.code, 500u);
  EXPECT_TRUE(errorOf(w).starts_with("rand: ")) << errorOf(w);
}

// Follows a code through its life: minted locally, kept after a request without a certificate,
// used up by a request that gets further, and finally exchanged for an enrolled key.
TEST_F(ApiTest, PairingEnrolsThePresentedKey) {
  auto minted = call("POST", "/api/pair/new", kLoopback);
  ASSERT_EQ(minted.code, 200u);
  auto v = json::parse(minted.body);
  ASSERT_TRUE(v.has_value());
  const std::string code = (*v)["code"].get<std::string>();
  EXPECT_TRUE((*v)["expiresAt"].is_number_integer());

  const std::string fp = common::sha256Hex("app");
  // No certificate: 400, and the code stays open.
  auto noCert = call("POST", "/api/pair", kRemote, "{\"pairingCode\":\"" + code + "\"}");
  EXPECT_EQ(noCert.code, 400u);
  EXPECT_EQ(errorOf(noCert),
            "pairing enrolls your identity key — the client must present its identity "
            "certificate (mutual TLS)");
  // A bad kind uses the code up.
  auto badKind = call("POST", "/api/pair", kRemote,
                      "{\"pairingCode\":\"" + code + "\",\"kind\":\"robot\"}", fp);
  EXPECT_EQ(badKind.code, 400u);
  EXPECT_EQ(errorOf(badKind), "unknown client kind \"robot\" (client|ostrel|manager)");
  // This request has a certificate and a valid body, so only the spent code can explain the 401.
  auto again = call("POST", "/api/pair", kRemote, "{\"pairingCode\":\"" + code + "\"}", fp);
  EXPECT_EQ(again.code, 401u);
  EXPECT_EQ(errorOf(again), "invalid or expired pairing code");

  // The first code is gone, so a fresh one is needed for the successful attempt.
  v = json::parse(call("POST", "/api/pair/new", kLoopback).body);
  const std::string code2 = (*v)["code"].get<std::string>();
  std::string lower = code2;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Three liberties at once must be accepted: the code in lower case, spaces around it, and a key
  // name with a different capital letter.
  auto ok = call("POST", "/api/pair", kRemote, "{\"PairingCode\":\" " + lower + " \"}", fp);
  EXPECT_EQ(ok.code, 200u) << ok.body;
  EXPECT_EQ(ok.body, "{\"fingerprint\":\"" + fp + "\"}\n");
  // Exactly one key shows that the three refused attempts enrolled nothing.
  ASSERT_EQ(ctx.keys->List().size(), 1u);
  // The body named no kind, so this is the default.
  EXPECT_EQ(ctx.keys->List()[0].kind, "client");

  // The enrolled client now appears with its nickname.
  auto list = json::parse(call("GET", "/api/clients", kLoopback).body);
  ASSERT_TRUE(list.has_value());
  const auto& item = (*list)["clients"][0];
  EXPECT_EQ(item["fingerprint"], fp);
  EXPECT_EQ(item["nickname"], common::words::Nickname(fp));
  // A key that was never seen may leave the field out but must not report 0. The contains() test
  // comes first, so the field is read only if it exists.
  EXPECT_FALSE(item.contains("lastSeenAt") && item["lastSeenAt"] == 0);
}

TEST_F(ApiTest, EnrolmentStorageErrorIs500) {
  // A key store whose folder is a file cannot be written.
  common::Status st = common::writeFileMode(dir / "blocker", "x", 0600);
  ASSERT_TRUE(st.has_value());
  // Only the key store is swapped. Pairing codes live in a store of their own, so minting still
  // works and the failure appears at the enrolment.
  ctx.keys = std::make_shared<AuthorizedKeys>(dir / "blocker/authorized-keys.json");
  auto v = json::parse(call("POST", "/api/pair/new", kLoopback).body);
  auto w =
      call("POST", "/api/pair", kRemote,
           "{\"pairingCode\":\"" + (*v)["code"].get<std::string>() + "\"}", common::sha256Hex("k"));
  // The caller's code and certificate were fine, so the answer must not be one of the 4xx refusals
  // seen in the other pairing tests.
  EXPECT_EQ(w.code, 500u) << w.body;
}

TEST_F(ApiTest, RevokeAndBindings) {
  // Hides the fixture's member of the same name and makes the temporary folder itself the
  // instances root, so that "srv2/server" below is found as an instance.
  testing::ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", dir.path());
  const std::string fp = enroll("client");
  // The two servers are known in different ways: srv1 only through the registry, srv2 only as a
  // folder on disk. A binding must accept both.
  ctx.registry->adoptInternal("srv1", 9001, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(common::mkdirAll(dir / "srv2/server", 0755).has_value());

  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A prefix of 11 characters is refused and one of 12 is accepted, which marks the minimum
  // exactly. The id ".." must be no server although such a folder exists, and a fingerprint in
  // upper case must find the key stored in lower case. An empty error text means that only the
  // status is checked.
  const Case cases[] = {
      {"", 400, "clientId and serverId are required"},
      {"{\"clientId\":\"" + fp + "\"}", 400, "clientId and serverId are required"},
      {"{\"clientId\":5}", 400, ""},
      {"{\"clientId\":\"" + fp.substr(0, 11) + "\",\"serverId\":\"srv1\"}", 404,
       "no unique approved key matches (fingerprint or ≥12-char prefix)"},
      {"{\"clientId\":\"" + fp.substr(0, 12) + "\",\"serverId\":\"nope\"}", 404, "no such server"},
      {"{\"clientId\":\"" + fp.substr(0, 12) + "\",\"serverId\":\"..\"}", 404, "no such server"},
      {"{\"clientId\":\"" + fp.substr(0, 12) + "\",\"serverId\":\"srv1\"}", 200, ""},
      {"{\"clientId\":\"" + upper + "\",\"serverId\":\"srv2\"}", 200, ""},
  };
  for (const auto& c : cases) {
    auto w = call("POST", "/api/bindings", kLoopback, c.body);
    EXPECT_EQ(w.code, c.status) << c.body << " → " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error) << c.body;
    }
  }
  // Holds just the two bindings answered with 200, both under the full fingerprint, although one
  // was requested by prefix.
  EXPECT_EQ(ctx.bindings->ServersFor(fp), (std::vector<std::string>{"srv1", "srv2"}));

  // Revoking has the same minimum of 12 characters as binding.
  auto shortRef = call("DELETE", "/api/clients/" + fp.substr(0, 11), kLoopback);
  EXPECT_EQ(shortRef.code, 404u);
  EXPECT_EQ(shortRef.body,
            "{\"error\":\"no unique key matches that fingerprint prefix (min 12 "
            "chars)\",\"ok\":false}\n");
  auto revoked = call("DELETE", "/api/clients/" + fp.substr(0, 12), kLoopback);
  EXPECT_EQ(revoked.code, 200u);
  EXPECT_EQ(revoked.body, "{\"ok\":true}\n");
  EXPECT_TRUE(ctx.keys->List().empty());
  // Revoking the key must take its bindings along, or enrolling the same certificate again would
  // bring the old access back.
  EXPECT_TRUE(ctx.bindings->ServersFor(fp).empty());
}

// The routes whose bodies hold only strings: keys match without regard to case, the last of
// repeated keys wins, null counts as absent, only the first JSON value is read, and any other
// type is refused with the decoder's text or with the route's own "required" answer.
TEST_F(ApiTest, StringBodiesAnswerAlikeOnEveryRoute) {
  // The secrets case needs an existing server, as it would otherwise answer "no such server"
  // before the name is examined.
  ctx.registry->adoptInternal("srv1", 9001, std::nullopt, std::nullopt, false);
  // An empty folder is enough for the upstream cases: the route only checks that the archive
  // exists before it judges the body, and both bodies are refused.
  ASSERT_TRUE(common::mkdirAll(tmp / "instances/_archives/demo.git", 0755).has_value());
  struct Case {
    const char* path;
    std::string body;
    unsigned status;
    std::string answer;  // without the final line feed
  };
  // Some rows trace one rule each. "clientId" given first as text and then as null ends up absent,
  // hence "required". A second object after the first is ignored, so its wrong type goes unnoticed
  // and the lookup answers 404. "KeyHex" with a number is reported as ".keyHex", the route's own
  // spelling. With two wrong types, "value" is named because it comes first in the body. A
  // repeated "vaultDir" ending in null gives the answer for no folder, "lockedCount".
  const Case cases[] = {
      {"/api/pair", R"j({"label":"x","pairingCode":5})j", 400,
       R"j({"error":"json: cannot unmarshal number into Go struct field .pairingCode of type string"})j"},
      {"/api/pair", "[]", 400,
       R"j({"error":"json: cannot unmarshal array into Go value of type struct"})j"},
      {"/api/bindings", R"j({"CLIENTID":"abcdefabcdef","ServerId":"srv1"})j", 404,
       R"j({"error":"no unique approved key matches (fingerprint or ≥12-char prefix)"})j"},
      {"/api/bindings", R"j({"clientId":"abcdefabcdef","clientId":null,"serverId":"srv1"})j", 400,
       R"j({"error":"clientId and serverId are required"})j"},
      {"/api/bindings", R"j({"clientId":"abcdefabcdef","serverId":"srv1"} {"clientId":1})j", 404,
       R"j({"error":"no unique approved key matches (fingerprint or ≥12-char prefix)"})j"},
      {"/api/bindings", R"j("text")j", 400,
       R"j({"error":"json: cannot unmarshal string into Go value of type struct"})j"},
      {"/api/bindings", R"j({"clientId":)j", 400, R"j({"error":"unexpected EOF"})j"},
      {"/api/service", R"j({"mode":1})j", 400,
       R"j({"error":"json: cannot unmarshal number into Go struct field .mode of type string"})j"},
      {"/api/service", R"j({"mode":"bogus","Mode":"always"})j", 409,
       R"j({"error":"always-on service is macOS-only for now (Windows service / systemd system unit coming soon)"})j"},
      {"/api/private/unlock", R"j({"KeyHex":1})j", 400,
       R"j({"error":"json: cannot unmarshal number into Go struct field .keyHex of type string"})j"},
      {"/api/private/unlock", R"j({"keyHex":null})j", 400,
       R"j({"error":"keyHex must be a 32-byte hex key (derive it from the salt endpoint)"})j"},
      {"/api/private/lock", R"j({"VaultDir":"/nowhere"})j", 200, R"j({"locked":false})j"},
      {"/api/private/lock", R"j({"vaultDir":"/nowhere","vaultDir":null})j", 200,
       R"j({"lockedCount":0})j"},
      {"/api/private/lock", R"j({"vaultDir":true})j", 400,
       R"j({"error":"json: cannot unmarshal bool into Go struct field .vaultDir of type string"})j"},
      {"/api/servers/srv1/secrets", R"j({"Name":"path","VALUE":"x"})j", 400,
       R"j({"error":"\"path\" is reserved and cannot be set"})j"},
      {"/api/manager/secrets", R"j({"value":1,"name":2})j", 400,
       R"j({"error":"json: cannot unmarshal number into Go struct field .value of type string"})j"},
      {"/api/toolboxes/import", R"j({"Path":"/nowhere/x.kpak"})j", 400,
       R"j({"error":"open /nowhere/x.kpak: no such file or directory"})j"},
      {"/api/toolboxes/import", R"j({"path":7})j", 400,
       R"j({"error":"path (absolute, to a .kpak file) is required"})j"},
      {"/api/archives", R"j({"toolboxId":5})j", 400, R"j({"error":"toolboxId is required"})j"},
      {"/api/archives", "[]", 400, R"j({"error":"toolboxId is required"})j"},
      {"/api/archives", R"j({"TOOLBOXID":"t","Role":"bogus"})j", 400,
       R"j({"error":"role must be origin or mirror (synthetic-origin comes from the upstream verb)"})j"},
      {"/api/archives", R"j({"toolboxId":"t","role":"mirror","FROMCHECKOUT":"/x"})j", 400,
       R"j({"error":"a mirror is not seeded from a checkout — the origin pushes into it"})j"},
      {"/api/archives/demo/upstream", R"j({"URL":"-x"})j", 400,
       R"j({"error":"url must not begin with \"-\""})j"},
      {"/api/archives/demo/upstream", R"j({"url":"https://example.com/x.git","flagBranch":5})j",
       400, R"j({"error":"url is required"})j"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", c.path, kLoopback, c.body, {}, {{"Content-Type", "application/json"}});
    EXPECT_EQ(w.code, c.status) << c.path << " " << c.body;
    // Compares whole bodies byte for byte, because clients may depend on the exact error texts.
    EXPECT_EQ(w.body, c.answer + "\n") << c.path << " " << c.body;
  }
}

// ---- the real listener ----

int bindEphemeral(int* port) {
  // Occupies a port for the tests that need one taken. On success the caller owns the descriptor
  // and must keep it open for as long as the port is to stay busy.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it was.
  addr.sin_port = 0;
  // Listening matters too: on Linux a socket that is only bound may still share its port with
  // another if both set SO_REUSEADDR, a listening one may not.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    // The port is left unset here, so callers check the descriptor first.
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The key pair and the fingerprint come from the same certificate, so a client that pins the
// fingerprint accepts a listener started with this identity.
ManagerIdentity testIdentity() {
  auto cert = kessimbar::testing::makeCert();
  auto pair = common::x509::x509KeyPair(cert.certPem, cert.keyPem);
  EXPECT_TRUE(pair.has_value());
  return ManagerIdentity{*pair, cert.fingerprint};
}

TEST_F(ApiTest, ListenerFallsBackAndServesTLSWithClientCertificates) {
  int taken = 0;
  int fd = bindEphemeral(&taken);
  ASSERT_GE(fd, 0);
  LogCapture logs;
  ManagerIdentity id = testIdentity();
  // The discovery answer reports the context's fingerprint while TLS uses the identity's
  // certificate, so both must agree for the comparison at the end.
  ctx.certFingerprint = id.fingerprint;
  ApiListenOptions lo;
  // The first port is held by the socket above; 0 then asks for any free one, so the fallback
  // cannot fail by chance.
  lo.ports = {static_cast<std::uint16_t>(taken), 0};
  lo.address = "127.0.0.1";
  // The blocking socket is closed only after this returns, or the first port might be free when it
  // is tried.
  auto port = startAPI(ctx, id, lo);
  ::close(fd);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_NE(*port, taken);
  auto lines = logs.lines();
  // One line for the port that failed and one for the port that worked, in that order.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(fmt::format("API port {} unavailable (listen tcp 127.0.0.1:{}: bind: "
                                      "address already in use), trying next...",
                                      taken, taken)),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(fmt::format("HTTPS management API listening on port {}", *port)),
            std::string::npos);

  // Pinned to the identity; a client certificate's fingerprint reaches the gate.
  auto clientCert = kessimbar::testing::makeCert();
  const std::string managerKey = clientCert.fingerprint;
  ASSERT_TRUE(ctx.keys->Enroll(managerKey, "peer", "manager").has_value());
  net::ClientOptions co;
  // The test certificate is not signed by an authority the client knows, so the pin is what
  // identifies the server.
  co.pinnedFingerprint = id.fingerprint;
  co.clientCertPem = clientCert.certPem;
  co.clientKeyPem = clientCert.keyPem;
  co.timeout = std::chrono::seconds(10);
  net::ClientRequest req;
  req.target = "/api/info";
  auto info = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(*port), req, co);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->status, 200u);
  auto parsed = parseDiscoveryInfo(info->body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->fingerprint, id.fingerprint);

  // Stops the listener while the context that its handlers work on still exists.
  ctx.server->stop(std::chrono::milliseconds(0));
}

// A client that connects and then stays silent must not hold a connection for ever. The limit is
// cut to 200 ms to keep the test short.
TEST_F(ApiTest, SlowRequestHeadIsCutOff) {
  ApiListenOptions lo;
  lo.ports = {0};
  lo.address = "127.0.0.1";
  lo.headerTimeout = std::chrono::milliseconds(200);
  ManagerIdentity id = testIdentity();
  auto port = startAPI(ctx, id, lo);
  ASSERT_TRUE(port.has_value());
  // A bare TCP connection that sends nothing, not even the start of a TLS handshake, so the server
  // is left waiting from the first byte.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A safety net far beyond the limit, so a server that never cuts would fail, not hang.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  // Blocks until the server ends the connection or the 60 second safety net runs out.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Saved at once, as close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  // 0 is an orderly close, and an error such as a reset also counts as cut off. EAGAIN or
  // EWOULDBLOCK would mean that our own receive timeout ran out first, so the server never cut.
  EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK)) << n << " " << err;
  ctx.server->stop(std::chrono::milliseconds(0));
}

// Needs no fixture: an empty context will do, because no request is ever served.
TEST(ApiListen, NoPortFreeIsAnError) {
  int a = 0;
  int fd = bindEphemeral(&a);
  ASSERT_GE(fd, 0);
  LogCapture logs;
  ApiContext ctx;
  ApiListenOptions lo;
  // The only candidate is the port held above, so no fallback remains.
  lo.ports = {static_cast<std::uint16_t>(a)};
  auto port = startAPI(ctx, testIdentity(), lo);
  ::close(fd);
  ASSERT_FALSE(port.has_value());
  // The message lists the ports that were tried, here just the one.
  EXPECT_EQ(port.error().message(), fmt::format("could not bind any API port: [{}]", a));
  EXPECT_EQ(logs.lines().size(), 1u);  // the line is written for the last port too
}

}  // namespace
}  // namespace kessimbar::manager
