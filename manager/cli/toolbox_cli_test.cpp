#include "manager/cli/toolbox_cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::ZipWriter;

using cli::testsupport::CmdRun;

// This build's API with a server registry and a toolboxes root of the test's own.
class ToolboxCliTest : public cli::testsupport::LoopbackApiTest {
 protected:
  void SetUp() override {
    RegistryOptions ro;
    ro.sweepPeriod = std::chrono::milliseconds(0);
    ctx.registry = std::make_shared<ServerRegistry>(ro);
    ctx.keys = std::make_shared<AuthorizedKeys>(machine.instancesRoot() + "/authorized-keys.json");
    ctx.toolboxesRoot = toolboxes;
    ASSERT_NO_FATAL_FAILURE(startApi());
    fs::create_directories(toolboxes + "/tools");
    testing::writeText(toolboxes + "/tools/toolbox.json", R"({"id":"tools","name":"Root Tools"})");
  }

  CmdRun run(cli::Args args, const cli::DaemonClientOptions* opts = nullptr) {
    return cli::testsupport::runCmd(
        [&](cli::CliIO& io) { return runToolboxCLIWith(args, io, opts ? *opts : options); });
  }

  std::string seed(const std::string& name, const std::string& manifest) {
    std::string path = machine / name;
    ZipWriter().file("toolbox.json", manifest).writeTo(path);
    return path;
  }

  std::string toolboxes = machine / "toolboxes";
  testing::ScopedEnv toolboxesRoot{"TOOLBOXES_ROOT", toolboxes};
  std::string lib = machine.instancesRoot() + "/toolbox-library";
};

TEST_F(ToolboxCliTest, ImportListAndRemove) {
  fs::remove_all(toolboxes + "/tools");
  CmdRun r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No toolboxes available. `toolbox import <file.kpak>` to add one.\n");

  fs::create_directories(toolboxes + "/tools");
  testing::writeText(toolboxes + "/tools/toolbox.json", "{}");
  const std::string first = seed("first.kpak", R"({"id":"tools","name":"Imported \"Tools\""})");
  // A relative file name is sent as an absolute path.
  {
    testing::ScopedCwd in(machine.path());
    r = run({"import", "first.kpak"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported \"Imported \\\"Tools\\\"\" (tools) → " + lib + "/tools.kpak\n" +
                       "note: this SHADOWS " + toolboxes + "/tools — `toolbox remove tools` " +
                       "restores it\nIt now appears in the launch picker (webui + setup).\n");
  r = run({"import", seed("again.kpak", R"({"id":"tools","name":"Again"})")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported \"Again\" (tools) → " + lib + "/tools.kpak\n" +
                       "(replaced an earlier import of the same toolbox)\n" +
                       "note: this SHADOWS " + toolboxes + "/tools — `toolbox remove tools` " +
                       "restores it\nIt now appears in the launch picker (webui + setup).\n");
  r = run({"import", seed("plain.kpak", R"({"id":"plain","name":"Pläin"})")});
  EXPECT_EQ(r.out, "imported \"Pläin\" (plain) → " + lib + "/plain.kpak\n" +
                       "It now appears in the launch picker (webui + setup).\n");

  r = run({"list", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "plain              library   Pläin\n"
            "tools              library   Again\n");

  r = run({"remove", "tools"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed from the library. Instances launched from it are untouched.\n");
  EXPECT_FALSE(fs::exists(lib + "/tools.kpak"));
  EXPECT_EQ(run({}).out,
            "plain              library   Pläin\n"
            "tools              root      tools\n");  // the shadowed folder is back
  r = run({"remove", "tools"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "peer: HTTP 404: {\"error\":\"no library seed for tools\"}\n");
  // The id stays one path segment: the route sees and refuses the whole id.
  r = run({"remove", "x?y#z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "peer: HTTP 404: {\"error\":\"invalid toolbox id \\\"x?y#z\\\"\"}\n");
}

TEST_F(ToolboxCliTest, ImportFailuresAndUsage) {
  CmdRun r = run({"import", machine / "missing.kpak"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "peer: HTTP 400: {\"error\":\"open " + (machine / "missing.kpak") +
                       ": no such file or directory\"}\n");

  struct Case {
    cli::Args args;
    std::string err;
  };
  const std::vector<Case> usages = {
      {{"import"}, "usage: kessimbar-manager toolbox import <file.kpak>\n"},
      {{"import", "a", "b"}, "usage: kessimbar-manager toolbox import <file.kpak>\n"},
      {{"remove"}, "usage: kessimbar-manager toolbox remove <toolboxId>  (library seeds only)\n"},
      {{"remove", "a", "b"},
       "usage: kessimbar-manager toolbox remove <toolboxId>  (library seeds only)\n"},
      {{"show"}, "usage: kessimbar-manager toolbox import|list|remove\n"},
  };
  for (const auto& c : usages) {
    r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }

  // Without a daemon nothing else is looked at, usage errors included.
  cli::DaemonClientOptions none;
  none.ports = {1};
  r = run({"show"}, &none);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "toolbox: no running manager on apiPorts [1]\n");
}

}  // namespace
}  // namespace kessimbar::manager
