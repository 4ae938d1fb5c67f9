/*
 * Runs two managers in one process, each with its own stores, identity and HTTPS listener, and
 * lets the first probe, pair with, check and forget the second. Calls to the first go straight
 * into its router as loopback requests, while what it sends to the second crosses real TLS. The
 * tests compare answers as exact text and look into the stores on both sides, so a refusal is
 * shown to have left nothing behind. A pairing code that can still be consumed afterwards proves
 * that it was never redeemed.
 */
#include "manager/api/peer_routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/words/nickname.hpp"
#include "common/x509.hpp"
#include "manager/api/api_test_support.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tls_helpers.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;
using apitest::errorOf;
using apitest::kLoopback;

// Returns a copy, which stays valid after the listed keys are gone, or nullopt when no key has
// that fingerprint.
std::optional<AuthorizedKey> keyOf(AuthorizedKeys& keys, const std::string& fp) {
  for (auto& k : keys.List()) {
    if (k.fingerprint == fp) return k;
  }
  return std::nullopt;
}

// Makes a new certificate on each call. The two managers need different ones, or probing the
// second would be refused as probing oneself.
ManagerIdentity makeIdentity() {
  auto cert = kessimbar::testing::makeCert();
  auto pair = common::x509::x509KeyPair(cert.certPem, cert.keyPem);
  EXPECT_TRUE(pair.has_value());
  return ManagerIdentity{*pair, cert.fingerprint};
}

// One manager's API context with its stores in a folder of its own, listening on loopback.
struct Manager {
  explicit Manager(const std::string& dir, const std::string& name) {
    ctx.keys = std::make_shared<AuthorizedKeys>(dir + "/authorized-keys.json");
    ctx.bindings = std::make_shared<ServerBindings>(dir + "/server-bindings.json");
    ctx.pairing = std::make_shared<PairingCodes>();
    ctx.peers = std::make_shared<Peers>(dir + "/peers.json");
    ctx.identity = makeIdentity();
    // Must be the fingerprint of the identity the listener presents, because the self check
    // compares a probe's result with this field.
    ctx.certFingerprint = ctx.identity.fingerprint;
    // The name is captured by value, since the function is called long after the constructor's
    // argument is gone.
    ctx.discoverySources.managerName = [name] { return name; };
    ctx.discoverySources.localAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    // A fixed name keeps the label that the grantor records independent of the machine the tests
    // run on.
    ctx.peerReach.hostname = [] { return std::string("host-a"); };
    installAPIRoutes(ctx);
    router = buildAPIRouter(ctx);
    ApiListenOptions lo;
    // Port 0 lets the system choose a free port, so two managers and parallel test runs do not
    // collide; startAPI returns the one it bound.
    lo.ports = {0};
    lo.address = "127.0.0.1";
    auto bound = startAPI(ctx, ctx.identity, lo);
    EXPECT_TRUE(bound.has_value());
    port = bound.value_or(0);
  }
  ~Manager() {
    // The destructor's body runs before the members are destroyed, so the listener stops while the
    // stores it serves from still exist.
    if (ctx.server) ctx.server->stop(std::chrono::milliseconds(0));
  }

  net::ResponseRecorder call(std::string method, std::string target, std::string body = {}) {
    return apitest::serve(*router, std::move(method), std::move(target), kLoopback,
                          std::move(body));
  }

  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  int port = 0;
};

json::Value bodyOf(const net::ResponseRecorder& w) {
  auto v = json::parse(w.body);
  EXPECT_TRUE(v.has_value()) << w.body;
  return v.value_or(json::Value());
}

class PeerRoutesTest : public ::testing::Test {
 protected:
  // Declared ahead of both managers, whose initialisers use its path, and so removed only after
  // they are destroyed.
  kessimbar::testing::TempDir dir;
  Manager a{dir.path() + "/a", "Desk A"};
  // The blanks around the name are deliberate: the default label must come out trimmed, as "Box
  // B".
  Manager b{dir.path() + "/b", "  Box B "};

  // Requests that give no port are probed on these, so they reach the second manager. This has to
  // wait until its constructor has bound a port.
  void SetUp() override { a.ctx.peerReach.probePorts = {static_cast<std::uint16_t>(b.port)}; }

  // The code is made by b, the manager that grants access, and is redeemed there by a.
  std::string mint() { return b.ctx.pairing->Mint().value().code; }

  // Leaves out the port, so an add relies on the probe ports; an empty label counts as none given.
  std::string addBody(const std::string& code, const std::string& expected,
                      const std::string& label = "") {
    json::Value v = json::Value::object();
    v["host"] = "127.0.0.1";
    v["pairingCode"] = code;
    v["expectedFingerprint"] = expected;
    v["label"] = label;
    return json::compact(v);
  }
};

