// The `companion` command: the manager executable in the role that serves the desktop
// application (manager/companion/ holds its routes, gates and lookup).
//
//   kessimbar-manager companion [--announce-json] [--port N]
//
// --port takes the next argument as a decimal number (0 or below: any free port; a "--port"
// with nothing after it is ignored). A value that does not parse ends with status 2 and
// "companion: bad --port %q"; any other argument (also --port=N) with "companion: unknown flag
// %q". A port above 65535 is not cut to 16 bits: "companion: listen tcp: address N: invalid
// port", status 1, as any other listen failure ("companion: <error>").
//
// The companion listens on 127.0.0.1 over plain HTTP, starts the daemon at once under the
// "with-manager" run mode when none answers, writes the announce line (with --announce-json)
// and "kessimbar-manager companion on http://127.0.0.1:<port>/[ (bearer auth)]" on standard
// error, and then serves until it is killed or a stop signal (SIGTERM, SIGINT, SIGHUP) comes.
// On a stop signal, and when the desktop that started it goes (its parent-death signal), it does
// what the app-closing notice asks (stopTheDaemonWeStarted; from then on it starts no daemon)
// and then ends by that signal.
//
// The companion's view of the manager binds the local daemon connection (pinned to
// manager-cert.pem): daemonInfo is GET /api/info within 1.5 s, any failure none.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "common/json.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"
#include "manager/companion/companion.hpp"
#include "net/https_server.hpp"

namespace kessimbar::manager::cli {

// GET /api/info of the daemon on that port over the local daemon connection, as a JSON object;
// nullopt on any failure (the status code is not looked at).
std::optional<common::json::Value> daemonInfo(int port);

// The real services: run mode, name, sibling application, daemon info, shutdown and start.
companion::CompanionServices companionServices(CliIO& io);

// A companion that serves. Destroying it stops the server.
struct RunningCompanion {
  explicit RunningCompanion(CliIO& io, bool announce, const DaemonClientOptions& probe);
  companion::CompanionServices services;
  companion::LineEmitter emitter;
  companion::CompanionDaemon daemon;
  std::unique_ptr<net::HttpsServer> server;
};

// Steps 1-8: a running companion, or the exit status of a failure (written to io.err).
std::variant<int, std::unique_ptr<RunningCompanion>> startCompanion(
    const Args& args, CliIO& io, const DaemonClientOptions& probe = {});

// startCompanion, then serves until a stop signal; returns only the exit status of a failure.
int runCompanionCLI(const Args& args, CliIO& io);

}  // namespace kessimbar::manager::cli
