#include "manager/api/archive_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/words/nickname.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/archives/store.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_cert.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using apitest::errorOf;
using apitest::kLoopback;
using apitest::kRemote;
namespace fs = std::filesystem;
namespace json = common::json;
using testing::runTestGit;

class ArchiveRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.keys = std::make_shared<AuthorizedKeys>(machine / "instances/authorized-keys.json");
    ctx.archiveRights = std::make_shared<ArchiveRights>(machine / "instances/archive-rights.json");
    ctx.identity.cert.chain = {cert.der};
    ctx.certFingerprint = cert.fingerprint;
    ctx.httpPort = 41250;
    installAPIRoutes(ctx);
    router = buildAPIRouter(ctx);
    remoteKey = apitest::enrollKey(*ctx.keys, "manager", counter);  // holds "archive"
  }

  net::ResponseRecorder call(std::string method, std::string target, std::string body = {},
                             std::string ip = kLoopback) {
    std::string fp = ip == kLoopback ? std::string() : remoteKey;
    return apitest::serve(*router, std::move(method), std::move(target), std::move(ip),
                          std::move(body), fp);
  }

  std::string checkout(const std::string& id) {
    const std::string dir = machine / ("co-" + id);
    fs::create_directories(dir);
    testing::writeText(dir + "/toolbox.json", R"({"id":")" + id + R"("})");
    testing::makeGitRepo(dir);
    return dir;
  }

  testing::IsolatedMachine machine;
  testing::TestCert cert = testing::makeTestCert();
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
  std::string remoteKey;
  int counter = 0;
};

TEST_F(ArchiveRoutesTest, CreateListAndDelete) {
  EXPECT_EQ(call("GET", "/api/archives").body, "{\"archives\":[]}\n");
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"", 400, "toolboxId is required"},
      {"[1]", 400, "toolboxId is required"},
      {R"({"toolboxId":"demo","role":"synthetic-origin"})", 400,
       "role must be origin or mirror (synthetic-origin comes from the upstream verb)"},
      {R"({"toolboxId":"demo","role":"mirror","fromCheckout":"/x"})", 400,
       "a mirror is not seeded from a checkout — the origin pushes into it"},
      {R"({"toolboxId":"Demo"})", 400, R"(invalid toolbox id "Demo")"},
  };
  for (const auto& c : refused) {
    auto w = call("POST", "/api/archives", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.body;
  }
  auto made = call("POST", "/api/archives", R"({"toolboxId":"demo"})");
  ASSERT_EQ(made.code, 200u) << made.body;
  EXPECT_EQ(made.body, "{\"ok\":true,\"toolboxId\":\"demo\",\"path\":\"" + *archivePath("demo") +
                           "\",\"url\":\"/git/demo\",\"seeded\":false}\n");
  EXPECT_EQ(errorOf(call("POST", "/api/archives", R"({"toolboxId":"demo"})")),
            "archive for demo already exists");
  ASSERT_EQ(call("POST", "/api/archives", R"({"toolboxId":"mir","role":"mirror"})").code, 200u);
  EXPECT_EQ(readArchiveMeta(*archivePath("mir")).role, "mirror");

  auto list = json::parse(call("GET", "/api/archives").body);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["archives"].size(), 2u);
  const auto& first = (*list)["archives"][0];
  EXPECT_EQ(first["toolboxId"], "demo");
  EXPECT_TRUE(first["createdAt"].is_number_integer());
  EXPECT_EQ(first["role"], "origin");
  EXPECT_EQ((*list)["archives"][1]["role"], "mirror");

  struct Del {
    std::string path;
    unsigned status;
    std::string error;
  };
  ASSERT_TRUE(ctx.archiveRights->Set("demo", "read", remoteKey, true));
  for (const auto& d : std::vector<Del>{{"/api/archives/a%2Fb", 400, R"(invalid toolbox id "a/b")"},
                                        {"/api/archives/nothing", 404, "no such archive"},
                                        {"/api/archives/demo", 200, ""}}) {
    auto w = call("DELETE", d.path);
    EXPECT_EQ(w.code, d.status) << d.path;
    if (!d.error.empty()) {
      EXPECT_EQ(errorOf(w), d.error) << d.path;
    }
  }
  EXPECT_FALSE(fs::exists(*archivePath("demo")));
  EXPECT_FALSE(ctx.archiveRights->For("demo").read);
  for (std::string p : {"/api/archives/", "/api/archivesX", "/api/archives/demo/other"}) {
    auto w = call("GET", p);
    EXPECT_EQ(w.code, 404u) << p;
    EXPECT_EQ(errorOf(w), "Not found") << p;
  }
}