TEST_F(PeerRoutesTest, ProbeShowsTheOtherManagerAndRefusesSelf) {
  auto w = a.call("POST", "/api/peers/probe", R"({"host":"127.0.0.1"})");
  ASSERT_EQ(w.code, 200u) << w.body;
  const std::string fp = b.ctx.certFingerprint;
  // The request named no port, yet the answer must show the one that was found. The text is
  // compared whole, with its key order and final newline.
  EXPECT_EQ(w.body,
            fmt::format("{{\"fingerprint\":\"{}\",\"host\":\"127.0.0.1\",\"name\":\"Kessimbar "
                        "Manager\",\"nickname\":\"{}\",\"port\":{}}}\n",
                        fp, common::words::Nickname(fp), b.port));

  // Names the first manager's own listener, so the probe succeeds and the refusal comes from the
  // fingerprint comparison.
  w = a.call("POST", "/api/peers/probe",
             fmt::format(R"({{"host":"127.0.0.1","port":{}}})", a.port));
  EXPECT_EQ(w.code, 400u);
  EXPECT_EQ(errorOf(w),
            "that address answers with THIS manager's identity \u2014 cannot peer with self");

  const int closed = kessimbar::testing::freeTcpPort();
  // The first candidate is closed, so the probe has to go on to the second. The explicit port 0 in
  // the request stands for no port given.
  a.ctx.peerReach.probePorts = {static_cast<std::uint16_t>(closed),
                                static_cast<std::uint16_t>(b.port)};
  w = a.call("POST", "/api/peers/probe", R"({"host":"127.0.0.1","port":0})");
  EXPECT_EQ(bodyOf(w)["port"], b.port);

  // An empty body, a missing host, a host of the wrong type and text that is not JSON all end in
  // the same refusal.
  for (const char* body : {"", "{}", R"({"host":1})", "nope"}) {
    w = a.call("POST", "/api/peers/probe", body);
    EXPECT_EQ(w.code, 400u) << body;
    EXPECT_EQ(errorOf(w), "host is required");
  }
  // Probing must never record a peer.
  EXPECT_TRUE(a.ctx.peers->List().empty());
}

TEST_F(PeerRoutesTest, AddRedeemsTheCodeThereThenRecordsThePeer) {
  const std::string fp = b.ctx.certFingerprint;
  // The fingerprint is sent in capitals to show that the comparison ignores case.
  auto w = a.call("POST", "/api/peers", addBody(mint(), common::asciiUpper(fp)));
  ASSERT_EQ(w.code, 200u) << w.body;
  auto list = a.ctx.peers->List();
  ASSERT_EQ(list.size(), 1u);
  // Refers to the list copied before the second add, so the later addedAt comparison is against
  // the original value.
  const Peer& peer = list[0];
  EXPECT_EQ(peer.label, "Box B") << "the peer's own name, trimmed";
  EXPECT_EQ(peer.host, "127.0.0.1");
  EXPECT_EQ(peer.port, b.port);
  EXPECT_EQ(peer.fingerprint, fp);
  EXPECT_EQ(w.body,
            fmt::format("{{\"enrolledFor\":\"manager\",\"nickname\":\"{}\",\"note\":\"directional: "
                        "this manager now holds a grant THERE; nothing was granted here\","
                        "\"ok\":true,\"peer\":{}}}\n",
                        common::words::Nickname(fp), json::compact(peerJSON(peer))));

  // The grantor enrolled this manager's identity as a manager key under this host's name.
  auto enrolled = keyOf(*b.ctx.keys, a.ctx.certFingerprint);
  ASSERT_TRUE(enrolled.has_value());
  EXPECT_EQ(enrolled->kind, "manager");
  EXPECT_EQ(enrolled->label, "host-a");

  w = a.call("GET", "/api/peers");
  EXPECT_EQ(w.body, "{\"peers\":[" + json::compact(namedPeerJSON(peer)) + "]}\n");
  EXPECT_TRUE(w.body.find("\"addedAt\":" + std::to_string(peer.addedAt) + ",\"nickname\":") !=
              std::string::npos);

  // The label contains a blank, so it travels as %20 and must be decoded before the peer is looked
  // up.
  w = a.call("POST", "/api/peers/Box%20B/check");
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body, "{\"instances\":0,\"ok\":true,\"status\":200}\n");

  // A label given with the add wins over the peer's name.
  w = a.call("POST", "/api/peers", addBody(mint(), fp, "  office "));
  ASSERT_EQ(w.code, 200u) << w.body;
  // Adding the same fingerprint again updates the one record: the label changes from "Box B" to
  // "office" and addedAt stays.
  EXPECT_EQ(a.ctx.peers->List()[0].label, "office");
  EXPECT_EQ(a.ctx.peers->List()[0].addedAt, peer.addedAt);

  // Twelve characters are the shortest fingerprint prefix that is accepted as a reference.
  w = a.call("DELETE", "/api/peers/" + fp.substr(0, 12));
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(bodyOf(w)["note"],
            "local record forgotten \u2014 the grant still exists on the grantor; revoke this "
            "manager's key THERE to remove authority");
  EXPECT_TRUE(a.ctx.peers->List().empty());
  EXPECT_EQ(a.call("GET", "/api/peers").body, "{\"peers\":[]}\n");
}

