#include "manager/cli/peer_cli.hpp"

#include <map>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "common/ascii.hpp"
#include "tests/support/tls_helpers.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;
using net::http::verb;

const std::string kFp = "0123456789abcdef" + std::string(48, 'a');

// A daemon stand-in: records each request and answers from a table by path; a path missing
// from the table fails the way peerAPI does (its message, 1).
struct FakeDaemon {
  std::map<std::string, json::Value> answers;
  std::vector<std::string> requests;

  PeerCall call(std::ostream& err) {
    return [this, &err](verb method, const std::string& path,
                        const std::optional<json::Value>& body, json::Value* out) {
      requests.push_back(std::string(net::http::to_string(method)) + " " + path +
                         (body ? " " + json::compact(*body) : ""));
      auto it = answers.find(path);
      if (it == answers.end()) {
        err << "peer: HTTP 404: {\"error\":\"Not found\"}\n";
        return 1;
      }
      if (out != nullptr) *out = it->second;
      return 0;
    };
  }
};

struct Run {
  int status = 0;
  std::string out, err;
};

Run run(FakeDaemon& d, const Args& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  CliIO io{in, out, err};
  Run r;
  r.status = runPeerCommand(d.call(err), args, io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

json::Value probeAnswer() {
  return json::parse(R"({"fingerprint":")" + kFp +
                     R"(","host":"10.0.0.2","name":"Box","nickname":"one-two-three","port":43800})")
      .value();
}

json::Value addAnswer() {
  return json::parse(R"({"enrolledFor":"manager","nickname":"one-two-three","note":"N","ok":true,
    "peer":{"label":"box","host":"10.0.0.2","port":43800,"fingerprint":")" +
                     kFp + R"(","addedAt":1}})")
      .value();
}

TEST(PeerCliTest, SubcommandsUsageAndOutput) {
  FakeDaemon d;
  d.answers["/api/peers"] = json::parse(R"({"peers":[]})").value();
  d.answers["/api/peers/a%2Fb%3Fc/check"] =
      json::parse(R"({"ok":true,"status":200,"instances":3})").value();
  d.answers["/api/peers/revoked/check"] =
      json::parse(R"({"ok":false,"status":401,"error":"{\"error\":\"unauthorized\"}"})").value();
  d.answers["/api/peers/box"] = json::parse(R"({"ok":true,"note":"forgotten"})").value();
  struct Case {
    Args args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{},
       0,
       "No peers. `peer add <host> --code <code>` (code minted on the OTHER manager) to hold a "
       "grant there.\n",
       ""},
      {{"list", "ignored"}, 0, "No peers.", ""},
      {{"check", "a/b?c"}, 0, "ok \u2014 the grant works (3 instances visible there)\n", ""},
      {{"check", "revoked"},
       1,
       "",
       "check failed: HTTP 401 {\"error\":\"unauthorized\"} (revoked on the grantor?)\n"},
      {{"check", "nobody"}, 1, "", "peer: HTTP 404: {\"error\":\"Not found\"}\n"},
      {{"remove", "box"}, 0, "Removed. forgotten\n", ""},
      {{"check"}, 2, "", "usage: kessimbar-manager peer check <label|fingerprint-prefix>\n"},
      {{"remove", "a", "b"},
       2,
       "",
       "usage: kessimbar-manager peer remove <label|fingerprint-prefix>\n"},
      {{"frob"}, 2, "", "usage: kessimbar-manager peer add|list|check|remove\n"},
  };
  for (const auto& c : cases) {
    auto r = run(d, c.args);
    const std::string what = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(r.out.starts_with(c.out)) << what << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << what;
  }
  d.answers["/api/peers"] = json::parse(R"({"peers":[{"label":"box","host":"10.0.0.2","port":43800,
    "fingerprint":")" + kFp + R"(","addedAt":1,"nickname":"one-two-three"}]})")
                                .value();
  EXPECT_EQ(run(d, {"list"}).out, "0123456789ab  one-two-three  10.0.0.2:43800  box\n");
}

