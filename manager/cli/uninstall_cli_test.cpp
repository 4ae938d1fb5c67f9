/*
 * Runs the `uninstall` command inside the test process on an isolated instances root, compares the
 * plan, progress lines, errors and exit status as text, and then looks at the files and processes
 * left behind. Servers, connectors and an unrelated program are real child processes, so a stop or
 * a spared process can be observed directly. A ProcessReader that refuses to read start times
 * plays the process that cannot be judged, and a fake HTTP daemon plays the running manager. The
 * plan() helper rebuilds the expected plan from `root`, so each test adds only the lines of its
 * own case.
 */
#include "manager/cli/uninstall_cli.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "manager/cli/cli_test_support.hpp"
#include "manager/cli/run_mode.hpp"
#include "manager/core/procutil.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::cli {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testsupport::CmdRun;
using testsupport::FakeDaemon;
using testsupport::FixtureInstance;
using testsupport::httpAnswer;

// Spelled out here instead of using kSecretStoreBackend, so a changed text in the plan fails the
// tests. It is the wording of a build that seals the key to /etc/machine-id.
constexpr const char* kBackend = "machine-bound key file (sealed to /etc/machine-id)";

class UninstallTest : public ::testing::Test {
 protected:
  CmdRun uninstall(Args args, const ServiceOptions& o) {
    return testsupport::runCmd([&](CliIO& io) { return runUninstallCLIWith(args, io, o); });
  }
  CmdRun uninstall(Args args) { return uninstall(std::move(args), noDaemon()); }
  // The lookup is pointed at a port that was just free, so a manager really running on the
  // developer's machine is not found and shut down by a test.
  static ServiceOptions noDaemon() {
    ServiceOptions o;
    o.daemon.ports = {static_cast<std::uint16_t>(testing::freeTcpPort())};
    return o;
  }
  std::string plan(bool purge) const {
    std::string p =
        "Uninstall plan:\n"
        "  1. stop every managed server (hold-down markers written)\n"
        "  2. stop tunnel connectors (cloudflared)\n"
        "  3. remove the background service (the login autostart entry)\n"
        "  4. (binary not in a system install dir \u2014 left in place)\n";
    if (purge) {
      return p + fmt::format(
                     "  5. PURGE: delete {} \u2014 ALL server data, "
                     "including any private vaults\n"
                     "  6. PURGE: delete the secret-store master key ({})\n"
                     "  7. PURGE: delete manager logs\n",
                     root, kBackend);
    }
    return p + fmt::format(
                   "  (server data at {} is KEPT \u2014 add --purge to "
                   "delete it)\n",
                   root);
  }
  std::string marker(const std::string& name) const {
    return common::readFile(root + "/" + name + "/.no-autostart").value_or("<none>");
  }

  testing::IsolatedMachine machine;
  // Initialised from `machine`, so it has to be declared after it.
  std::string root = machine.instancesRoot();
};

