/*
 * Runs a cfClient against a fake tunnel API and checks both sides of each exchange: the values and
 * error texts the client returns, and the calls, headers and bodies the fake recorded. The client
 * finds the fake through environment settings, so a test that needs another address or certificate
 * file sets its guard before it makes the client. The last test makes no client and covers storing
 * the token and joining error texts.
 */
#include "manager/tunnels/cf_client.hpp"

#include <gtest/gtest.h>

#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/cf_token.hpp"
#include "tests/fixtures/fake-tunnel-api/fake_tunnel_api.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;
using Failure = testing::FakeTunnelAPI::Failure;

class CFClientTest : public ::testing::Test {
 protected:
  cfClient client(std::chrono::milliseconds timeout = kCFClientTimeout) {
    return cfClient::make("tok-123", timeout).value();
  }

  testing::FakeTunnelAPI api;
  // Has to follow api, whose use() supplies the guards. Members are destroyed in reverse order, so
  // the environment is restored while the fake still exists.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = api.use();
};

TEST_F(CFClientTest, SetUpCallsPathsBodiesAndHeaders) {
  api.accounts = {"acct-1", "acct-2"};
  auto c = client();
  // With two accounts on offer, the first one listed is taken.
  EXPECT_EQ(c.accountID().value(), "acct-1");
  EXPECT_EQ(c.zoneID("example.com").value(), "zone-1");
  auto created = c.createOrGetTunnel("acct-1", "kessimbar-s1").value();
  EXPECT_EQ(created.id, "tun-1");
  // This token comes with the answer to the creating POST: the list below has no token request
  // until the second set-up.
  EXPECT_EQ(created.token, "run-token-kessimbar-s1");
  // The second set-up reuses the tunnel by name and fetches its run token.
  auto again = c.createOrGetTunnel("acct-1", "kessimbar-s1").value();
  EXPECT_EQ(again.id, "tun-1");
  EXPECT_EQ(again.token, "run-token-kessimbar-s1");
  ASSERT_TRUE(c.putIngress("acct-1", "tun-1", "app.example.com", 9001));
  ASSERT_TRUE(c.upsertDNS("zone-1", "app.example.com", "tun-1"));  // new record: POST
  ASSERT_TRUE(c.upsertDNS("zone-1", "app.example.com", "tun-1"));  // existing: PUT on its id

  // The order matters twice: it shows that each lookup precedes its write, and the body checks
  // below pick requests by position, so 3 is the tunnel's creation, 6 the ingress, and 8 and 10
  // the two DNS writes. A call added or removed here shifts those indexes.
  EXPECT_EQ(api.calls(), (std::vector<std::string>{
                             "GET /accounts",
                             "GET /zones?name=example.com",
                             "GET /accounts/acct-1/cfd_tunnel?name=kessimbar-s1&is_deleted=false",
                             "POST /accounts/acct-1/cfd_tunnel",
                             "GET /accounts/acct-1/cfd_tunnel?name=kessimbar-s1&is_deleted=false",
                             "GET /accounts/acct-1/cfd_tunnel/tun-1/token",
                             "PUT /accounts/acct-1/cfd_tunnel/tun-1/configurations",
                             "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.com",
                             "POST /zones/zone-1/dns_records",
                             "GET /zones/zone-1/dns_records?type=CNAME&name=app.example.com",
                             "PUT /zones/zone-1/dns_records/rec-1",
                         }));
  const auto reqs = api.requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.authorization, "Bearer tok-123") << r.path;
    EXPECT_EQ(r.contentType, "application/json") << r.path;
  }
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[3].body, R"({"config_src":"cloudflare","name":"kessimbar-s1"})");
  // Bodies are compared as text, so the ascending key order is part of the expectation. Port 9001
  // becomes the local HTTPS service, and the rule without a hostname stands last because it
  // matches whatever the earlier rules did not.
  EXPECT_EQ(reqs[6].body,
            R"({"config":{"ingress":[{"hostname":"app.example.com","originRequest":)"
            R"({"noTLSVerify":true},"service":"https://localhost:9001"},)"
            R"({"service":"http_status:404"}]}})");
  // Creating and updating send the same full record; only the method and path differ. The content
  // is the tunnel id followed by kTunnelDomain.
  const std::string record =
      R"({"content":"tun-1.cfargotunnel.com","name":"app.example.com","proxied":true,"type":"CNAME"})";
  EXPECT_EQ(reqs[8].body, record);
  EXPECT_EQ(reqs[10].body, record);
}