TEST(PeerCliTest, AddProbesConfirmsAndPairs) {
  FakeDaemon d;
  d.answers["/api/peers/probe"] = probeAnswer();
  d.answers["/api/peers"] = addAnswer();

  // Flags after the host; the port of host:port is the only one probed.
  auto r = run(d, {"add", "10.0.0.2:43800", "--code", "AB-CD", "--label", "box"}, " Yes \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Manager at 10.0.0.2:43800\n  nickname:    one-two-three\n  fingerprint: " + kFp +
          "\n  name:        Box\nConfirm the nickname/fingerprint on the other manager's "
          "screen. Peer with it? [y/N] Peered: this manager now holds a grant on "
          "one-two-three (10.0.0.2:43800).\nN\nVerify with: kessimbar-manager peer check box\n");
  EXPECT_EQ(
      d.requests,
      (std::vector<std::string>{
          R"(POST /api/peers/probe {"host":"10.0.0.2","port":43800})",
          R"(POST /api/peers {"host":"10.0.0.2","port":43800,"pairingCode":"AB-CD","expectedFingerprint":")" +
              kFp + R"(","label":"box"})"}));

  // "N" and end of input both abort before the add.
  for (const char* answer : {"N\n", ""}) {
    d.requests.clear();
    r = run(d, {"add", "--code", "X", "[fe80::1]:41250"}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("[y/N] Aborted \u2014 nothing enrolled.\n")) << r.out;
    EXPECT_EQ(d.requests,
              std::vector<std::string>{R"(POST /api/peers/probe {"host":"fe80::1","port":41250})"});
  }

  // A pre-confirmed fingerprint: compared without case, no prompt.
  d.requests.clear();
  r = run(d, {"add", "box.local", "--code", "X", "--fingerprint", common::asciiUpper(kFp)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);
  EXPECT_EQ(d.requests.size(), 2u);
  r = run(d, {"add", "box.local", "--code", "X", "--fingerprint", std::string(64, 'f')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "peer: the presented fingerprint does NOT match --fingerprint \u2014 refusing\n");

  const std::string usage =
      "usage: kessimbar-manager peer add <host[:port]> --code XXXX-XXXX-XXXX [--label name] "
      "[--fingerprint hex]\n";
  for (const Args& args :
       std::vector<Args>{{"add"}, {"add", "h"}, {"add", "h", "k", "--code", "X"}}) {
    r = run(d, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage);
  }
  r = run(d, {"add", "h", "--nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nope\n")) << r.err;
}

TEST(PeerCliTest, HostPortSplit) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"10.0.0.2", "10.0.0.2", ""}, {"10.0.0.2:43800", "10.0.0.2", "43800"},
      {"box:http", "box", "http"},  {"[::1]:41250", "::1", "41250"},
      {"fe80::1", "fe80::1", ""},   {"[::1]", "[::1]", ""},
      {"box:", "box", ""},          {"box:1e3", "box", "1e3"},
  };
  for (const auto& [arg, host, port] : cases) {
    EXPECT_EQ(splitPeerAddress(arg), std::make_pair(host, port)) << arg;
  }
}

TEST(PeerCliTest, AddRefusesAPortThatIsNotATcpPort) {
  // 112037 and 2^32 + 443 would reach 46501 and 443 once cut to 16 bits; the others are no
  // number, and once read as "no port" probed the default ports instead.
  FakeDaemon d;
  d.answers["/api/peers/probe"] = probeAnswer();
  for (const std::string port :
       {"112037", "4294967739", "-5", "65536", "1e3", "http", "0x50", "99999999999999999999"}) {
    auto r = run(d, {"add", "box:" + port, "--code", "X", "--fingerprint", kFp});
    EXPECT_EQ(r.status, 2) << port;
    EXPECT_EQ(r.err, "peer: port " + port + " is not a TCP port (1-65535)\n");
  }
  EXPECT_TRUE(d.requests.empty());

  // No port, or port 0, asks the daemon to try the API ports.
  for (const std::string arg : {"box:", "box:0"}) {
    d.requests.clear();
    run(d, {"add", arg, "--code", "X", "--fingerprint", kFp});
    ASSERT_FALSE(d.requests.empty()) << arg;
    EXPECT_EQ(d.requests[0], R"(POST /api/peers/probe {"host":"box","port":0})") << arg;
  }
}

TEST(PeerCliTest, NoDaemonIsReported) {
  std::istringstream in;
  std::ostringstream out, err;
  CliIO io{in, out, err};
  DaemonClientOptions o;
  o.ports = {static_cast<std::uint16_t>(kessimbar::testing::freeTcpPort())};
  EXPECT_EQ(runPeerCLIWith({"list"}, io, o), 1);
  EXPECT_TRUE(err.str().starts_with("peer: no running manager")) << err.str();
}

}  // namespace
}  // namespace kessimbar::manager::cli
