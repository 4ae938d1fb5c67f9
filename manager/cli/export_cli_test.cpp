#include "manager/cli/export_cli.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/seeds/kpak.hpp"
#include "manager/seeds/seed_export.hpp"
#include "platform/runtime.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::ScopedEnv;

using CliRun = cli::testsupport::CmdRun;

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(root + "/srv1/server");
    testing::writeText(root + "/srv1/server/config.json", R"({"port":9001})");
    fs::create_directories(root + "/srv1/toolbox/lib");
    testing::writeText(root + "/srv1/toolbox/toolbox.json", R"({"id":"demo","name":"Demo"})");
    testing::writeText(root + "/srv1/toolbox/lib/a.js", "// a");
    fs::create_directories(root + "/bare/toolbox");
  }

  CliRun run(const cli::Args& args) {
    testing::ScopedCwd cwd(work);
    return cli::testsupport::runCmd([&](cli::CliIO& io) { return runExportCLI(args, io); });
  }

  // The working directory's entries.
  std::vector<std::string> workFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::IsolatedMachine machine;
  std::string root = machine.instancesRoot();
  std::string work = machine / "work";
  std::string fake = testing::fixturePath("fake-ostrel/kessimbar-ostrel");
  ScopedEnv bin{"KESSIMBAR_OSTREL_BIN", fake};
  ScopedEnv masterKey{"KESSIMBAR_MASTER_KEY", "must-not-reach-children"};
};

TEST_F(ExportTest, CommandCases) {
  const std::string toolbox = root + "/srv1/toolbox";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    cli::Args args;
    int status;
    std::string out, err;
    std::vector<std::string> files;  // the working directory afterwards
  };
  const std::vector<Case> cases = {
      {"warnings after the success line",
       {{"FAKE_OSTREL_WARNINGS", R"(["no icon","big file"])"}},
       {"srv1"},
       0,
       "exported toolbox demo from srv1 → " + work + "/demo.kpak\n",
       "warning: no icon\nwarning: big file\n",
       {"demo.kpak"}},
      {"port",
       {},
       {"9001"},
       0,
       "exported toolbox demo from srv1 → " + work + "/demo.kpak\n",
       "",
       {"demo.kpak"}},
      {"port with a sign",
       {},
       {"+9001"},
       0,
       "exported toolbox demo from srv1 → " + work + "/demo.kpak\n",
       "",
       {"demo.kpak"}},
      {"later --out wins",
       {},
       {"srv1", "--out", "first.kpak", "--out", "second.kpak"},
       0,
       "exported toolbox demo from srv1 → second.kpak\n",
       "",
       {"second.kpak"}},
      {"empty output",
       {{"FAKE_OSTREL_STDOUT", ""}},
       {"srv1"},
       1,
       "",
       "export: ostrel pack: unexpected output \"\"\n",
       {}},
      {"not JSON",
       {{"FAKE_OSTREL_STDOUT", "packed!\n"}},
       {"srv1"},
       1,
       "",
       "export: ostrel pack: unexpected output \"packed!\\n\"\n",
       {}},
      {"id leaving the folder",
       {{"FAKE_OSTREL_STDOUT", R"({"id":"../x"})"}},
       {"srv1"},
       1,
       "",
       "export: ostrel pack: unexpected output \"{\\\"id\\\":\\\"../x\\\"}\"\n",
       {}},
      {"failure with a message",
       {{"FAKE_OSTREL_EXIT", "3"}, {"FAKE_OSTREL_STDERR", "  manifest broken\n"}},
       {"srv1"},
       1,
       "",
       "export: ostrel pack: manifest broken\n",
       {}},
      {"failure without a message",
       {{"FAKE_OSTREL_EXIT", "3"}},
       {"srv1"},
       1,
       "",
       "export: ostrel pack: exit status 3\n",
       {}},
      {"explicit --out kept on failure",
       {{"FAKE_OSTREL_EXIT", "3"}},
       {"srv1", "--out", "k.kpak"},
       1,
       "",
       "export: ostrel pack: exit status 3\n",
       {"k.kpak"}},
      {"zero is an id",
       {},
       {"0"},
       1,
       "",
       "export: no toolbox for 0 (" + root + "/0/toolbox)\n",
       {}},
      {"negative is an id",
       {},
       {"-5"},
       1,
       "",
       "export: no toolbox for -5 (" + root + "/-5/toolbox)\n",
       {}},
      {"no manifest",
       {},
       {"bare"},
       1,
       "",
       "export: no toolbox for bare (" + root + "/bare/toolbox)\n",
       {}},
      {"no instance on the port", {}, {"9002"}, 1, "", "export: no instance on port 9002\n", {}},
      {"id naming another folder",
       {},
       {"../srv1"},
       1,
       "",
       "export: invalid server id \"../srv1\"\n",
       {}},
      {"--out without value", {}, {"abc", "--out"}, 2, "", "export: unknown arg \"--out\"\n", {}},
      {"stray argument", {}, {"srv1", "-o", "x"}, 2, "", "export: unknown arg \"-o\"\n", {}},
      {"no arguments",
       {},
       {},
       2,
       "",
       "usage: kessimbar-manager export <serverId|port> [--out <file.kpak>]\n",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    CliRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(workFiles(), c.files) << c.what;
    for (const auto& f : workFiles()) fs::remove(work + "/" + f);
  }
  EXPECT_FALSE(fs::exists(machine / "x.kpak"));
}

