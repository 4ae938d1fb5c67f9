// The `tunnel` command: set-token, up, down and status.
//
//   set-token   the provider API token from $CLOUDFLARE_API_TOKEN (trimmed), else all of
//               standard input when it is not a terminal, else a prompt read without echo;
//               stored in the manager's secret store
//   up          --server, --hostname, --zone: TunnelUp in this process, then a restart of the
//               server by the running daemon so it reads its PUBLIC_BASE_URL
//   down        --server: TunnelDown
//   status      [--server]: one line per server
//
// Server ids must be valid ids ("tunnel <word>: invalid server id %q", exit 2); --hostname and
// --zone must be DNS names ("tunnel up: invalid hostname %q" / "invalid zone %q", exit 2),
// checked before any file is written or request sent. Exit codes: 0 success, 1 failure, 2 usage.
#pragma once

#include <string_view>

#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager::cli {

int runTunnelCLI(const Args& args, CliIO& io);
// With the daemon lookup's options (tests).
int runTunnelCLIWith(const Args& args, CliIO& io, const DaemonClientOptions& options);

// A DNS name: dot-separated labels of 1 to 63 letters, digits or "-", none beginning or ending
// with "-", at most 253 characters in all.
bool validDNSName(std::string_view name);

}  // namespace kessimbar::manager::cli