TEST_F(ArchiveRoutesTest, SeedingFromACheckoutIsLocalOnly) {
  const std::string other = checkout("other");
  auto w = call("POST", "/api/archives",
                json::compact(json::Value{{"toolboxId", "demo"}, {"fromCheckout", other}}));
  EXPECT_EQ(w.code, 409u);
  EXPECT_EQ(errorOf(w),
            "checkout carries id other, not demo — refusing to host under a different identity");
  EXPECT_FALSE(common::lexists(*archivePath("demo")));

  const std::string dir = checkout("demo");
  const std::string body =
      json::compact(json::Value{{"toolboxId", "demo"}, {"fromCheckout", dir}});
  auto remote = call("POST", "/api/archives", body, kRemote);
  EXPECT_EQ(remote.code, 403u);
  EXPECT_EQ(errorOf(remote),
            "fromCheckout names a folder of this machine: only a caller on this machine "
            "(loopback) may give it");
  EXPECT_FALSE(common::lexists(*archivePath("demo")));
  auto local = call("POST", "/api/archives", body);
  ASSERT_EQ(local.code, 200u) << local.body;
  EXPECT_NE(local.body.find("\"seeded\":true"), std::string::npos);
  EXPECT_EQ(runTestGit(dir, {"remote", "get-url", "origin"}),
            "https://127.0.0.1:41250/git/demo\n");
}

// A folder inside another repository, without a repository of its own (or with an empty .git
// git passes over on its way up), is no checkout: hosting it would push the enclosing
// repository's HEAD into the new archive and give that repository the new origin.
TEST_F(ArchiveRoutesTest, SeedingFromAFolderInsideAnotherRepositoryIsRefused) {
  const std::string outer = machine / "outer";
  const std::string inner = outer + "/tools/demo";
  fs::create_directories(inner);
  testing::writeText(outer + "/private.txt", "not for publishing");
  testing::writeText(inner + "/toolbox.json", R"({"id":"demo"})");
  testing::makeGitRepo(outer);
  const std::string outerHead = runTestGit(outer, {"rev-parse", "HEAD"});

  // Every git the daemon starts leaves a line in the log.
  const std::string bin = machine / "bin";
  const std::string log = machine / "git.log";
  fs::create_directories(bin);
  testing::writeExecutable(bin + "/git",
                           "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec /usr/bin/git \"$@\"\n");
  machine.set("PATH", bin + ":/usr/bin:/bin");

  auto create = [&](const std::string& dir) {
    return call("POST", "/api/archives",
                json::compact(json::Value{{"toolboxId", "demo"}, {"fromCheckout", dir}}));
  };
  for (const std::string& dir : {inner, inner + "/"}) {
    auto w = create(dir);
    EXPECT_EQ(w.code, 409u) << dir;
    EXPECT_EQ(errorOf(w), "the checkout is not a git repo: " + dir + " holds no .git of its own");
  }
  EXPECT_FALSE(fs::exists(log)) << "no git ran: " << common::readFile(log).value_or("");

  // An empty .git: git alone could tell, and it may look no higher than the folder, also when
  // the folder is named with a trailing slash.
  fs::create_directories(inner + "/.git");
  for (const std::string& dir : {inner, inner + "/"}) {
    auto w = create(dir);
    EXPECT_EQ(w.code, 409u) << dir;
    EXPECT_TRUE(errorOf(w).starts_with(
        "the checkout is not a git repo: git [rev-parse --git-dir]: exit status 128 (output: "))
        << errorOf(w);
  }
  EXPECT_EQ(common::readFile(log).value_or(""), "rev-parse --git-dir\nrev-parse --git-dir\n");

  // Nothing was hosted, and the enclosing repository is as it was: no origin, same HEAD.
  EXPECT_EQ(listArchives().value(), std::vector<std::string>{});
  EXPECT_EQ(runTestGit(outer, {"remote"}), "");
  EXPECT_EQ(runTestGit(outer, {"rev-parse", "HEAD"}), outerHead);
}

