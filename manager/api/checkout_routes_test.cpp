#include "manager/api/checkout_routes.hpp"

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/gotext.hpp"
#include "manager/api/api_test_support.hpp"
#include "manager/archives/store.hpp"
#include "manager/checkouts/checkout_test_support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace json = common::json;
using apitest::errorOf;
using apitest::kLoopback;
using apitest::kRemote;
using testing::runTestGit;
using checkouttest::makeToolboxRepo;
using testing::writeText;


json::Value body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : fields) v[k] = val;
  return v;
}

class CheckoutRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = loadOrCreateManagerCert();
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ctx.identity = *id;
    ctx.certFingerprint = id->fingerprint;
    ctx.keys = std::make_shared<AuthorizedKeys>(root + "/authorized-keys.json");
    ctx.peers = std::make_shared<Peers>(root + "/peers.json");
    ctx.checkouts = std::make_shared<CheckoutRegistry>(root + "/checkouts.json");
    ctx.httpPort = 4321;
    installAPIRoutes(ctx);
    router = buildAPIRouter(ctx);
  }

  net::ResponseRecorder call(const std::string& method, const std::string& path,
                             const json::Value& b = json::Value(), const char* ip = kLoopback,
                             const std::string& fingerprint = {}) {
    return apitest::serve(*router, method, path, ip, b.is_null() ? "" : json::compact(b),
                          fingerprint);
  }
  net::ResponseRecorder post(const std::string& path, const json::Value& b) {
    return call("POST", path, b);
  }
  json::Value answer(const net::ResponseRecorder& w) { return *json::parse(w.body); }

  // An outside repository (a bare copy of a toolbox) and its path.
  std::string outsideRepo(const std::string& id) {
    const std::string src = makeToolboxRepo(machine.path() + "/src-" + id, id);
    const std::string bare = machine.path() + "/" + id + ".git";
    runTestGit(machine.path(), {"clone", "--quiet", "--bare", src, bare});
    return bare;
  }

  testing::IsolatedMachine machine;
  std::string root = machine.path() + "/instances";
  std::string work = machine.path() + "/work";
  ApiContext ctx;
  std::shared_ptr<net::Router> router;
};

TEST_F(CheckoutRoutesTest, WithoutARegistryEveryRouteAnswers503First) {
  ctx.checkouts.reset();
  for (const char* path : {"/api/checkouts", "/api/checkouts/forget", "/api/checkouts/nothing"}) {
    auto w = post(path, json::Value("not even an object"));
    EXPECT_EQ(w.code, 503u) << path;
    EXPECT_EQ(errorOf(w), "checkout registry unavailable");
  }
}

TEST_F(CheckoutRoutesTest, RequestChecks) {
  std::filesystem::create_directories(work + "/empty");
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/checkouts", "", 400, "dir is required (absolute path)"},
      {"/api/checkouts", "[1]", 400, "dir is required (absolute path)"},
      {"/api/checkouts", R"({"toolboxId":"demo","dir":"rel/demo"})", 400, "dir must be absolute"},
      // An existing directory counts, even an empty one.
      {"/api/checkouts", R"({"toolboxId":"demo","dir":")" + work + R"(/empty"})", 400,
       "dir already exists"},
      {"/api/checkouts", R"({"dir":"/nowhere/x"})", 400,
       "provide either {toolboxId, peer} or {url}"},
      {"/api/checkouts", R"({"peer":"b","dir":"/nowhere/x"})", 400,
       "provide either {toolboxId, peer} or {url}"},
      {"/api/checkouts", R"({"toolboxId":"demo","peer":"nobody","dir":"/nowhere/x"})", 404,
       "no unique peer matches (label or \u226512-char fingerprint prefix)"},
      {"/api/checkouts", R"({"url":"--upload-pack=touch /tmp/x","dir":"/nowhere/x"})", 400,
       "url must not begin with \"-\""},
      {"/api/checkouts/adopt", R"({"path":"rel"})", 400, "path (absolute) is required"},
      {"/api/checkouts/adopt", R"({"path":")" + work + R"(/empty"})", 400,
       "not a git repo (adopt registers plain-git checkouts)"},
      {"/api/checkouts/adopt-scan", R"({"dir":""})", 400, "dir (absolute) is required"},
      {"/api/checkouts/pull", "{}", 400, "path is required"},
      {"/api/checkouts/push", R"({"path":"/not/registered"})", 404,
       "not a registered checkout (adopt it first)"},
      {"/api/checkouts/pack", R"({"path":"/p","out":"seed.kpak"})", 400,
       "path and out (absolute .kpak path) are required"},
      {"/api/checkouts/pack", R"({"path":"/p","out":"/tmp/seed.kpak"})", 404,
       "not a registered checkout (adopt it first)"},
      {"/api/checkouts/forget", R"({"path":""})", 400, "path is required"},
      {"/api/checkouts/forget", R"({"path":"/p"})", 404, "not registered"},
      {"/api/checkouts/other", "{}", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto w = apitest::serve(*router, "POST", c.path, kLoopback, c.body);
    EXPECT_EQ(w.code, c.status) << c.path << " " << c.body;
    EXPECT_EQ(errorOf(w), c.error) << c.path << " " << c.body;
  }
  EXPECT_EQ(errorOf(call("GET", "/api/checkouts")), "Not found");
  // Without a peer store a peer clone can't be resolved.
  ctx.peers.reset();
  auto w = post("/api/checkouts", body({{"toolboxId", "demo"}, {"peer", "b"}, {"dir", "/n/x"}}));
  EXPECT_EQ(w.code, 503u);
  EXPECT_EQ(errorOf(w), "peer store unavailable");
}

