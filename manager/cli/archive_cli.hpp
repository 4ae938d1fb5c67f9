// The `archive` command: a thin client of the daemon's /api/archives routes.
//
//   archive [list]                               GET /api/archives
//   archive create <toolboxId>                   POST /api/archives
//   archive delete <toolboxId>                   DELETE /api/archives/<toolboxId>
//   archive rights <toolboxId>                   GET /api/archives/<toolboxId>/rights
//   archive allow|deny <toolboxId> read|push <key-fingerprint-prefix>
//                                                POST /api/archives/<toolboxId>/rights
//
// The daemon is looked up first (none: "archive: <error>", exit 1, whatever the verb); usage
// errors then exit 2; request failures print peerAPI's texts and exit 1. A toolbox id placed
// in a request path is escaped as one path segment.
#pragma once

#include "manager/cli/daemon_client.hpp"

namespace kessimbar::manager::cli {

int runArchiveCLI(const Args& args, CliIO& io);
int runArchiveCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

}  // namespace kessimbar::manager::cli
