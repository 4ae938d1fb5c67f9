// The `service` command: the run mode (who starts the daemon) and stopping a running daemon.
//
//   service mode              "run mode: <mode>"
//   service mode <value>      setRunMode(value): "run mode set to <value>", or "service: <error>"
//   service status            as `mode` alone
//   service install           setRunMode("login")
//   service uninstall         setRunMode("manual")
//   service stop              stopManagerDaemon: "no manager daemon is running" (exit 0),
//                             "manager daemon stopped" (exit 0) or "service stop: <error>"
// "--system" anywhere is removed first; it refuses install and uninstall (exit 2) because this
// build installs no system-wide service, and means nothing to the other subcommands.
//
// stopManagerDaemon never kills a process: it asks the daemon found by findManagerAPI to shut
// down (POST /api/shutdown) and then looks for it again, the first look right after the answer,
// up to `stopAttempts` looks `stopInterval` apart. Uninstall stops a running daemon with it too.
#pragma once

#include <chrono>

#include "common/error.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli_io.hpp"

namespace kessimbar::manager::cli {

struct ServiceOptions {
  DaemonClientOptions daemon;
  int stopAttempts = 40;
  std::chrono::milliseconds stopInterval{250};
};

enum class DaemonStop { NotRunning, Stopped };

// Errors: the shutdown request's ("daemon shutdown: http 403", a transport error), or
// "daemon did not exit within 10s" after the last look (the text names the specified wait).
common::Result<DaemonStop> stopManagerDaemon(const ServiceOptions& options = {});

int runServiceCLI(const Args& args, CliIO& io);
int runServiceCLIWith(const Args& args, CliIO& io, const ServiceOptions& options);

}  // namespace kessimbar::manager::cli
