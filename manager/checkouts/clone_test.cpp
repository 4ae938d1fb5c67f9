#include "manager/checkouts/clone.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/gotext.hpp"

#include "manager/archives/origin_pin.hpp"
#include "manager/archives/store.hpp"
#include "manager/checkouts/checkout_test_support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::runTestGit;
using checkouttest::makeToolboxRepo;
using testing::writeText;

std::string httpAnswer(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", status,
      body.size(), body);
}


class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = loadOrCreateManagerCert();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    identity = *id;
  }
  CheckoutContext context() { return CheckoutContext{registry, identity, 4321}; }

  testing::IsolatedMachine machine;
  ManagerIdentity identity;
  CheckoutRegistry registry{machine.path() + "/instances/checkouts.json"};
};

TEST(GitRefusedAccessTest, OnlyGitsRefusalLineForTheURLCounts) {
  const std::string url = "https://10.0.0.2:43800/git/demo";
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"git [clone -- " + url + " /w/demo]: exit status 128 (output: Cloning into '/w/demo'...\n"
       "fatal: unable to access '" + url + "/': The requested URL returned error: 403\n)",
       true},
      {"git [...]: exit status 128 (output: fatal: unable to access '" + url +
           "/': The requested URL returned error: 401\n)",
       true},
      // The directory's name holds "403", git failed for another reason.
      {"git [clone -- " + url + " /w/403]: exit status 128 (output: Cloning into '/w/403'...\n"
       "fatal: unable to access '" + url + "/': Failed to connect to 10.0.0.2 port 43800\n)",
       false},
      {"fatal: unable to access '" + url + "/': The requested URL returned error: 404\n", false},
      // Another URL's refusal is not this clone's.
      {"fatal: unable to access 'https://elsewhere/git/demo/': The requested URL returned error: "
       "403\n",
       false},
      {"error 403 401", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gitRefusedAccess(c.text, url), c.refused) << c.text;
}

TEST_F(CloneTest, LocalArchiveClonesWithThisManagersPinnedOrigin) {
  auto archive = createArchive("demo");
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  const std::string src = makeToolboxRepo(machine.path() + "/src", "demo");
  runTestGit(src, {"push", "--quiet", *archive, "HEAD:refs/heads/main"});

  auto ctx = context();
  const std::string dir = machine.path() + "/work/demo";
  auto made = checkoutFromLocal(ctx, "demo", dir);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string url = "https://127.0.0.1:4321/git/demo";
  EXPECT_EQ(made->origin, url);
  EXPECT_EQ(registry.Get(dir)->toolboxId, "demo");
  EXPECT_EQ(common::trimSpace(runTestGit(dir, {"remote", "get-url", "origin"})), url);
  EXPECT_EQ(common::trimSpace(runTestGit(dir, {"config", "http." + url + ".sslVerify"})), "false");
  EXPECT_EQ(common::trimSpace(runTestGit(dir, {"config", "http." + url + ".pinnedPubkey"})),
            *pinnedPubkeyFor(identity.cert.chain.front()));

  auto missing = checkoutFromLocal(ctx, "nothere", machine.path() + "/work/x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "no hosted archive for nothere on this manager");
  auto invalid = checkoutFromLocal(ctx, "../up", machine.path() + "/work/y");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid toolbox id \"../up\"");
  EXPECT_FALSE(common::lexists(machine.path() + "/work/x"));
}

// A peer that answers /api/info and refuses the git endpoint and the rights route.
class RefusingPeer {
 public:
  explicit RefusingPeer(int gitStatus)
      : cert(testing::makeTestCert("peer")),
        server(testing::TestUpstream::http([gitStatus](const testing::RecordedRequest& r) {
                 if (r.target == "/api/info") {
                   return httpAnswer(200, R"({"hostname":"b","version":"1"})");
                 }
                 if (r.target.starts_with("/git/")) return httpAnswer(gitStatus, "no\n");
                 return httpAnswer(403, "forbidden: not yours\n");
               }),
               cert) {}
  Peer peer() const { return Peer{"b", "127.0.0.1", server.port(), cert.fingerprint, 1}; }
  bool askedForRights() {
    for (const auto& r : server.requests()) {
      if (r.method == "POST" && r.target.ends_with("/rights")) return true;
    }
    return false;
  }
  bool gitAsked() {
    for (const auto& r : server.requests()) {
      if (r.target.starts_with("/git/")) return true;
    }
    return false;
  }

  testing::TestCert cert;
  testing::TestUpstream server;
};

TEST_F(CloneTest, PeerWithAnotherCertificateIsRefusedBeforeGitRuns) {
  RefusingPeer b(403);
  Peer stale = b.peer();
  stale.fingerprint = std::string(64, 'a');
  auto ctx = context();
  const std::string dir = machine.path() + "/work/demo";
  auto made = checkoutFromPeer(ctx, stale, "demo", dir);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(),
            fmt::format("the manager at 127.0.0.1:{} no longer matches the pinned fingerprint "
                        "\u2014 refusing",
                        b.server.port()));
  EXPECT_FALSE(b.gitAsked());
  EXPECT_FALSE(common::lexists(dir));

  auto invalid = checkoutFromPeer(ctx, b.peer(), "Demo", dir);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "invalid toolbox id \"Demo\"");
}

TEST_F(CloneTest, RefusedCloneAsksForARightOnceAndReportsBothErrors) {
  RefusingPeer b(403);
  auto ctx = context();
  auto made = checkoutFromPeer(ctx, b.peer(), "demo", machine.path() + "/work/demo");
  ASSERT_FALSE(made.has_value());
  const std::string& text = made.error().message();
  EXPECT_TRUE(text.starts_with("peer refused (git [clone -c http.sslCert=")) << text;
  EXPECT_NE(text.find("The requested URL returned error: 403"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(") and self-granting read failed: HTTP 403: forbidden: not yours"))
      << text;
  ASSERT_TRUE(b.askedForRights());
  for (const auto& r : b.server.requests()) {
    if (r.target != "/api/archives/demo/rights") continue;
    EXPECT_EQ(r.body, fmt::format(R"({{"fingerprint":"{}","mode":"read","allow":true}})",
                                  identity.fingerprint));
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  EXPECT_TRUE(registry.List().empty());
}

TEST_F(CloneTest, AFailureThatOnlyNames403InItsPathDoesNotSelfGrant) {
  RefusingPeer b(404);
  auto ctx = context();
  const std::string dir = machine.path() + "/work/403";
  auto made = checkoutFromPeer(ctx, b.peer(), "demo", dir);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message().starts_with("git [clone ")) << made.error().message();
  EXPECT_TRUE(b.gitAsked());
  EXPECT_FALSE(b.askedForRights());
}

}  // namespace
}  // namespace kessimbar::manager
