#include "manager/archives/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::IsolatedMachine;
using testing::runTestGit;
using testing::writeText;

class ArchiveStoreTest : public ::testing::Test {
 protected:
  IsolatedMachine machine;
  std::string archives() { return machine.instancesRoot() + "/_archives"; }
};

TEST_F(ArchiveStoreTest, PathChecksTheIdWithTheQuotedText) {
  for (const std::string& ok : std::vector<std::string>{"a", "0-x", std::string(64, 'q')}) {
    auto p = archivePath(ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(*p, archives() + "/" + ok + ".git");
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"(invalid toolbox id "")"},
      {"-a", R"(invalid toolbox id "-a")"},
      {"Demo", R"(invalid toolbox id "Demo")"},
      {"a_b", R"(invalid toolbox id "a_b")"},
      {"a.b", R"(invalid toolbox id "a.b")"},
      {"../x", R"(invalid toolbox id "../x")"},
      {std::string(65, 'q'), "invalid toolbox id \"" + std::string(65, 'q') + "\""},
  };
  for (const auto& [id, text] : bad) {
    auto p = archivePath(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().message(), text);
  }
}

TEST_F(ArchiveStoreTest, CreateMakesABareMainRepositoryOnceOnly) {
  auto p = createArchive("demo");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(common::trimSpace(runTestGit(*p, {"config", "http.receivepack"})), "true");
  EXPECT_EQ(common::trimSpace(runTestGit(*p, {"symbolic-ref", "HEAD"})),
            "refs/heads/main");
  auto again = createArchive("demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "archive for demo already exists");
  EXPECT_FALSE(createArchive("Bad"));
}

TEST_F(ArchiveStoreTest, ListSkipsEverythingButValidArchiveFolders) {
  auto none = listArchives();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::create_directories(archives() + "/Bad.git");
  fs::create_directories(archives() + "/x");
  fs::create_directories(archives() + "/zz.git");
  fs::create_directories(archives() + "/b.git");
  fs::create_directories(machine / "elsewhere.git");
  fs::create_symlink(machine / "elsewhere.git", archives() + "/link.git");
  writeText(archives() + "/x.git", "not a folder");
  auto ids = listArchives();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "zz"}));
}

TEST_F(ArchiveStoreTest, MetadataFallsBackAndRoundTrips) {
  const std::string dir = machine / "a.git";
  fs::create_directories(dir);
  struct Case {
    std::string file;
    std::string role;
    bool upstream;
    std::string createdAt;
  };
  const std::vector<Case> cases = {
      {"", "origin", false, ""},
      {"{broken", "origin", false, ""},
      {R"({"role":""})", "origin", false, ""},
      {R"({"role":"mirror","createdAt":7})", "mirror", false, ""},
      {R"({"role":5,"createdAt":"2026-03-01T09:30:00Z"})", "origin", false,
       "2026-03-01T09:30:00Z"},
      {R"({"ROLE":"synthetic-origin","upstream":{"flagBranch":"f","upstreamBranch":3}})",
       "synthetic-origin", true, ""},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) writeText(dir + "/kessimbar.json", c.file);
    ArchiveMeta m = readArchiveMeta(dir);
    EXPECT_EQ(m.role, c.role) << c.file;
    EXPECT_EQ(m.upstream.has_value(), c.upstream) << c.file;
    EXPECT_EQ(m.createdAt, c.createdAt) << c.file;
  }

  ArchiveMeta m;
  m.role = "synthetic-origin";
  m.upstream = ArchiveUpstream{"kessimbar/a-b-c", "", "pw"};
  m.createdAt = "2026-03-01T09:30:00Z";
  ASSERT_TRUE(writeArchiveMeta(dir, m));
  EXPECT_EQ(*common::readFile(dir + "/kessimbar.json"),
            "{\n  \"role\": \"synthetic-origin\",\n  \"upstream\": {\n    \"flagBranch\": "
            "\"kessimbar/a-b-c\",\n    \"credentialSecret\": \"pw\"\n  },\n  \"createdAt\": "
            "\"2026-03-01T09:30:00Z\"\n}\n");
  EXPECT_EQ(testing::fileMode(dir + "/kessimbar.json"), 0644u);
  ArchiveMeta back = readArchiveMeta(dir);
  ASSERT_TRUE(back.upstream);
  EXPECT_EQ(back.upstream->upstreamBranchOrMain(), "main");
  EXPECT_EQ(back.upstream->credentialSecret, "pw");
}

class HostFromCheckoutTest : public ArchiveStoreTest {
 protected:
  std::string checkout(const std::string& id) {
    const std::string dir = machine / ("co-" + id);
    fs::create_directories(dir);
    writeText(dir + "/toolbox.json", R"({"id":")" + id + R"("})");
    testing::makeGitRepo(dir);
    return dir;
  }
  testing::TestCert cert = testing::makeTestCert();
};

TEST_F(HostFromCheckoutTest, SeedsAndPinsANewOrigin) {
  const std::string dir = checkout("demo");
  auto archive = createArchive("demo");
  ASSERT_TRUE(archive);
  ASSERT_TRUE(hostFromCheckout(41250, cert.der, "demo", dir));
  EXPECT_EQ(runTestGit(*archive, {"rev-parse", "main"}), runTestGit(dir, {"rev-parse", "HEAD"}));
  const std::string url = "https://127.0.0.1:41250/git/demo";
  EXPECT_EQ(runTestGit(dir, {"remote", "get-url", "origin"}), url + "\n");
  EXPECT_EQ(runTestGit(dir, {"config", "http." + url + ".sslVerify"}), "false\n");

  // The pin is what openssl computes for the certificate's public key.
  const std::string certFile = machine / "cert.pem";
  writeText(certFile, cert.certPem);
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "openssl x509 -in '" + certFile +
                      "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst "
                      "-sha256 -binary | openssl base64 -A"};
  auto run = platform::runCapture(o);
  ASSERT_TRUE(run && run->status.success());
  EXPECT_EQ(runTestGit(dir, {"config", "http." + url + ".pinnedPubkey"}),
            "sha256//" + run->out + "\n");
}

TEST_F(HostFromCheckoutTest, RefusesAnotherIdAndLeavesAnExistingOriginAlone) {
  const std::string other = checkout("other");
  ASSERT_TRUE(createArchive("demo"));
  auto refused = hostFromCheckout(41250, cert.der, "demo", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "checkout carries id other, not demo — refusing to host under a different identity");
  EXPECT_THROW(runTestGit(*archivePath("demo"), {"rev-parse", "--verify", "main"}),
               std::runtime_error);

  auto notCheckout = hostFromCheckout(41250, cert.der, "demo", machine / "nowhere");
  ASSERT_FALSE(notCheckout);
  EXPECT_EQ(notCheckout.error().message(),
            machine / "nowhere" + " is not a toolbox checkout (no toolbox.json)");

  const std::string dir = checkout("demo");
  runTestGit(dir, {"remote", "add", "origin", "https://example.invalid/x.git"});
  const std::string configBefore = *common::readFile(dir + "/.git/config");
  ASSERT_TRUE(hostFromCheckout(41250, cert.der, "demo", dir));
  EXPECT_EQ(*common::readFile(dir + "/.git/config"), configBefore);
  EXPECT_NO_THROW(runTestGit(*archivePath("demo"), {"rev-parse", "--verify", "main"}));
}

}  // namespace
}  // namespace kessimbar::manager