TEST_F(ArchiveRoutesTest, Rights) {
  auto none = call("GET", "/api/archives/nothing/rights");
  EXPECT_EQ(none.body, "{\"toolboxId\":\"nothing\",\"rights\":{\"read\":null,\"push\":null}}\n");
  const std::string prefix = remoteKey.substr(0, 12);
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // the error text, or the whole answer for 200
  };
  const std::vector<Case> cases = {
      {"", 400, "fingerprint and mode (read|push) are required"},
      {R"({"fingerprint":"abc"})", 400, "fingerprint and mode (read|push) are required"},
      {R"({"fingerprint":")" + remoteKey.substr(0, 11) + R"(","mode":"read"})", 404,
       "no unique ENROLLED key matches that fingerprint (min 12 chars) — rights attach to "
       "enrolled identities"},
      {R"({"fingerprint":")" + prefix + R"(","mode":"write"})", 400, "mode must be read|push"},
      {R"({"fingerprint":")" + prefix + R"(","mode":"read"})", 200,
       "{\"ok\":true,\"toolboxId\":\"demo\",\"fingerprint\":\"" + remoteKey +
           "\",\"mode\":\"read\",\"allow\":true}\n"},
      {R"({"fingerprint":")" + prefix + R"(","mode":"push","allow":null})", 200,
       "{\"ok\":true,\"toolboxId\":\"demo\",\"fingerprint\":\"" + remoteKey +
           "\",\"mode\":\"push\",\"allow\":true}\n"},
      {R"({"fingerprint":")" + prefix + R"(","mode":"read","allow":false})", 200,
       "{\"ok\":true,\"toolboxId\":\"demo\",\"fingerprint\":\"" + remoteKey +
           "\",\"mode\":\"read\",\"allow\":false}\n"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", "/api/archives/demo/rights", c.body);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(w.code == 200 ? w.body : errorOf(w), c.answer) << c.body;
  }
  EXPECT_EQ(call("GET", "/api/archives/demo/rights").body,
            "{\"toolboxId\":\"demo\",\"rights\":{\"read\":[],\"push\":[\"" + remoteKey +
                "\"]}}\n");

  // A rights file that cannot be written: the change is refused and not kept.
  fs::remove(ctx.archiveRights->path());
  fs::create_directories(ctx.archiveRights->path() + "/blocker");
  auto failed = call("POST", "/api/archives/demo/rights",
                     R"({"fingerprint":")" + prefix + R"(","mode":"read"})");
  EXPECT_EQ(failed.code, 500u);
  EXPECT_FALSE(ctx.archiveRights->CanPush("demo", remoteKey) &&
               ctx.archiveRights->For("demo").read->size() == 1);
  ASSERT_TRUE(createArchive("demo"));
  EXPECT_EQ(call("DELETE", "/api/archives/demo").code, 500u);

  ctx.archiveRights = nullptr;
  EXPECT_EQ(call("GET", "/api/archives/demo/rights").code, 503u);
}

class ArchiveUpstreamRoutesTest : public ArchiveRoutesTest {
 protected:
  void SetUp() override {
    ArchiveRoutesTest::SetUp();
    upstream = machine / "up.git";
    runTestGit(machine.path(), {"init", "--quiet", "--bare", "-b", "main", upstream});
    ASSERT_EQ(call("POST", "/api/archives", R"({"toolboxId":"demo"})").code, 200u);
    const std::string dir = checkout("demo");
    runTestGit(dir, {"push", "--quiet", *archivePath("demo"), "HEAD:refs/heads/main"});
  }
  std::string upstream;
};

