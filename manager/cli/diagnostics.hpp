// The diagnostic commands `logs` and `profile`.
//
// tailFile(path, n) reads at most the last 256 KiB of a text file, drops every trailing
// newline, splits at "\n" ("\r" stays part of a line) and keeps the last n lines; an empty file
// is one empty line. Its errors are the open, stat, seek or read error unchanged.
//
// logs <serverId|port> [-n lines] prints the last lines (50 unless a valid -n says otherwise) of
// server.log, server.err.log and cloudflared.log in the instance's logs folder, each under
// "==> <path> (last N lines) <==" and followed by an empty line; files that cannot be read are
// skipped. A positive integer target is a port (the first instance, in name order, whose
// config.json names it); anything else is an instance id, refused before any path is built when
// it cannot name a folder ("logs: invalid server id %q").
//
// profile prints the node profile the running daemon reports; profile set always-on
// true|false (also yes/no, on/off) stores the declaration in manager-config.json without the
// daemon.
//
// Handlers print results on the output stream, failures on the error stream, and return 0, 1
// or 2 (usage). The daemon's API ports are an option for tests.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager {

common::Result<std::vector<std::string>> tailFile(const std::string& path, int n);

int runLogsCLI(const cli::Args& args, cli::CliIO& io);
int runProfileCLI(const cli::Args& args, cli::CliIO& io);
int runProfileCLIWith(const cli::Args& args, cli::CliIO& io,
                      const cli::DaemonClientOptions& options);

}  // namespace kessimbar::manager