TEST_F(PeerRoutesTest, AddRefusesBeforeRecordingAnything) {
  const std::string fp = b.ctx.certFingerprint;
  // A valid code, used only in the row with the wrong fingerprint, so that nothing but the
  // comparison can stop it from being redeemed.
  const std::string code = mint();
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"host":"127.0.0.1"})", 400, "host and pairingCode are required"},
      {R"({"pairingCode":"x"})", 400, "host and pairingCode are required"},
      {R"({"host":"127.0.0.1","pairingCode":"x","expectedFingerprint":"abc"})", 400,
       "expectedFingerprint (64-hex, human-confirmed) is required \u2014 probe first"},
      // The certificate there is not the one the human confirmed: no pairing request.
      {addBody(code, std::string(64, 'e')), 409,
       "the manager at that address no longer matches the confirmed fingerprint \u2014 re-probe "
       "and re-confirm"},
      {addBody("WRONG-CODE-0000", fp), 502,
       "grantor refused the code: HTTP 401: {\"error\":\"invalid or expired pairing code\"}"},
  };
  for (const auto& c : cases) {
    auto w = a.call("POST", "/api/peers", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.body;
  }
  EXPECT_TRUE(a.ctx.peers->List().empty());
  // Not even an empty store file may appear after refused adds.
  EXPECT_FALSE(common::exists(a.ctx.peers->path()));
  EXPECT_FALSE(keyOf(*b.ctx.keys, a.ctx.certFingerprint).has_value());
  // Consume succeeds only if the code is still open on the grantor, so this would fail had the add
  // redeemed it.
  EXPECT_TRUE(b.ctx.pairing->Consume(code)) << "the refused add never sent the code";
}

TEST_F(PeerRoutesTest, PortsThatAreNotTcpPortsAreRefusedBeforeAnyConnection) {
  // b.port + 65536 and + 2^32 would reach b once cut to 16 or 32 bits; the others are no
  // integer at all (common/port_test.cpp has the parser's cases).
  const std::string code = mint();
  // The LL suffix makes the sum 64 bits wide. With port 41250 the text is "106786", whose low 16
  // bits are 41250 again.
  const std::string wraps = std::to_string(b.port + 65536LL);
  const std::string huge = std::to_string(4294967296LL + b.port);
  // The refusal prints the parsed value, not the text as typed: 1e3 is read as a floating-point
  // number and shows as 1000.0, twenty nines exceed 64 bits and round to 1e20, and a string keeps
  // its quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // the port as sent, as the refusal shows it
      {wraps, wraps},
      {huge, huge},
      {"1e3", "1000.0"},
      {"99999999999999999999", "100000000000000000000.0"},
      {R"("41250")", R"("41250")"},
  };
  for (const auto& [port, shown] : cases) {
    const std::string text = "port " + shown + " is not a TCP port (1-65535)";
    auto w = a.call("POST", "/api/peers/probe",
                    fmt::format(R"({{"host":"127.0.0.1","port":{}}})", port));
    EXPECT_EQ(w.code, 400u) << port << " " << w.body;
    EXPECT_EQ(errorOf(w), text);
    // The port goes in as written: the writer would print 1e3 as 1000.
    std::string add = addBody(code, b.ctx.certFingerprint);
    // Puts the port in front of the closing brace, so the object ends in ,"port":1e3} for example.
    add.insert(add.rfind('}'), R"(,"port":)" + port);
    w = a.call("POST", "/api/peers", add);
    EXPECT_EQ(w.code, 400u) << port << " " << w.body;
    EXPECT_EQ(errorOf(w), text);
  }
  EXPECT_TRUE(a.ctx.peers->List().empty());
  // One code served all the adds in the loop, so a single redemption among them would show here.
  EXPECT_TRUE(b.ctx.pairing->Consume(code)) << "no pairing request went out";
}

