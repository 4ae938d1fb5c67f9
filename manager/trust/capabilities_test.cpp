#include "manager/trust/capabilities.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(CapabilitiesTest, RequiredCapabilityRulesInOrder) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // nullptr: nothing required
  } cases[] = {
      // The peer proxy (exactly /peer or below it).
      {"GET", "/peer", "grant"},
      {"GET", "/peer/abc/api/info", "grant"},
      {"GET", "/peerx", nullptr},
      // Pairing codes and server bindings: grant, except changing one binding.
      {"POST", "/api/pair/new", "grant"},
      {"GET", "/api/bindings", "grant"},
      {"POST", "/api/bindings/x", "manage"},
      // Client keys and peers.
      {"GET", "/api/clients", "grant"},
      {"DELETE", "/api/clients/abc", "grant"},
      {"GET", "/api/clientsx", nullptr},
      {"GET", "/api/peers", "grant"},
      {"GET", "/api/peers/discover", "grant"},
      // Routes open to every caller whatever the method; locking a vault is not one of them.
      {"POST", "/api/pair", nullptr},
      {"POST", "/api/shutdown", nullptr},
      {"GET", "/api/private/salt", nullptr},
      {"POST", "/api/private/launch", nullptr},
      {"POST", "/api/private/unlock", nullptr},
      {"POST", "/api/private/lock", "manage"},
      // Archive rights, then archives (the prefix needs no slash after it).
      {"GET", "/api/archives/demo/rights", "grant"},
      {"PUT", "/api/archivesX/rights", "grant"},
      {"GET", "/api/archives/demo", "archive"},
      {"GET", "/api/archivesX", "archive"},
      {"POST", "/api/archives", "archive"},
      // Checkouts.
      {"GET", "/api/checkouts", "archive"},
      {"DELETE", "/api/checkoutsy/1", "archive"},
      // Toolbox points: reading observes, changing manages.
      {"GET", "/api/points", "observe"},
      {"POST", "/api/points", "manage"},
      // Manager and per-server secrets (one path segment after "secrets/" at most).
      {"GET", "/api/manager/secrets", "secrets"},
      {"PUT", "/api/manager/secrets/TOKEN", "secrets"},
      {"GET", "/api/servers/abc/secrets", "secrets"},
      {"DELETE", "/api/servers/abc/secrets/DB_URL", "secrets"},
      {"PUT", "/api/servers/abc/secrets/", "secrets"},
      {"GET", "/api/servers//secrets", nullptr},
      {"POST", "/api/servers//secrets", "manage"},
      {"GET", "/api/servers/abc/secrets/a/b", nullptr},
      {"DELETE", "/api/servers/abc/secrets/a/b", "manage"},
      // A server's export.
      {"GET", "/api/servers/abc/export", "archive"},
      {"POST", "/api/servers/abc/export", "manage"},
      // Any other method than an exact "GET" changes something.
      {"HEAD", "/api/info", "manage"},
      {"get", "/api/info", "manage"},
      {"POST", "/api/servers/launch", "manage"},
      {"OPTIONS", "/", "manage"},
      // Reads that show a server's state (exact paths only).
      {"GET", "/api/profile", "observe"},
      {"GET", "/api/service", "observe"},
      {"GET", "/api/instances", "observe"},
      {"GET", "/api/my-servers", "observe"},
      {"GET", "/api/servers/lifecycle", "observe"},
      {"GET", "/api/profile/x", nullptr},
      // Every other read is open.
      {"GET", "/api/info", nullptr},
      {"GET", "/api/servers", nullptr},
      {"GET", "/api/toolboxes", nullptr},
      {"GET", "/", nullptr},
      {"GET", "/git/demo.git/info/refs", nullptr},
  };
  for (const auto& c : cases) {
    auto got = requiredCapability(c.method, c.path);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.method << " " << c.path << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.method << " " << c.path;
    }
  }
  RequestInfo r{.method = "GET", .path = "/api/points"};
  EXPECT_EQ(requiredCapability(r), "observe");
}

TEST(CapabilitiesTest, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.0.0.2:1", true},
      {"127.255.255.254:9", true},
      {"[::1]:443", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"192.168.1.20:5000", false},
      {"10.0.0.1:1", false},
      {"[::2]:443", false},
      {"[fe80::1%eth0]:443", false},
      {"localhost:80", false},
      {"", false},
      {"128.0.0.1:1", false},
      {"[::1]", false},
      {"127.000.0.1:1", false},
      {"[::ffff:10.0.0.1]:1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackAddress(c.addr), c.loopback) << c.addr;
  }
}

