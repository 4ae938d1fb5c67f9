// The `setup` first-run wizard: launch a server through the running daemon, optionally set it up
// for sign-in sessions, write its .env.kessimbar, restart it so that it reads the file, and queue
// its first administrators in the server's user database.
//
// Interactive means: no --yes, and standard input is a terminal. Only then are the toolbox, the
// authorization mode and the administrators asked for (promptLine, one buffered reader for every
// question); otherwise a missing required value is a usage error (exit 2).
//
// Sign-in settings that end up in .env.kessimbar (the web client id and secret, the desktop
// client id, the public base address) are refused when they hold a line break or NUL: one such
// value would add lines of its own choosing to the file. The file is written 0600 through a
// temporary file, also over an existing one.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager::cli {

struct SetupOptions {
  DaemonClientOptions daemon;
  // Whether standard input counts as a terminal; nullopt asks the platform.
  std::optional<bool> stdinTerminal;
};

int runSetupCLI(const Args& args, CliIO& io);
int runSetupCLIWith(const Args& args, CliIO& io, const SetupOptions& options);

}  // namespace kessimbar::manager::cli
