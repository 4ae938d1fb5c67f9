// The toolbox-point commands, thin clients of the running daemon:
//
//   points                                   GET /api/points, one line per instance, hosted
//                                            origin and checkout
//   checkout <toolboxId> --from <peer> [--dir d]
//   checkout --url <git-url> [--dir d]       POST /api/checkouts (the daemon picks the source)
//   adopt <path> | adopt --scan <dir>        POST /api/checkouts/adopt or /adopt-scan
//
// Usage errors exit 2 before the daemon is looked for; a directory is made absolute against the
// current directory (so it matches the registry's keys) before it is sent. A missing daemon
// prints "<command>: <error>" and exits 1; a failed request prints peerAPI's message and
// exits 1. Ports are an option for tests.
#pragma once

#include "manager/cli/daemon_client.hpp"

namespace kessimbar::manager::cli {

// Further arguments are ignored.
int runPointsCLI(const Args& args, CliIO& io);
int runPointsCLIWith(CliIO& io, const DaemonClientOptions& options);

int runCheckoutCLI(const Args& args, CliIO& io);
int runCheckoutCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

int runAdoptCLI(const Args& args, CliIO& io);
int runAdoptCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

// The directory a checkout goes to when --dir is not given: the toolbox id, else the URL's
// last element without a final ".git" (when the element is at least 4 characters long).
std::string defaultCheckoutDir(std::string_view toolboxId, std::string_view url);

}  // namespace kessimbar::manager::cli