TEST_F(CheckoutRoutesTest, SourcePrecedence) {
  // A hosted archive "demo", an outside repository of toolbox "outside", and a peer "b" that
  // answers nothing (so its branch shows as "peer unreachable").
  auto archive = createArchive("demo");
  ASSERT_TRUE(archive.has_value());
  runTestGit(makeToolboxRepo(machine.path() + "/hosted", "demo"),
             {"push", "--quiet", *archive, "HEAD:refs/heads/main"});
  const std::string url = outsideRepo("outside");
  ASSERT_TRUE(ctx.peers->Add(Peer{"b", "127.0.0.1", testing::freeTcpPort(), std::string(64, 'b'), 0}));

  struct Case {
    std::string name;
    json::Value body;
    unsigned status;
    std::string toolboxId;  // of the checkout made, or the start of the error
  };
  const std::vector<Case> cases = {
      {"all three", body({{"toolboxId", "demo"}, {"peer", "b"}, {"url", url}}), 502,
       "peer unreachable: "},
      {"peer and url", body({{"peer", "b"}, {"url", url}}), 200, "outside"},
      {"toolboxId and url", body({{"toolboxId", "demo"}, {"url", url}}), 200, "outside"},
      {"toolboxId alone", body({{"toolboxId", "demo"}}), 200, "demo"},
      {"unknown local archive", body({{"toolboxId", "gone"}}), 400,
       "no hosted archive for gone on this manager"},
  };
  int n = 0;
  for (auto c : cases) {
    const std::string dir = fmt::format("{}/c{}", work, n++);
    c.body["dir"] = dir;
    auto w = post("/api/checkouts", c.body);
    EXPECT_EQ(w.code, c.status) << c.name << ": " << w.body;
    if (c.status != 200) {
      EXPECT_TRUE(errorOf(w).starts_with(c.toolboxId)) << c.name << ": " << w.body;
      EXPECT_FALSE(ctx.checkouts->Get(dir)) << c.name;
      continue;
    }
    json::Value a = answer(w);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["checkout"]["toolboxId"], c.toolboxId) << c.name;
    EXPECT_EQ(a["checkout"]["path"], dir);
    ASSERT_TRUE(ctx.checkouts->Get(dir)) << c.name;
    EXPECT_TRUE(common::lexists(dir + "/toolbox.json")) << c.name;
  }
  // The answer's checkout is a map with origin, path and toolboxId.
  auto local = ctx.checkouts->Get(work + "/c3");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->origin, "https://127.0.0.1:4321/git/demo");
}