TEST_F(ArchiveUpstreamRoutesTest, UpstreamPublishStatusAndSeed) {
  EXPECT_EQ(call("POST", "/api/archives/demo/publish").body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/archives/demo/upstream-status").body, "{\"role\":\"origin\"}\n");

  struct Case {
    std::string body;
    std::string ip;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"{}", kLoopback, 400, "url is required"},
      {R"({"url":"--upload-pack=touch /tmp/x"})", kLoopback, 400,
       "url must not begin with \"-\""},
      {R"({"url":")" + upstream + R"("})", kRemote, 400,
       "only a network URL (https, http, ssh, git or user@host:path) may be given from another "
       "machine"},
      {R"({"url":"https://example.invalid/x.git","flagBranch":"-f"})", kRemote, 400,
       R"(flagBranch "-f" is not a valid branch name)"},
      {R"({"url":"https://example.invalid/x.git","upstreamBranch":"a..b"})", kRemote, 400,
       R"(upstreamBranch "a..b" is not a valid branch name)"},
      {R"({"url":"https://example.invalid/x.git","credentialSecret":"pw"})", kRemote, 403,
       "credentialSecret names a secret of this machine: only a caller on this machine "
       "(loopback) may give it"},
  };
  for (const auto& c : refused) {
    auto w = call("POST", "/api/archives/demo/upstream", c.body, c.ip);
    EXPECT_EQ(w.code, c.status) << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.body;
  }
  EXPECT_EQ(readArchiveMeta(*archivePath("demo")).role, "origin");
  EXPECT_EQ(errorOf(call("POST", "/api/archives/Bad/upstream", "{}")),
            R"(invalid toolbox id "Bad")");
  EXPECT_EQ(call("POST", "/api/archives/nothing/upstream", "{}").code, 404u);

  auto set = call("POST", "/api/archives/demo/upstream", R"({"url":")" + upstream + R"("})");
  const std::string flag = "kessimbar/" + common::words::Nickname(cert.fingerprint);
  EXPECT_EQ(set.body, "{\"ok\":true,\"role\":\"synthetic-origin\",\"flagBranch\":\"" + flag +
                          "\",\"published\":true}\n");
  EXPECT_EQ(runTestGit(upstream, {"rev-parse", "refs/heads/" + flag}),
            runTestGit(*archivePath("demo"), {"rev-parse", "main"}));
  auto status = json::parse(call("GET", "/api/archives/demo/upstream-status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["flagCurrent"], true);

  // A failed first publish still answers 200; credentials in the URL never show.
  auto unreachable = call("POST", "/api/archives/demo/upstream",
                          R"({"url":"https://user:s3cret@127.0.0.1:1/x.git"})");
  EXPECT_EQ(unreachable.code, 200u);
  EXPECT_NE(unreachable.body.find("\"published\":false,\"publishError\":"), std::string::npos);
  EXPECT_EQ(unreachable.body.find("s3cret"), std::string::npos) << unreachable.body;
  auto list = call("GET", "/api/archives");
  EXPECT_NE(list.body.find("\"upstreamUrl\":\"https://user:xxxxx@127.0.0.1:1/x.git\""),
            std::string::npos)
      << list.body;
  EXPECT_EQ(call("POST", "/api/archives/demo/publish").code, 409u);
  EXPECT_EQ(call("GET", "/api/archives/demo/upstream-status").code, 502u);

  auto seed = call("GET", "/api/archives/demo/seed");
  EXPECT_EQ(seed.code, 200u);
  EXPECT_EQ(std::string(seed.headers["Content-Disposition"]),
            "attachment; filename=\"demo.kpak\"");
}

TEST_F(ArchiveUpstreamRoutesTest, SeedOfABranchOtherThanMainAndOfAMirror) {
  const std::string repo = *archivePath("demo");
  // A pushed branch whose name reads as an option of git archive sorts first; it is passed
  // over, and the file it names is left alone.
  const std::string victim = machine / "victim.txt";
  testing::writeText(victim, "keep me\n");
  runTestGit(repo, {"update-ref", "refs/heads/--output=" + victim, "main"});
  runTestGit(repo, {"branch", "dev", "main"});
  runTestGit(repo, {"update-ref", "-d", "refs/heads/main"});
  EXPECT_EQ(archiveTree(repo), "refs/heads/dev");
  auto seed = call("GET", "/api/archives/demo/seed");
  EXPECT_EQ(seed.code, 200u);
  EXPECT_TRUE(seed.body.starts_with("PK")) << seed.body;
  EXPECT_EQ(common::readFile(victim).value(), "keep me\n");
  runTestGit(repo, {"update-ref", "-d", "refs/heads/dev"});
  EXPECT_EQ(archiveTree(repo), "HEAD");
  EXPECT_EQ(call("GET", "/api/archives/demo/seed").code, 409u);
  EXPECT_EQ(common::readFile(victim).value(), "keep me\n");
  runTestGit(repo, {"branch", "dev", "refs/heads/--output=" + victim});

  ArchiveMeta mirror;
  mirror.role = "mirror";
  ASSERT_TRUE(writeArchiveMeta(repo, mirror));
  auto remote = call("GET", "/api/archives/demo/seed", "", kRemote);
  EXPECT_EQ(remote.code, 403u);
  EXPECT_EQ(errorOf(remote),
            "this archive is a MIRROR — it serves no reads; export from the toolbox's origin");
  EXPECT_EQ(call("GET", "/api/archives/demo/seed").code, 200u);
}

}  // namespace
}  // namespace kessimbar::manager