TEST_F(ExportTest, PackRunsWithTheChildEnvironmentAndWritesTheSeed) {
  const std::string log = machine / "ostrel.log";
  ScopedEnv logEnv{"FAKE_OSTREL_LOG", log};
  CliRun r = run({"srv1"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto line = common::json::parse(common::readFile(log).value());
  ASSERT_TRUE(line) << line.error().message();
  const std::string dest = work + "/.ks-export-" + std::to_string(::getpid()) + ".kpak.tmp";
  EXPECT_EQ((*line)["args"],
            common::json::Value::parse(R"(["pack",")" + root + R"(/srv1/toolbox","--out",")" +
                                       dest + R"("])"));
  EXPECT_FALSE((*line)["env"].contains("KESSIMBAR_MASTER_KEY"));
  EXPECT_EQ((*line)["env"]["PATH"], platform::childPATH());

  auto manifest = readKpakManifest(work + "/demo.kpak");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->id, "demo");
}

TEST_F(ExportTest, ResolveOstrelAndTheResultRecord) {
  {
    ScopedEnv folder{"KESSIMBAR_OSTREL_BIN", work};
    EXPECT_EQ(resolveOstrel().error().message(), "KESSIMBAR_OSTREL_BIN=" + work + " is not a file");
    CliRun r = run({"srv1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "export: KESSIMBAR_OSTREL_BIN=" + work + " is not a file\n");
  }
  {
    // Unset: found by name on the search path, else the not-found text.
    ScopedEnv unset{"KESSIMBAR_OSTREL_BIN", std::nullopt};
    ScopedEnv runtime{"KESSIMBAR_RUNTIME_DIR", machine / "no-runtime"};
    ScopedEnv path{"PATH", testing::fixturePath("fake-ostrel")};
    EXPECT_EQ(resolveOstrel().value(), fake);
    ScopedEnv empty{"PATH", machine / "empty"};
    EXPECT_EQ(resolveOstrel().error().message(),
              "kessimbar-ostrel not found — install Ostrel from https://kessimbar.example/ostrel "
              "(or set KESSIMBAR_OSTREL_BIN)");
  }
  ExportResult none{"", "demo", "/x/demo.kpak", {}};
  EXPECT_EQ(common::json::compact(toJSON(none)),
            R"({"serverId":"","toolboxId":"demo","out":"/x/demo.kpak","warnings":null})");
  ExportResult some{"s", "demo", "/x", {"w"}};
  EXPECT_EQ(common::json::compact(toJSON(some)),
            R"({"serverId":"s","toolboxId":"demo","out":"/x","warnings":["w"]})");
}

}  // namespace
}  // namespace kessimbar::manager