TEST_F(CheckoutRoutesTest, URLClonesAreCheckedAndCleanedUp) {
  const std::string url = outsideRepo("outside");
  // A repository without toolbox.json leaves no directory behind.
  const std::string plain = machine.path() + "/plain";
  std::filesystem::create_directories(plain);
  writeText(plain + "/README", "x");
  testing::makeGitRepo(plain);
  auto w = post("/api/checkouts", body({{"url", plain}, {"dir", work + "/plain"}}));
  EXPECT_EQ(w.code, 400u);
  EXPECT_TRUE(errorOf(w).starts_with("not a toolbox checkout (no toolbox.json): ")) << w.body;
  EXPECT_FALSE(common::lexists(work + "/plain"));

  // A clone that fails is a remote failure.
  w = post("/api/checkouts", body({{"url", machine.path() + "/nothing.git"}, {"dir", work + "/n"}}));
  EXPECT_EQ(w.code, 502u);

  // A caller on another machine may name network URLs only.
  int counter = 0;
  const std::string key = apitest::enrollKey(*ctx.keys, "manager", counter);
  w = call("POST", "/api/checkouts", body({{"url", url}, {"dir", work + "/r"}}), kRemote, key);
  EXPECT_EQ(w.code, 400u);
  EXPECT_TRUE(errorOf(w).starts_with("only a network URL")) << w.body;
  EXPECT_FALSE(common::lexists(work + "/r"));
  w = call("POST", "/api/checkouts", body({{"url", "file://" + url}, {"dir", work + "/r"}}),
           kRemote, key);
  EXPECT_EQ(w.code, 400u);
}

TEST_F(CheckoutRoutesTest, AdoptScanPullPushAndForget) {
  const std::string upstream = outsideRepo("demo");
  const std::string scan = work + "/scan";
  std::filesystem::create_directories(scan + "/plain-folder");
  writeText(scan + "/a-file", "x");
  runTestGit(machine.path(), {"clone", "--quiet", upstream, scan + "/clone"});

  auto w = post("/api/checkouts/adopt-scan", body({{"dir", scan}}));
  ASSERT_EQ(w.code, 200u) << w.body;
  EXPECT_EQ(w.body, fmt::format(R"({{"adopted":[{{"origin":"{}","path":"{}/clone","toolboxId":"demo"}}],)"
                                R"("ok":true,"skipped":[{{"path":"{}/plain-folder","why":"not a git repo"}}]}})"
                                "\n",
                                upstream, scan, scan));
  w = post("/api/checkouts/adopt-scan", body({{"dir", work + "/none"}}));
  EXPECT_EQ(w.code, 400u);
  w = post("/api/checkouts/adopt-scan", body({{"dir", scan + "/plain-folder"}}));
  EXPECT_EQ(w.body, "{\"adopted\":[],\"ok\":true,\"skipped\":[]}\n");

  const std::string clone = scan + "/clone";
  // Pull and push work in the registered spelling only.
  for (const std::string& other : {clone + "/", scan + "/Clone"}) {
    EXPECT_EQ(post("/api/checkouts/pull", body({{"path", other}})).code, 404u) << other;
  }
  EXPECT_EQ(post("/api/checkouts/pull", body({{"path", clone}})).body, "{\"ok\":true}\n");
  writeText(clone + "/more.txt", "more");
  runTestGit(clone, {"add", "more.txt"});
  runTestGit(clone, {"commit", "--quiet", "-m", "more"});
  EXPECT_EQ(post("/api/checkouts/push", body({{"path", clone}})).body, "{\"ok\":true}\n");
  EXPECT_EQ(common::trimSpace(runTestGit(upstream, {"log", "-1", "--format=%s", "main"})), "more");
  // A push git refuses (nothing to push to) is a remote failure.
  runTestGit(clone, {"remote", "set-url", "origin", machine.path() + "/gone.git"});
  w = post("/api/checkouts/push", body({{"path", clone}}));
  EXPECT_EQ(w.code, 502u);
  EXPECT_TRUE(errorOf(w).starts_with("git [push]: ")) << w.body;

  // Adopting a single clone; again keeps its place.
  const auto before = ctx.checkouts->Get(clone);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  w = post("/api/checkouts/adopt", body({{"path", clone}}));
  EXPECT_EQ(w.body, fmt::format(R"({{"checkout":{{"origin":"{}/gone.git","path":"{}","toolboxId":"demo"}},"ok":true}})"
                                "\n",
                                machine.path(), clone));
  EXPECT_EQ(ctx.checkouts->Get(clone)->addedAt, before->addedAt);

  EXPECT_EQ(post("/api/checkouts/forget", body({{"path", clone}})).body,
            "{\"note\":\"unregistered \u2014 files untouched\",\"ok\":true}\n");
  EXPECT_EQ(errorOf(post("/api/checkouts/forget", body({{"path", clone}}))), "not registered");
  EXPECT_TRUE(common::lexists(clone + "/toolbox.json"));
}