TEST(CapabilitiesTest, PresentedFingerprint) {
  const std::string der = "\x30\x82\x01\x0a fake certificate bytes";
  RequestInfo r{
      .method = "GET", .path = "/", .remoteAddr = "10.0.0.1:1", .tls = true, .peerCertDER = der};
  EXPECT_EQ(presentedFingerprint(r), common::sha256Hex(der));
  EXPECT_EQ(presentedFingerprint(r).size(), 64u);
  r.tls = false;
  EXPECT_EQ(presentedFingerprint(r), "");
  r.tls = true;
  r.peerCertDER.clear();
  EXPECT_EQ(presentedFingerprint(r), "");
  r.peerFingerprint = std::string(64, 'e');
  EXPECT_EQ(presentedFingerprint(r), std::string(64, 'e'));
}

class CallerTest : public ::testing::Test {
 protected:
  CallerTest()
      : keys_(dir_ / "authorized-keys.json", [this] { return now_; }),
        bindings_(dir_ / "server-bindings.json") {}

  RequestInfo remote(const std::string& der) const {
    return RequestInfo{.method = "POST",
                       .path = "/api/servers/x/restart",
                       .remoteAddr = "192.168.1.20:40000",
                       .tls = !der.empty(),
                       .peerCertDER = der};
  }

  testing::TempDir dir_;
  std::int64_t now_ = 77;
  AuthorizedKeys keys_;
  ServerBindings bindings_;
};

TEST_F(CallerTest, ApiAuthorized) {
  const std::string der = "enrolled-cert";
  const std::string fp = common::sha256Hex(der);
  ASSERT_TRUE(keys_.Enroll(fp, "phone", ""));

  RequestInfo local{.method = "POST", .path = "/", .remoteAddr = "127.0.0.1:5555"};
  auto who = apiAuthorized(local, nullptr);
  EXPECT_TRUE(who.allowed);
  EXPECT_EQ(who.keyId, "");

  now_ = 500;
  who = apiAuthorized(remote(der), &keys_);
  EXPECT_TRUE(who.allowed);
  EXPECT_EQ(who.keyId, fp);
  EXPECT_EQ(keys_.List()[0].lastSeenAt, 500);

  EXPECT_FALSE(apiAuthorized(remote(der), nullptr).allowed);
  EXPECT_FALSE(apiAuthorized(remote(""), &keys_).allowed);
  EXPECT_FALSE(apiAuthorized(remote("stranger"), &keys_).allowed);
  // A certificate on a connection that is not TLS counts for nothing.
  RequestInfo plain = remote(der);
  plain.tls = false;
  EXPECT_FALSE(apiAuthorized(plain, &keys_).allowed);
}

TEST_F(CallerTest, CallerCanManageNeedsEnrolmentAndBinding) {
  const std::string der = "bound-cert";
  const std::string fp = common::sha256Hex(der);
  ASSERT_TRUE(keys_.Enroll(fp, "", ""));
  ASSERT_TRUE(bindings_.Bind("mine", fp));
  ASSERT_TRUE(bindings_.Bind("mine", common::sha256Hex("unenrolled")));

  RequestInfo local{.method = "GET", .path = "/", .remoteAddr = "[::1]:1"};
  EXPECT_TRUE(callerCanManage(local, nullptr, nullptr, "anything"));

  EXPECT_TRUE(callerCanManage(remote(der), &keys_, &bindings_, "mine"));
  EXPECT_FALSE(callerCanManage(remote(der), &keys_, &bindings_, "other"));
  EXPECT_FALSE(callerCanManage(remote(der), &keys_, nullptr, "mine"));
  // Bound but never enrolled (or revoked): no.
  EXPECT_FALSE(callerCanManage(remote("unenrolled"), &keys_, &bindings_, "mine"));
  EXPECT_FALSE(callerCanManage(remote(""), &keys_, &bindings_, "mine"));
  ASSERT_TRUE(keys_.Revoke(fp));
  EXPECT_FALSE(callerCanManage(remote(der), &keys_, &bindings_, "mine"));
}

TEST(CapabilitiesTest, ParseSecretsPath) {
  struct Case {
    const char* path;
    bool ok;
    const char* id;
    const char* name;
  } cases[] = {
      {"/api/servers/abc/secrets", true, "abc", ""},
      {"/api/servers/abc/secrets/DB_URL", true, "abc", "DB_URL"},
      {"/api/servers/abc/secrets/", true, "abc", ""},
      {"/api/servers//secrets", false, "", ""},
      {"/api/servers/abc/secrets/a/b", false, "", ""},
      {"/api/servers/abc/secretsx", false, "", ""},
      {"/api/servers/abc", false, "", ""},
      {"/api/servers/", false, "", ""},
      {"/api/server/abc/secrets", false, "", ""},
      {"/api/servers/abc/export", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseSecretsPath(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (got) {
      EXPECT_EQ(got->serverId, c.id) << c.path;
      EXPECT_EQ(got->secretName, c.name) << c.path;
    }
  }
}

}  // namespace
}  // namespace kessimbar::manager