TEST_F(CFClientTest, EnvelopeDecidesNotTheStatus) {
  struct Case {
    Failure failure;
    std::string errors;
    std::string want;  // "" for success
  };
  // The two spaces after 9109 must survive into the message, which shows that the elements are
  // passed on as raw text and not decoded and rewritten. The string element keeps its quotes for
  // the same reason.
  const Case cases[] = {
      {Failure::SuccessFalse, R"([{"code": 9109,  "message":"Invalid"}, "plain"])",
       R"(cloudflare GET /accounts failed (HTTP 200): {"code": 9109,  "message":"Invalid"}; "plain")"},
      {Failure::EmptyErrors, "", "cloudflare GET /accounts failed (HTTP 400): (no error detail)"},
      {Failure::NotJSON, "",
       "cloudflare GET /accounts: bad response (HTTP 502): invalid character '<' looking for "
       "beginning of value"},
      {Failure::ErrorStatusSuccessTrue, "", ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake, whose guards cover the fixture's settings until the end of the
    // iteration. client() must therefore be called after use().
    testing::FakeTunnelAPI fake;
    auto guards = fake.use();
    fake.failOn("GET", "/accounts", c.failure, c.errors);
    auto id = client().accountID();
    if (c.want.empty()) {
      // The id is read from the result although the fake answers with an error status, because
      // success is true.
      EXPECT_EQ(id.value(), "from-error-status");
    } else {
      EXPECT_EQ(id.error().message(), c.want);
    }
  }
}

TEST_F(CFClientTest, EmptyListsAndEmptyTunnelAnswers) {
  api.accounts = {};
  auto c = client();
  EXPECT_EQ(c.accountID().error().message(), "the API token has access to no accounts");
  EXPECT_EQ(c.zoneID("other.org").error().message(),
            "no Cloudflare zone found for \"other.org\" (is the domain on this account?)");
  // The lookup by name finds this tunnel, but its run token is empty, so the id alone is not
  // enough for success.
  api.tunnels["kessimbar-e"] = {"tun-e", ""};
  EXPECT_EQ(c.createOrGetTunnel("a", "kessimbar-e").error().message(),
            "cloudflare returned an empty tunnel id or token");
}

TEST_F(CFClientTest, IdsAreOnePathSegmentAndQueriesAreEscaped) {
  auto c = client();
  (void)c.createOrGetTunnel("acct/../x", "a b&c");
  (void)c.zoneID("ex ample/é");
  // The slashes of the account id become %2F, so its ".." cannot lead to another path. In the
  // query a space turns into a plus sign, and é into its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(api.calls(), (std::vector<std::string>{
                             "GET /accounts/acct%2F..%2Fx/cfd_tunnel?name=a+b%26c&is_deleted=false",
                             "POST /accounts/acct%2F..%2Fx/cfd_tunnel",
                             "GET /zones?name=ex+ample%2F%C3%A9",
                         }));
  // A path segment writes a space as %20, unlike a query, and leaves these three signs as they
  // are.
  EXPECT_EQ(pathEscape("a b:@$"), "a%20b:@$");
}

TEST_F(CFClientTest, TimeOutAndTransportFailures) {
  api.failOn("GET", "/accounts", Failure::Hang);
  // The short limit keeps the hanging request from holding the test for the default 20 seconds.
  auto err = client(300ms).accountID().error();
  EXPECT_TRUE(err.message().starts_with("cloudflare GET /accounts: ")) << err.message();
  EXPECT_EQ(err.message().find("tok-123"), std::string::npos);
  EXPECT_EQ(err.sysErrno(), ETIMEDOUT);

  // A certificate this process does not trust.
  testing::ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent.pem");
  // Only the start of the text is compared, since the rest is the reason for the failed
  // connection.
  EXPECT_TRUE(client().zoneID("example.com").error().message().starts_with(
      "cloudflare GET /zones?name=example.com: "));
}

TEST_F(CFClientTest, APIAddressSetting) {
  // In turn: the wrong scheme, a path after the host, an unrelated scheme, and no host at all.
  for (const char* bad : {"http://127.0.0.1:1", "https://host/path", "ftp://x", "https://"}) {
    testing::ScopedEnv setting("KESSIMBAR_TUNNEL_API_URL", bad);
    EXPECT_EQ(cfClient::make("t").error().message(),
              std::string("invalid KESSIMBAR_TUNNEL_API_URL \"") + bad +
                  "\" (want https://host[:port])");
  }
  // Without the setting, make falls back to the default address; no call follows, so nothing is
  // sent there.
  testing::ScopedEnv unset("KESSIMBAR_TUNNEL_API_URL", std::nullopt);
  EXPECT_TRUE(cfClient::make("t").has_value());
}

TEST(CFTokenStoreTest, StoredTrimmedAndErrorsJoined) {
  testing::IsolatedMachine machine;
  machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
  // With the variable unset, the lookup through cfAPIToken below can only be answered from the
  // store.
  machine.set("CLOUDFLARE_API_TOKEN", std::nullopt);
  ASSERT_TRUE(storeCFAPIToken("  tok \n"));
  EXPECT_EQ(getSecret(kManagerSecretStore, kCFAPITokenName).value(), "tok");
  EXPECT_EQ(cfAPIToken().value(), "tok");
  EXPECT_EQ(errsToString({}), "(no error detail)");
  EXPECT_EQ(errsToString({"1", "{\"a\":2}"}), "1; {\"a\":2}");
}

}  // namespace
}  // namespace kessimbar::manager
