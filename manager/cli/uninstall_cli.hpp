// The `uninstall` command: take the manager off this machine as far as it can itself.
//
// Without --yes it prints its plan and changes nothing. With --yes, after the plan: a running
// daemon is shut down first (as `service stop` does; one that will not stop ends the command
// with nothing changed, so it cannot restart what is stopped next), every instance folder's
// server is stopped and the folder held down (".no-autostart" reading "written by uninstall"),
// the tunnel connectors are stopped, the login registration removed, and the install folder
// removed when the executable runs from one of systemInstallRoots(). --purge also deletes the
// secret store's master key, the manager's log and the whole instances root.
//
// Only a pid that the identity check finds to be the instance's server (checkPidFile) is
// ended; a pid file naming another process leaves that process alone, and the file is removed
// all the same. A pid whose process cannot be judged (another user's, hidden) is left running
// with its pid file and reported on standard error ("uninstall: cannot tell whether pid %d is
// the server of %s (%v) — left running, server.pid kept"). A connector that cannot be stopped,
// or cannot be told apart, is reported on standard error ("uninstall: tunnel connector of %s:
// %v") and keeps its pid file. Either way the run goes on; without --purge it ends "done" (exit
// 0). With --purge such an instance folder (where a process may still run in it) is kept with
// everything in it while the rest of the instances root goes: each is reported ("uninstall:
// kept %s: a process there could not be judged"), and the run ends with "uninstall: not done:
// %d instance folder(s) kept in %s — end the processes named above, then delete what is left
// by hand" on standard error, exit 1, after the remaining steps.
// Recursive removals never follow a symbolic link.
#pragma once

#include <string>
#include <vector>

#include "manager/cli/service_cli.hpp"
#include "manager/cli_io.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager::cli {

// The candidate install roots: /opt/kessimbar/manager, ~/Library/Application Support/Kessimbar/
// Manager, ~/.local/share/Kessimbar/manager, /Library/Application Support/Kessimbar/Manager (the
// two home-based ones only when the home folder is known).
std::vector<std::string> systemInstallRoots();

// The root R of `roots` (in order) such that `exePath` begins with R + "/"; "" when none does.
std::string installDirFor(const std::string& exePath, const std::vector<std::string>& roots);
// installDirFor of this program's path (platform::programPath, symbolic links resolved) and
// systemInstallRoots().
std::string detectInstallDir();

// Stops every instance folder's trusted server and writes the hold-down markers; an empty or
// unreadable root does nothing. Progress lines go to `out`, processes left running for want of
// a look at them to `err`. Returns the names of the folders whose server could not be judged.
std::vector<std::string> stopAllInstances(const std::string& root, std::ostream& out,
                                          std::ostream& err,
                                          const platform::ProcessReader& reader = {});

// Deletes the manager's log (managerLogPath()); failures are ignored, and no folder is created.
void removeManagerLogs();

int runUninstallCLI(const Args& args, CliIO& io);
// `reader` is how server and connector processes are looked at (tests hand in a refused one).
int runUninstallCLIWith(const Args& args, CliIO& io, const ServiceOptions& options,
                        const platform::ProcessReader& reader = {});

}  // namespace kessimbar::manager::cli
