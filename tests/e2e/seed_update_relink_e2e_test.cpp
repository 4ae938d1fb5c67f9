// An instance launched from a library seed on manager A, stopped, updated from a newer copy of
// that seed, then re-linked to the archive "demo" hosted on manager B: two real daemons, the
// real git on both sides of the wire, A's key admitted by B's archive rights.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_by_node.hpp"
#include "tests/support/launch_server.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/two_daemons.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::TwoDaemons;

using testing::loopbackPost;
using Reply = testing::LoopbackReply;

std::string lineAfter(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at);
  return common::trimSpace(text.substr(at + marker.size(), end - at - marker.size()));
}

// A seed of a small toolbox (the manifest and the given files), packed by the fake authoring
// program.
std::string packSeed(const std::string& folder, const std::string& name,
                     const std::map<std::string, std::string>& files) {
  const std::string dir = folder + "/src-" + name;
  for (const auto& [rel, content] : files) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    testing::writeText(dir + "/" + rel, content);
  }
  const std::string seed = folder + "/" + name + ".kpak";
  auto [code, out] = testing::runTwoDaemonsTool(
      testing::fixturePath("fake-ostrel/kessimbar-ostrel"), {"pack", dir, "--out", seed});
  EXPECT_EQ(code, 0) << out;
  return seed;
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  return common::trimSpace(testing::runTestGit(dir, std::move(args)));
}

TEST(SeedUpdateRelinkE2E, UpdateFromSeedThenRelinkToAPeerArchive) {
  if (!platform::lookPath("node")) GTEST_SKIP() << "node is needed";
  std::string why;
  if (!testing::enterPairNetwork(why)) GTEST_SKIP() << why;
  testing::TempDir tmp;
  TwoDaemons d(tmp.path(), KESSIMBAR_MANAGER_BIN);
  fs::remove_all(d.a.dir + "/server-src");
  testing::copyFixtureAsGitRepo("server-app", d.a.dir + "/server-src");
  d.a.env["PATH"] = testing::fixturePath("fake-npm") + ":" + std::getenv("PATH");
  ASSERT_EQ(d.cli(d.b, {"name", "set", "Box B"}).first, 0);
  ASSERT_TRUE(d.start(d.a)) << d.a.log();
  ASSERT_TRUE(d.start(d.b)) << d.b.log();

  // A peers with B.
  auto [pairRc, pairOut] = d.cli(d.b, {"pair"});
  ASSERT_EQ(pairRc, 0) << pairOut;
  const std::string code = lineAfter(pairOut, "Pairing code: ");
  auto [addRc, addOut] = d.cli(d.a, {"peer", "add", "10.77.0.2:43800", "--code", code}, "y\n");
  ASSERT_EQ(addRc, 0) << addOut << d.a.log();
  const std::string aFingerprint = lineAfter(d.a.log(), "API TLS cert fingerprint: ");
  ASSERT_EQ(aFingerprint.size(), 64u) << d.a.log();

  // B hosts "demo" with one commit on main, readable by A's key.
  auto [createRc, createOut] = d.cli(d.b, {"archive", "create", "demo"});
  ASSERT_EQ(createRc, 0) << createOut;
  const std::string work = tmp.path() + "/demo-work";
  fs::create_directories(work);
  testing::writeText(work + "/toolbox.json", R"({"id":"demo","name":"Demo"})");
  testing::writeText(work + "/demo.txt", "hosted on B\n");
  testing::makeGitRepo(work);
  git(work, {"-c", "http.sslVerify=false", "push", "--quiet",
             "https://127.0.0.1:43800/git/demo", "HEAD:refs/heads/main"});
  auto [allowRc, allowOut] =
      d.cli(d.b, {"archive", "allow", "demo", "read", aFingerprint.substr(0, 16)});
  ASSERT_EQ(allowRc, 0) << allowOut;

  // 5. On A: a server launched from a library seed, stopped, updated from a newer seed.
  const std::string v1 =
      packSeed(tmp.path(), "v1", {{"toolbox.json", R"({"id":"relay","name":"Relay"})"},
                                  {"tools/old.js", "module.exports = 1;\n"}});
  auto [importRc, importOut] = d.cli(d.a, {"toolbox", "import", v1});
  ASSERT_EQ(importRc, 0) << importOut;
  auto launched = testing::launchServer(testing::loopbackUrl(41250, ""), "relay");
  ASSERT_TRUE(launched) << d.a.log();
  const std::string serverId = launched->serverId;
  const int port = launched->port;
  auto [stopRc, stopOut] = d.cli(d.a, {"stop", std::to_string(port)});
  ASSERT_EQ(stopRc, 0) << stopOut;

  const std::string toolbox = d.a.root() + "/" + serverId + "/toolbox";
  const std::string instanceId =
      nlohmann::json::parse(*common::readFile(toolbox + "/toolbox.json"))["id"];
  const std::string v2 =
      packSeed(tmp.path(), "v2", {{"toolbox.json", R"({"id":"relay","name":"Relay 2"})"},
                                  {"tools/new.js", "module.exports = 2;\n"}});
  std::tie(importRc, importOut) = d.cli(d.a, {"toolbox", "import", v2});
  ASSERT_EQ(importRc, 0) << importOut;
  const std::string named = R"({"serverId":")" + serverId + R"(","confirm":")" + serverId;
  Reply updated = loopbackPost(41250, "/api/servers/update-from-seed", named + "\"}");
  ASSERT_EQ(updated.status, 200) << updated.body << d.a.log();
  EXPECT_EQ(updated.body, "{\"ok\":true,\"updatedFrom\":\"relay\"}\n");
  EXPECT_FALSE(fs::exists(toolbox + "/tools/old.js"));
  EXPECT_TRUE(fs::exists(toolbox + "/tools/new.js"));
  auto manifest = nlohmann::json::parse(*common::readFile(toolbox + "/toolbox.json"));
  EXPECT_EQ(manifest["id"], instanceId);
  EXPECT_EQ(manifest["seededFrom"]["name"], "Relay 2");
  EXPECT_EQ(git(toolbox, {"log", "-1", "--format=%s"}), "Update from seed relay");

  // 6. Re-linked to B's "demo": the origin is B's archive and main tracks origin/main.
  const std::string relink =
      named + R"(","toolboxId":"demo","peer":"Box B"})";
  Reply linked = loopbackPost(41250, "/api/servers/relink", relink);
  ASSERT_EQ(linked.status, 200) << linked.body << d.a.log() << d.b.log();
  EXPECT_EQ(linked.body, "{\"ok\":true,\"toolboxId\":\"demo\"}\n");
  EXPECT_EQ(git(toolbox, {"remote", "get-url", "origin"}), "https://10.77.0.2:43800/git/demo");
  EXPECT_EQ(git(toolbox, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(git(toolbox, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main");
  EXPECT_EQ(*common::readFile(toolbox + "/demo.txt"), "hosted on B\n");

  Reply again = loopbackPost(41250, "/api/servers/relink", relink);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("already has an origin"), std::string::npos) << again.body;

  EXPECT_EQ(d.stop(d.a), 0);
  EXPECT_EQ(d.stop(d.b), 0);
}

}  // namespace
}  // namespace kessimbar::e2e
