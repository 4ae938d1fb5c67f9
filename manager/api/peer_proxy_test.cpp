/*
 * Drives the peer proxy through the manager's own router against a live HTTPS server on loopback
 * that plays the other manager. The fixture records that server in the peer store as "lbl" with
 * its real fingerprint; calls enter as in-process requests and their answers land in a recorder,
 * while the proxied leg runs over TLS. The server sends back as JSON what reached it, so a test
 * can check both what the proxy passed on and what it returned. Its request count shows which
 * calls never left the manager.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "common/json.hpp"
#include "common/x509.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/api/peer_routes.hpp"
#include "manager/webui/webui.hpp"
#include "net/https_server.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;
using apitest::kLoopback;
using apitest::kRemote;

// A peer that echoes what reached it, answers redirects, and streams a slow body in two
// pieces, the second only once the test has seen the first.
class EchoPeer {
 public:
  EchoPeer() : cert_(kessimbar::testing::makeCert()) {
    net::ServerOptions o;
    o.address = "127.0.0.1";
    o.certPem = cert_.certPem;
    o.keyPem = cert_.keyPem;
    // The handler captures this, so the object must stay where it was built; its mutex already
    // makes it neither copyable nor movable.
    auto server = net::HttpsServer::start(
        o, [this](net::Request& r, net::ResponseWriter& w) { serve(r, w); });
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  int port() const { return server_->port(); }
  const std::string& fingerprint() const { return cert_.fingerprint; }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The flag is set under the mutex before the notify, so a release that comes before the wait is
  // not lost: the wait tests the flag first.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool releasedInTime() {
    std::lock_guard lock(mu_);
    return releasedInTime_;
  }

 private:
  void serve(net::Request& r, net::ResponseWriter& w) {
    {
      // The guard ends with this block because the slow branch locks mu_ again, and a std::mutex
      // locked twice by one thread would deadlock.
      std::lock_guard lock(mu_);
      ++requests_;
    }
    if (r.path() == "/api/redirect") {
      net::http::fields h;
      // A rooted Location by default, an absolute one for "?abs"; the proxy may prefix only the
      // first.
      h.set(net::http::field::location,
            r.rawQuery() == "abs" ? "https://example.com/x" : "/api/elsewhere");
      (void)w.send(302, std::move(h), "");
      return;
    }
    if (r.path() == "/api/slow") {
      (void)w.writeHead(200, net::http::fields{});
      (void)w.write("first;");
      (void)w.flush();
      std::unique_lock lock(mu_);
      // The wait gives up mu_ while it sleeps, so release() can get in, and returns the flag's
      // value: true once released, false after 20 seconds. A proxy that held the body back until
      // its end would leave the flag unset and the result false.
      releasedInTime_ = cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      lock.unlock();
      (void)w.write("second");
      return;
    }
    json::Value v = json::Value::object();
    v["method"] = r.method();
    v["target"] = r.target();
    v["host"] = r.header("Host");
    v["prefix"] = r.header("X-Kessimbar-View-Prefix");
    v["cookie"] = r.header("Cookie");
    v["authorization"] = r.header("Authorization");
    v["xff"] = r.header("X-Forwarded-For");
    // Reads at most 1 MiB (1 << 20 bytes); a failed read becomes a marker text, so it shows up in
    // the comparison instead of passing for an empty body.
    v["body"] = r.readAll(1 << 20).value_or("<unreadable>");
    v["client"] = r.clientFingerprint();
    net::http::fields h;
    h.set("X-Echo", "1");
    (void)w.send(200, std::move(h), json::compact(v));
  }

  kessimbar::testing::TestCert cert_;
  std::unique_ptr<net::HttpsServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool released_ = false;
  bool releasedInTime_ = false;
};

class PeerProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = kessimbar::testing::makeCert();
    // The identity and certFingerprint come from one certificate, so a test can compare what the
    // peer saw in the handshake with ctx.certFingerprint.
    ctx.identity = ManagerIdentity{common::x509::x509KeyPair(cert.certPem, cert.keyPem).value(),
                                   cert.fingerprint};
    ctx.certFingerprint = cert.fingerprint;
    ctx.keys = std::make_shared<AuthorizedKeys>(dir / "authorized-keys.json");
    ctx.peers = std::make_shared<Peers>(dir / "peers.json");
    ctx.webFiles = webuiFiles();
    ASSERT_TRUE(ctx.peers->Add(Peer{"lbl", "127.0.0.1", peer.port(), peer.fingerprint(), 0}));
    installAPIRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  // The defaults make a loopback caller without a key, which the gate admits. Passing kRemote
  // turns the caller into one that needs a key, and fp then names the key it presents.
  net::ResponseRecorder call(std::string method, std::string target,
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             std::string ip = kLoopback, std::string fp = {},
                             std::string body = {}) {
    return apitest::serve(*router, std::move(method), std::move(target), std::move(ip),
                          std::move(body), std::move(fp), headers);
  }

  kessimbar::testing::TempDir dir;
  EchoPeer peer;
  // The proxy handler keeps a pointer to ctx, so ctx is declared before router and is destroyed
  // after it.
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
};

// A missing header gives "<absent>", which keeps it apart from one that is present but empty.
std::string header(const net::ResponseRecorder& w, std::string_view name) {
  auto it = w.headers.find(name);
  return it == w.headers.end() ? "<absent>" : std::string(it->value());
}

TEST_F(PeerProxyTest, ForwardsApiPathsAndServesItsOwnPages) {
  // A label that is also a fingerprint prefix of "lbl"; the upper-case reference is longer.
  const std::string fp12 = peer.fingerprint().substr(0, 12);
  // Twelve characters will equal the label of the next peer and so be ambiguous; the thirteenth
  // makes the reference a prefix of one fingerprint and no one's label. Upper case shows that
  // matching ignores case, while the rewritten Location keeps the reference as typed.
  const std::string FP13 = common::asciiUpper(peer.fingerprint().substr(0, 13));
  const std::string redirected = "/peer/" + FP13 + "/api/elsewhere";
  ASSERT_TRUE(ctx.peers->Add(Peer{fp12.substr(0, 12), "127.0.0.1", 1, std::string(64, 'e'), 0}));
  // The address is that of the running server but the pin is wrong, so the connection is made and
  // then fails on the fingerprint, before any request is sent.
  ASSERT_TRUE(ctx.peers->Add(Peer{"stale", "127.0.0.1", peer.port(), std::string(64, 'f'), 0}));
  int counter = 0;
  // An enrolled key without "grant": it gets past the 401 check and stops at the capability check
  // with 403.
  const std::string observer = apitest::enrollKey(*ctx.keys, "ostrel", counter);

  struct Case {
    std::string method, target;
    unsigned status;
    std::string text;      // a plain-text answer, or a piece of the body
    std::string location;  // "" when not looked at
    std::string ip = kLoopback;
    std::string fp = {};
  };
  const std::vector<Case> cases = {
      {"GET", "/peer/", 404, "not found\n", ""},
      {"GET", "/peer/lbl", 307, "", "/peer/lbl/"},
      {"GET", "/peer/lbl?x=1", 307, "", "/peer/lbl/"},
      {"GET", "/peer/lbl/", 200, "<title>Kessimbar Manager</title>", ""},
      {"GET", "/peer/lbl/kessimbar-ui.css", 200, "--bg", ""},
      {"GET", "/peer/lbl/api/redirect", 302, "", "/peer/lbl/api/elsewhere"},
      {"GET", "/peer/lbl/api/redirect?abs", 302, "", "https://example.com/x"},
      {"GET", "/peer/" + FP13 + "/api/redirect", 302, "", redirected},
      {"GET", "/peer/nobody/api/info", 404,
       "no such peer (label or \u226512-char fingerprint prefix)\n", ""},
      {"GET", "/peer/" + fp12 + "/api/info", 404, "no such peer",
       ""},  // label of one, prefix of another
      {"GET", "/peer/stale/api/info", 502,
       "peer unreachable: tls: peer certificate does not match the pinned fingerprint\n", ""},
      {"GET", "/peer/lbl/api/info", 401,
       "unauthorized: local access or an approved identity key required\n", "", kRemote},
      {"GET", "/peer/lbl/api/info", 403,
       "forbidden: your key does not hold the \"grant\" capability\n", "", kRemote, observer},
  };
  const int before = peer.requests();
  int forwarded = 0;
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, {}, c.ip, c.fp);
    EXPECT_EQ(w.code, c.status) << c.target << ": " << w.body;
    // An expected text that ends in a newline must be the whole body; any other need only occur in
    // it. An empty text therefore matches every body.
    if (c.text.ends_with("\n")) {
      EXPECT_EQ(w.body, c.text) << c.target;
    } else {
      EXPECT_NE(w.body.find(c.text), std::string::npos) << c.target << ": " << w.body;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(header(w, "Location"), c.location) << c.target;
    }
    // In this table the 302 rows are the ones the echo server answers, three in all. The "stale"
    // row does not count, since its TLS check fails first.
    if (c.status == 302) {
      ++forwarded;
      EXPECT_EQ(header(w, "Content-Security-Policy"), "sandbox");
      EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(peer.requests() - before, forwarded) << "only /api/ paths reached the peer";
}

TEST_F(PeerProxyTest, RewritesTheRequestTowardThePeer) {
  // Carries one header of each kind the proxy treats specially: credentials to drop, a forwarding
  // chain to extend, and a Connection header that names a further one.
  auto w = call("POST", "/peer/lbl/api/info?x=1",
                {{"Cookie", "session=1"},
                 {"Authorization", "Bearer t"},
                 {"X-Forwarded-For", "10.1.1.1"},
                 {"Connection", "X-Private"},
                 {"X-Private", "drop me"},
                 {"Content-Type", "application/json"}},
                kLoopback, {}, R"({"a":1})");
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(header(w, "X-Echo"), "1");
  EXPECT_EQ(header(w, "Content-Security-Policy"), "sandbox");
  auto seen = json::parse(w.body).value();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], "/api/info?x=1");
  EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(seen["prefix"], "/peer/lbl");
  EXPECT_EQ(seen["cookie"], "");
  EXPECT_EQ(seen["authorization"], "");
  EXPECT_EQ(seen["xff"], "10.1.1.1, 127.0.0.1");
  EXPECT_EQ(seen["body"], R"({"a":1})");
  EXPECT_EQ(seen["client"], ctx.certFingerprint) << "the peer sees this manager's identity";

  // A page on loopback posting from a foreign origin is refused before anything is forwarded.
  const int before = peer.requests();
  // A loopback caller needs no key, so the foreign Origin alone has to cause the refusal.
  w = call("POST", "/peer/lbl/api/info", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(w.code, 403u);
  EXPECT_EQ(peer.requests(), before);
}

// Hands each piece to a callback as the proxy writes it.
class WatchingWriter : public net::ResponseRecorder {
 public:
  std::function<void(std::string_view)> onWrite;
  common::Status write(std::string_view chunk) override {
    // The callback runs before the piece is recorded and on the writing thread, so it acts while
    // the proxy is still in the middle of the exchange.
    if (onWrite) onWrite(chunk);
    return net::ResponseRecorder::write(chunk);
  }
};

TEST_F(PeerProxyTest, StreamsASlowBodyAsItComes) {
  net::RequestHead head;
  head.method = "GET";
  head.target = head.path = "/peer/lbl/api/slow";
  head.peer = net::PeerAddress{kLoopback, 50000};
  net::Request r(std::move(head), std::string());
  WatchingWriter w;
  w.onWrite = [&](std::string_view piece) {
    // The server holds back "second" until this call, which is made from inside the proxy's write
    // of the first piece.
    if (piece.find("first;") != std::string_view::npos) peer.release();
  };
  router->serve(r, w);
  EXPECT_EQ(w.code, 200u);
  EXPECT_EQ(w.body, "first;second");
  // A buffering proxy would still deliver the full body once the 20 seconds ran out, so the body
  // check alone could not tell the two apart.
  EXPECT_TRUE(peer.releasedInTime()) << "the first piece reached the caller before the last";
}

}  // namespace
}  // namespace kessimbar::manager
