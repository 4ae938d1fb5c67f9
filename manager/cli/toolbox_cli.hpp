// The `toolbox` command: the seed library through the running daemon.
//
//   toolbox [list]             every launchable toolbox, "%-18s %-9s %s" (id, source, name)
//   toolbox import <file.kpak> imports the seed by its absolute path (the daemon reads the
//                              file, so it must be on this machine and readable by the daemon)
//   toolbox remove <toolboxId> removes a library seed; instances launched from it stay
//
// The daemon is found first ("toolbox: %v", status 1). Requests go through peerAPI, whose
// failure texts ("peer: HTTP 404: {...}") and status it returns. Usage errors print to the
// error stream and return 2. The daemon's API ports are an option for tests.
#pragma once

#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager {

int runToolboxCLI(const cli::Args& args, cli::CliIO& io);
int runToolboxCLIWith(const cli::Args& args, cli::CliIO& io,
                      const cli::DaemonClientOptions& options);

}  // namespace kessimbar::manager