TEST_F(PeerRoutesTest, RoutingTextsAndDiscovery) {
  const std::string fp = b.ctx.certFingerprint;
  // Goes straight into the store, without pairing; the route under test only has to find the
  // record.
  ASSERT_TRUE(a.ctx.peers->Add(Peer{"check", "127.0.0.1", b.port, fp, 0}));
  // Here the path's last part is both the label and the action's name. It must be taken as the
  // label, with the request still treated as a check.
  auto w = a.call("POST", "/api/peers/check");
  EXPECT_EQ(w.code, 200u) << "the peer labelled \"check\": " << w.body;

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/peers/nobody/check"}, {"DELETE", "/api/peers/nobody"}}) {
    w = a.call(method, path);
    EXPECT_EQ(w.code, 404u) << path;
    EXPECT_EQ(errorOf(w), "no unique peer matches (label or \u226512-char fingerprint prefix)");
  }
  // Near misses of real routes: a trailing slash, a method that is not served, and the check
  // action asked for with GET.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/peers/"}, {"PUT", "/api/peers"}, {"GET", "/api/peers/check"}}) {
    w = a.call(method, path);
    EXPECT_EQ(w.code, 404u) << method << " " << path;
    EXPECT_EQ(errorOf(w), "Not found");
  }

  DiscoveryInfo peered;
  peered.fingerprint = fp;
  peered.nickname = "n1";
  peered.hostname = "Box B";
  peered.httpPort = 43800;
  peered.version = "1.0";
  peered.addresses = std::vector<std::string>{"10.77.0.2"};
  DiscoveryInfo other = peered;
  other.fingerprint = std::string(64, '9');
  // Without an address list the host in the answer must be empty, not missing. The changed
  // fingerprint matches no stored peer, so this entry is also the one that is not peered.
  other.addresses.reset();
  std::string askedFor;
  // Replaces the network search, so the result is fixed and the arguments can be checked: the wait
  // of 2000 ms and this manager's own fingerprint.
  a.ctx.peerReach.discover =
      [&](std::chrono::milliseconds wait,
          std::string_view own) -> common::Result<std::vector<DiscoveryInfo>> {
    askedFor = fmt::format("{} {}", wait.count(), own);
    return std::vector<DiscoveryInfo>{peered, other};
  };
  w = a.call("GET", "/api/peers/discover");
  EXPECT_EQ(askedFor, "2000 " + a.ctx.certFingerprint);
  EXPECT_EQ(
      w.body,
      "{\"managers\":[{\"fingerprint\":\"" + fp +
          "\",\"host\":\"10.77.0.2\",\"hostname\":\"Box B\",\"nickname\":\"n1\",\"os\":"
          "\"linux\",\"peered\":true,\"port\":43800,\"version\":\"1.0\"},{\"fingerprint\":\"" +
          other.fingerprint +
          "\",\"host\":\"\",\"hostname\":\"Box B\",\"nickname\":\"n1\",\"os\":\"linux\","
          "\"peered\":false,\"port\":43800,\"version\":\"1.0\"}]}\n");

  // Taken away after the routes were installed, which shows that the store is tested on each
  // request.
  a.ctx.peers.reset();
  w = a.call("GET", "/api/peers");
  EXPECT_EQ(w.code, 503u);
  EXPECT_EQ(errorOf(w), "peer store unavailable");
}

TEST_F(PeerRoutesTest, CheckReportsThePeersRefusalAndRemoveReportsAFailedSave) {
  // A grantor that no longer knows this manager answers the check with its 401.
  const std::string fp = b.ctx.certFingerprint;
  auto w = a.call("POST", "/api/peers", addBody(mint(), fp, "box"));
  ASSERT_EQ(w.code, 200u) << w.body;
  // Overrides the second manager's route after its router was built, so the first still holds a
  // valid pin and only the answer changes.
  b.ctx.routes["GET /api/instances"] = [](ApiCall& c) {
    writeJSONError(c.w, 401, "unauthorized: revoked");
  };
  w = a.call("POST", "/api/peers/box/check");
  EXPECT_EQ(w.code, 200u);
  // The peer's JSON answer is passed on as plain text inside "error", hence the escaped quotes;
  // the newline at its end is trimmed.
  EXPECT_EQ(w.body,
            "{\"error\":\"{\\\"error\\\":\\\"unauthorized: revoked\\\"}\",\"ok\":false,"
            "\"status\":401}\n");

  // A regular file stands where the store's folder would be, so "file/peers.json" can never be
  // written and each save fails.
  ASSERT_TRUE(common::writeFileMode(dir / "file", "x", 0600));
  auto broken = std::make_shared<Peers>(dir / "file/peers.json");
  (void)broken->Add(Peer{"box", "127.0.0.1", b.port, fp, 0});
  a.ctx.peers = broken;
  w = a.call("DELETE", "/api/peers/box");
  EXPECT_EQ(w.code, 500u);
  // The record is gone from memory although the save failed, so the 500 reports the file and not
  // the list. Getting 500 and not 404 also shows that the failed save in Add had still kept the
  // record in memory.
  EXPECT_TRUE(broken->List().empty());
}

}  // namespace
}  // namespace kessimbar::manager
