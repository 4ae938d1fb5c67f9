// The seed library and export against the real daemon: a seed uploaded with curl becomes the
// first launchable toolbox, a server launches from it, the export command packs that server's
// toolbox through the authoring program (its fake), and the toolbox command imports, lists and
// removes library seeds.
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/daemon_harness.hpp"
#include "tests/support/launch_server.hpp"

namespace kessimbar::e2e {
namespace KESSIMBAR_TEST_FILE_NS {

using DaemonSeedsTest = RealDaemonTest;

const std::string kOstrel = testing::fixturePath("fake-ostrel/kessimbar-ostrel");

// A seed of a toolbox with the given manifest, packed by the fake authoring program.
std::string packSeed(const testing::IsolatedMachine& tmp, const std::string& name,
                     const std::string& manifest) {
  const std::string dir = tmp / ("src-" + name);
  fs::create_directories(dir + "/tools");
  std::ofstream(dir + "/toolbox.json") << manifest;
  std::ofstream(dir + "/tools/hello.js") << "module.exports = () => 'hello';\n";
  const std::string seed = tmp / (name + ".kpak");
  auto [code, out] = runTool(kOstrel, {"pack", dir, "--out", seed});
  EXPECT_EQ(code, 0) << out;
  return seed;
}

TEST_F(DaemonSeedsTest, UploadListLaunchExportAndRemove) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string lib = tmp / "instances/toolbox-library";
  const std::string seed = packSeed(tmp, "upload", R"({"id":"mytools","name":"Imported Tools"})");

  // The console's way: the raw file as the body.
  auto [curlCode, curlOut] =
      runTool("curl", {"-sSk", "-w", "\n%{http_code}", "-H", "Content-Type: application/zip",
                       "--data-binary", "@" + seed, std::string(kApi) + "/api/toolboxes/import"});
  ASSERT_EQ(curlCode, 0) << curlOut;
  EXPECT_EQ(curlOut, R"({"imported":{"toolboxId":"mytools","name":"Imported Tools","path":")" +
                         lib + R"(/mytools.kpak","replaced":false,"shadows":")" +
                         (tmp / "toolboxes/mytools") + R"("},"ok":true})" + "\n\n200");

  Reply listed = apiRequest("GET", "/api/toolboxes");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto rows = nlohmann::json::parse(listed.body)["toolboxes"];
  ASSERT_GE(rows.size(), 1u) << listed.body;
  EXPECT_EQ(rows[0], nlohmann::json::parse(
                         R"({"id":"mytools","name":"Imported Tools","source":"library"})"));

  // A launch by that id takes the library's seed; export packs the instance's toolbox.
  auto launched = testing::launchServer(kApi, "mytools");
  ASSERT_TRUE(launched) << daemonLog();
  const auto& [serverId, port, pid] = *launched;
  serverPid = pid;
  EXPECT_TRUE(fs::exists(tmp / ("instances/" + serverId + "/toolbox/tools/hello.js")));

  tmp.set("KESSIMBAR_OSTREL_BIN", kOstrel);
  tmp.set("FAKE_OSTREL_WARNINGS", R"(["no icon"])");
  const std::string out = tmp / "exported.kpak";
  auto [exportCode, exportOut] = cli({"export", std::to_string(port), "--out", out});
  ASSERT_EQ(exportCode, 0) << exportOut;
  EXPECT_TRUE(exportOut.starts_with("exported toolbox ")) << exportOut;
  EXPECT_NE(exportOut.find(" from " + serverId + " → " + out + "\n"), std::string::npos)
      << exportOut;
  EXPECT_TRUE(exportOut.ends_with("warning: no icon\n")) << exportOut;
  EXPECT_TRUE(fs::exists(out));

  // The command line's way: the daemon reads the seed by its path.
  const std::string other = packSeed(tmp, "other", R"({"id":"other","name":"Other Tools"})");
  auto [importCode, importOut] = cli({"toolbox", "import", other});
  ASSERT_EQ(importCode, 0) << importOut;
  EXPECT_EQ(importOut, "imported \"Other Tools\" (other) → " + lib +
                           "/other.kpak\nIt now appears in the launch picker (webui + setup).\n");
  auto [listCode, listOut] = cli({"toolbox"});
  EXPECT_EQ(listCode, 0) << listOut;
  EXPECT_TRUE(
      listOut.starts_with("mytools            library   Imported Tools\n"
                          "other              library   Other Tools\n"))
      << listOut;

  auto [removeCode, removeOut] = cli({"toolbox", "remove", "mytools"});
  EXPECT_EQ(removeCode, 0) << removeOut;
  EXPECT_EQ(removeOut, "Removed from the library. Instances launched from it are untouched.\n");
  EXPECT_FALSE(fs::exists(lib + "/mytools.kpak"));
  EXPECT_TRUE(fs::exists(tmp / ("instances/" + serverId + "/toolbox/tools/hello.js")));
  std::tie(removeCode, removeOut) = cli({"toolbox", "remove", "mytools"});
  EXPECT_EQ(removeCode, 1);
  EXPECT_EQ(removeOut, "peer: HTTP 404: {\"error\":\"no library seed for mytools\"}\n");
  shutDown();
}

}  // namespace
}  // namespace kessimbar::e2e