TEST_F(UninstallTest, ArgumentsAndThePlan) {
  fs::create_directories(root + "/srv");
  const std::string usage = "usage: kessimbar-manager uninstall [--purge] --yes\n";
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string nothing = "\nNothing done. Re-run with --yes to proceed.\n";
  // A repeated --purge is accepted. "--yes --force" is refused although --yes came first, and
  // "-yes" with one dash is unknown; both give status 2 with nothing on standard output, not even
  // the plan.
  const Case cases[] = {
      {{}, 0, plan(false) + nothing, ""},
      {{"--purge", "--purge"}, 0, plan(true) + nothing, ""},
      {{"--yes", "--force"}, 2, "", "uninstall: unknown arg \"--force\"\n" + usage},
      {{"-yes"}, 2, "", "uninstall: unknown arg \"-yes\"\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = uninstall(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Checked after all the cases: none of these runs got as far as holding the folder down.
  EXPECT_EQ(marker("srv"), "<none>");
}

TEST_F(UninstallTest, YesStopsTrustedServersAndHoldsEveryFolderDown) {
  machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));  // connectors' run tokens
  // Registered first so that the check near the end sees a removal and not an entry that never
  // existed.
  ASSERT_TRUE(loginRegister());
  FixtureInstance running(root, "a-running");
  fs::create_directories(root + "/b-no-pid");
  // A pid file that names some other process: it is left running.
  fs::create_directories(root + "/c-stranger/server");
  // A live process that is not the server of c-stranger: the check must come out as "not its
  // server", and being alive it gets its own progress line.
  auto stranger = testing::startIdleNode(machine.path());
  testing::writeText(root + "/c-stranger/server.pid", std::to_string(stranger.pid()));
  // Connectors: an enabled one is stopped, one of a server without public access is not.
  fs::create_directories(root + "/e-tunnel");
  // The second argument sets whether public access is enabled, and uninstall visits only the
  // servers where it is.
  auto enabled = testsupport::startFakeConnector("e-tunnel", true);
  fs::create_directories(root + "/f-tunnel-off");
  auto disabled = testsupport::startFakeConnector("f-tunnel-off", false);
  // An old marker is replaced.
  fs::create_directories(root + "/d-held");
  testing::writeText(root + "/d-held/.no-autostart", "by hand\n");

  auto r = uninstall({"--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The lines follow the folder names in sorted order. b-no-pid and d-held have no pid and give no
  // line, and a connector that is stopped prints nothing either.
  EXPECT_EQ(r.out, plan(false) +
                       fmt::format("uninstall: stopping a-running (pid {})\n"
                                   "uninstall: leaving pid {} of c-stranger alone (not its server "
                                   "process)\n"
                                   "uninstall: done\n",
                                   running.pid(), stranger.pid()));
  // wait() gives a value once the child has ended, so this proves the stop; the stranger below
  // must still be alive.
  EXPECT_TRUE(running.child->wait().has_value());
  EXPECT_TRUE(platform::processAlive(stranger.pid()));
  EXPECT_TRUE(enabled.wait().has_value());
  EXPECT_FALSE(fs::exists(root + "/e-tunnel/cloudflared.pid"));
  EXPECT_TRUE(platform::processAlive(disabled.pid()));
  // The folders reach the marker by different ways: a stopped server, no pid file, a foreign pid
  // and an earlier marker. Each ends with the same text and mode and without a pid file.
  for (const char* name : {"a-running", "b-no-pid", "c-stranger", "d-held"}) {
    EXPECT_EQ(marker(name), "written by uninstall\n") << name;
    EXPECT_EQ(testing::fileMode(root + "/" + name + "/.no-autostart"), 0644) << name;
    EXPECT_FALSE(fs::exists(root + "/" + name + "/server.pid")) << name;
  }
  EXPECT_FALSE(loginRegistered());
  // Without --purge the server's files stay.
  EXPECT_TRUE(fs::exists(root + "/a-running/server/app.js"));
}

TEST_F(UninstallTest, AConnectorThatCannotBeStoppedIsReportedAndTheRunGoesOn) {
  machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
  fs::create_directories(root + "/srv");
  auto connector = testsupport::startFakeConnector("srv", true);
  // Started by an older build (no record of its start), and without the master key the run
  // token that tells the connector apart cannot be read.
  fs::remove(root + "/srv/cloudflared.pid.json");
  // Cleared only now, because starting the connector above needed the key for its run token.
  machine.set("KESSIMBAR_MASTER_KEY", std::nullopt);
  auto r = uninstall({"--yes"});
  // Without --purge a connector left running does not fail the command.
  EXPECT_EQ(r.status, 0);
  const std::string report = fmt::format(
      "uninstall: tunnel connector of srv: kill cloudflared (pid {}): cannot read the run token "
      "of srv: ",
      connector.pid());
  // Only the beginning is compared; the message goes on with the reason why the token could not be
  // read.
  EXPECT_TRUE(r.err.starts_with(report)) << r.err;
  // A single line break means a single report: no other step complained.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.out.ends_with("uninstall: done\n")) << r.out;
  EXPECT_EQ(marker("srv"), "written by uninstall\n");
  EXPECT_TRUE(platform::processAlive(connector.pid()));
  EXPECT_TRUE(fs::exists(root + "/srv/cloudflared.pid"));
}

// A server whose process cannot be looked at (another user's, hidden) is left running with
// its pid file, and reported; the folder is still held down.
TEST_F(UninstallTest, AServerThatCannotBeJudgedIsReportedAndKept) {
  FixtureInstance running(root, "srv");
  // Only startTicks is replaced, and it fails with EACCES as a refused read under /proc would. The
  // server itself is healthy, so the verdict rests on the refused look alone.
  platform::ProcessReader hidden;
  hidden.startTicks = [](pid_t pid) -> common::Result<std::uint64_t> {
    return common::fail(common::Error::fromErrno(fmt::format("/proc/{}/stat", pid), EACCES));
  };
  std::ostringstream out, err;
  // Called directly, so the server step runs without the daemon, connector and login steps around
  // it.
  stopAllInstances(root, out, err, hidden);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            fmt::format("uninstall: cannot tell whether pid {0} is the server of srv (pid {0} "
                        "cannot be looked at: /proc/{0}/stat: permission denied) — left running, "
                        "server.pid kept\n",
                        running.pid()));
  EXPECT_TRUE(platform::processAlive(running.pid()));
  EXPECT_EQ(readPidFile(root + "/srv"), running.pid());
  EXPECT_EQ(marker("srv"), "written by uninstall\n");
}

TEST_F(UninstallTest, PurgeDeletesKeyLogAndRoot) {
  // The second round finds no key because the first one deleted it, and its log folder is removed
  // by hand. It shows that a purge with nothing to delete still succeeds and creates nothing.
  for (bool withKeyAndLog : {true, false}) {
    fs::create_directories(root + "/srv/server");
    const std::string logDir = platform::userTempDirPath();
    if (withKeyAndLog) {
      ASSERT_TRUE(provisionMasterKey().has_value());
      testing::writeText(managerLogPath().value(), "log line\n");
    } else {
      fs::remove_all(logDir);
    }
    auto r = uninstall({"--purge", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Both rounds print the same lines except for the key message, and a missing key is reported
    // on standard output as a normal result.
    EXPECT_EQ(
        r.out,
        plan(true) +
            fmt::format("uninstall: {}\nuninstall: removed {}\nuninstall: done\n",
                        withKeyAndLog ? "master key blob deleted" : "no master key present", root));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(loadMasterKey().has_value());
    // The log is gone; without one, not even its folder was created.
    EXPECT_FALSE(fs::exists(logDir + "/kessimbar-manager.log"));
    // In the first round the folder stays and only the log file goes; in the second it was absent
    // and must stay absent.
    EXPECT_EQ(fs::exists(logDir), withKeyAndLog);
  }
}

// A purge keeps the folder of a server or connector that could not be judged, with everything
// in it (the process may still run there), removes the rest of the root, says so, and fails.
TEST_F(UninstallTest, APurgeKeepsTheFoldersOfProcessesThatCannotBeJudged) {
  machine.set("KESSIMBAR_MASTER_KEY", std::string(64, '7'));
  FixtureInstance server(root, "a-server");
  fs::create_directories(root + "/b-tunnel");
  auto connector = testsupport::startFakeConnector("b-tunnel", true);
  // A folder with no process and, below, a loose file in the root: the two kinds of entry that the
  // purge must still remove.
  fs::create_directories(root + "/c-plain/server");
  testing::writeText(root + "/manager-config.json", "{}");
  platform::ProcessReader hidden;
  hidden.startTicks = [](pid_t pid) -> common::Result<std::uint64_t> {
    return common::fail(common::Error::fromErrno(fmt::format("/proc/{}/stat", pid), EACCES));
  };

  auto r = testsupport::runCmd([&](CliIO& io) {
    // The same reader is used for the server and for the connector, so both checks fail for the
    // same reason.
    return runUninstallCLIWith({"--purge", "--yes"}, io, noDaemon(), hidden);
  });
  EXPECT_EQ(r.status, 1);
  // The key of this test comes from the environment, so there is no stored one to delete. Neither
  // "removed" nor "done" is printed, since folders were kept.
  EXPECT_EQ(r.out, plan(true) + "uninstall: no master key present\n");
  const auto hiddenWhy = [](pid_t pid) {
    return fmt::format("pid {0} cannot be looked at: /proc/{0}/stat: permission denied", pid);
  };
  // The order is that of the steps: the server, the connector, one "kept" line for each folder in
  // name order, then the summary. Two different folders are affected, hence the count of 2.
  EXPECT_EQ(
      r.err,
      fmt::format("uninstall: cannot tell whether pid {} is the server of a-server ({}) — left "
                  "running, server.pid kept\n"
                  "uninstall: tunnel connector of b-tunnel: kill cloudflared (pid {}): cannot "
                  "tell whether it is the connector of b-tunnel: {}\n"
                  "uninstall: kept {}/a-server: a process there could not be judged\n"
                  "uninstall: kept {}/b-tunnel: a process there could not be judged\n"
                  "uninstall: not done: 2 instance folder(s) kept in {} — end the processes "
                  "named above, then delete what is left by hand\n",
                  server.pid(), hiddenWhy(server.pid()), connector.pid(),
                  hiddenWhy(connector.pid()), root, root, root));
  // Kept means kept whole: the server's files, both pid files and the tunnel record are still
  // there, and both processes still run.
  EXPECT_TRUE(fs::exists(root + "/a-server/server/app.js"));
  EXPECT_EQ(readPidFile(root + "/a-server"), server.pid());
  EXPECT_TRUE(fs::exists(root + "/b-tunnel/cloudflared.pid"));
  EXPECT_TRUE(fs::exists(root + "/b-tunnel/public-access.json"));
  EXPECT_FALSE(fs::exists(root + "/c-plain"));
  EXPECT_FALSE(fs::exists(root + "/manager-config.json"));
  EXPECT_TRUE(platform::processAlive(server.pid()));
  EXPECT_TRUE(platform::processAlive(connector.pid()));
}

TEST_F(UninstallTest, PurgeRemovesLinksNotWhatTheyPointAt) {
  const std::string outside = machine / "outside";
  fs::create_directories(outside);
  testing::writeText(outside + "/keep", "x");
  fs::create_directories(root + "/srv");
  // The link lies one level down, so the recursive removal has to meet it on its way. Had it been
  // followed, outside/keep would be gone.
  fs::create_directory_symlink(outside, root + "/srv/link");
  auto r = uninstall({"--purge", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST_F(UninstallTest, AnUnresolvableRootIsAnEmptyPath) {
  // Both variables have to go for the root to be unresolvable. `root` is emptied as well so that
  // plan() prints the same empty path as the command.
  machine.set("KESSIMBAR_INSTANCES_ROOT", std::nullopt);
  machine.set("HOME", std::nullopt);
  root = "";
  auto r = uninstall({"--purge", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(plan(true))) << r.out;
  // No "removed" line comes between the key message and "done": with an empty root the deletion of
  // data is skipped. Nothing was kept either, so the status is 0.
  EXPECT_TRUE(r.out.ends_with("uninstall: no master key present\nuninstall: done\n")) << r.out;
}

TEST_F(UninstallTest, ARunningDaemonIsStoppedFirst) {
  fs::create_directories(root + "/srv");
  // The refusal has to come first. It must leave srv without a marker, and a successful round
  // before it would already have written one.
  for (int shutdownStatus : {403, 200}) {
    // The handler needs the daemon it is being passed to, which does not exist yet. The pointer is
    // filled in right after construction, before uninstall sends its shutdown request.
    FakeDaemon* self = nullptr;
    FakeDaemon daemon(root, [&](const testing::RecordedRequest& r) {
      if (r.target == "/api/shutdown") {
        // An accepted shutdown also marks the daemon as gone, so that the stop can see it
        // disappear. With 403 it stays up and the command has to give up.
        if (shutdownStatus == 200) self->gone = true;
        return httpAnswer(shutdownStatus, "{}");
      }
      return FakeDaemon::info("x");
    });
    self = &daemon;
    ServiceOptions o;
    o.daemon = daemon.options();
    // A short interval between looks keeps the wait for the daemon's end brief.
    o.stopInterval = std::chrono::milliseconds(10);
    auto r = uninstall({"--yes"}, o);
    if (shutdownStatus == 403) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "uninstall: could not stop the running daemon: daemon "
                "shutdown: http 403\n");
      EXPECT_EQ(marker("srv"), "<none>");
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, plan(false) +
                           "uninstall: stopped the running manager daemon\n"
                           "uninstall: done\n");
      EXPECT_EQ(marker("srv"), "written by uninstall\n");
    }
  }
}

TEST(UninstallInstallDir, TheExecutableMustLieBelowARoot) {
  const std::vector<std::string> roots = {"/opt/kessimbar/manager",
                                          "/home/u/.local/share/Kessimbar/manager"};
  struct Case {
    std::string exe;
    std::string dir;
  };
  // The root's own path is not below itself, and "manager2" shares the letters of the first root
  // but not its slash, so both give "". An empty path gives "" as well.
  const Case cases[] = {
      {"/opt/kessimbar/manager/kessimbar-manager", "/opt/kessimbar/manager"},
      {"/opt/kessimbar/manager/bin/kessimbar-manager", "/opt/kessimbar/manager"},
      {"/home/u/.local/share/Kessimbar/manager/kessimbar-manager",
       "/home/u/.local/share/Kessimbar/manager"},
      {"/opt/kessimbar/manager", ""},
      {"/opt/kessimbar/manager2/kessimbar-manager", ""},
      {"/usr/bin/kessimbar-manager", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(installDirFor(c.exe, roots), c.dir) << c.exe;

  // The order matters as well as the content, since installDirFor returns the first root that
  // matches.
  testing::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(systemInstallRoots(),
            (std::vector<std::string>{"/opt/kessimbar/manager",
                                      "/home/u/Library/Application Support/Kessimbar/Manager",
                                      "/home/u/.local/share/Kessimbar/manager",
                                      "/Library/Application Support/Kessimbar/Manager"}));
  // Overrides the HOME set just above; the two home-based roots drop out and the two absolute ones
  // remain.
  testing::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(systemInstallRoots().size(), 2u);
  // The test program lies in no install root.
  EXPECT_EQ(detectInstallDir(), "");
}

}  // namespace
}  // namespace kessimbar::manager::cli