TEST_F(CheckoutRoutesTest, ForgetWhoseSaveFailsAnswers500) {
  writeText(machine.path() + "/blocker", "");
  ctx.checkouts = std::make_shared<CheckoutRegistry>(machine.path() + "/blocker/checkouts.json");
  (void)ctx.checkouts->Add({"demo", "/w/demo", "", 0});
  auto w = post("/api/checkouts/forget", body({{"path", "/w/demo"}}));
  EXPECT_EQ(w.code, 500u);
  EXPECT_FALSE(ctx.checkouts->Get("/w/demo"));
}

TEST_F(CheckoutRoutesTest, PointsOfAnEmptyDeviceAreThreeEmptyLists) {
  EXPECT_EQ(call("GET", "/api/points").body, "{\"checkouts\":[],\"instances\":[],\"origins\":[]}\n");
  ctx.checkouts.reset();
  EXPECT_EQ(call("GET", "/api/points").body, "{\"checkouts\":[],\"instances\":[],\"origins\":[]}\n");
}

TEST_F(CheckoutRoutesTest, PointsListInstancesCheckoutsAndOrigins) {
  ctx.registry = NewServerRegistry();
  // "linked": toolbox with an origin and a role; "bare": no toolbox.json, no role, a git repo
  // without origin; "hidden" is private.
  const std::string linked = root + "/linked";
  makeToolboxRepo(linked + "/toolbox", "demo");
  runTestGit(linked + "/toolbox", {"remote", "add", "origin", "https://h/git/demo"});
  std::filesystem::create_directories(linked + "/server");
  writeText(linked + "/server/config.json", R"({"port":9001,"role":"live"})");
  std::filesystem::create_directories(root + "/bare/toolbox");
  runTestGit(root + "/bare/toolbox", {"init", "--quiet"});
  ctx.registry->AddOfflineServer("linked", 9001, std::nullopt);
  ctx.registry->AddOfflineServer("bare", 9002, std::nullopt);
  ctx.registry->adoptInternal("hidden", 9003, std::nullopt, std::nullopt, true);

  // Two checkouts, the first deleted afterwards; one with credentials in its origin.
  const std::string gone = makeToolboxRepo(work + "/gone", "demo");
  ASSERT_TRUE(ctx.checkouts->Add({"demo", gone, "", 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::string kept = makeToolboxRepo(work + "/kept", "kept");
  runTestGit(kept, {"remote", "add", "origin", "https://bob:hunter2@git.example/kept.git"});
  ASSERT_EQ(post("/api/checkouts/adopt", body({{"path", kept}})).code, 200u);
  std::filesystem::remove_all(gone);

  // Archives: a plain origin and a synthetic origin whose flag branch is empty.
  ASSERT_TRUE(createArchive("zeta"));
  auto up = createArchive("alpha");
  ASSERT_TRUE(up);
  ArchiveMeta meta;
  meta.role = std::string(kRoleSyntheticOrigin);
  meta.upstream = ArchiveUpstream{};
  ASSERT_TRUE(writeArchiveMeta(*up, meta));

  json::Value a = answer(call("GET", "/api/points"));
  ASSERT_EQ(a["instances"].size(), 2u);
  std::map<std::string, std::string> instances;
  for (const auto& i : a["instances"]) instances[i["serverId"]] = json::compact(i);
  EXPECT_EQ(instances["linked"],
            R"({"port":9001,"role":"live","serverId":"linked","status":"stopped","toolboxId":"demo","toolboxName":"Demo"})");
  EXPECT_EQ(instances["bare"], R"({"port":9002,"serverId":"bare","status":"stopped","unlinked":true})");

  const auto list = ctx.checkouts->List();
  EXPECT_EQ(json::compact(a["checkouts"]),
            fmt::format(R"([{{"toolboxId":"demo","path":"{}","addedAt":{},"ok":false,)"
                        R"x("note":"missing (path gone or not a git repo)"}},)x"
                        R"({{"toolboxId":"kept","path":"{}","origin":"https://bob:xxxxx@git.example/kept.git",)"
                        R"("addedAt":{},"ok":true}}])",
                        gone, list[0].addedAt, kept, list[1].addedAt));
  EXPECT_EQ(json::compact(a["origins"]),
            R"([{"flagBranch":"","role":"synthetic-origin","toolboxId":"alpha","url":"/git/alpha"},)"
            R"({"role":"origin","toolboxId":"zeta","url":"/git/zeta"}])");
  ctx.registry->Stop();
}

}  // namespace
}  // namespace kessimbar::manager
