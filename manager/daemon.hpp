// The manager daemon: start-up, the wait for SIGINT/SIGTERM, and shutdown.
//
// Start-up, in order (a fatal step logs its message and ends with status 1 at once, undoing
// nothing): logger with microseconds; the banner; unless KESSIMBAR_ALLOW_SECOND_MANAGER is
// non-empty, refusal when another manager daemon answers on this host's API ports (any
// certificate; only its reported machine host counts); toolboxes root and server source; the
// server registry (with its sweep) and the empty private-vault table; the trust stores
// ("app credentials: %v", "server bindings: %v"); the identity certificate ("manager TLS cert:
// %v"); the pairing codes and the API context; the API listener ("API startup failed: %v");
// LAN discovery ("discovery failed: %v"); the secret-store notice; then "Manager is running.
// Press Ctrl+C to stop." and the signal wait.
//
// Shutdown: "Shutting down...", the daemon-stop servers are ended (stopWithManagerServers),
// the registry's sweep stops, and the process ends with status 0 without tearing down the
// listeners or waiting for requests in progress.
//
// SIGINT and SIGTERM are blocked in every thread the daemon starts and taken by the wait.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "manager/api/api.hpp"
#include "manager/cli/cli_io.hpp"
#include "manager/discovery/discovery.hpp"

namespace kessimbar::manager {

struct DaemonOptions {
  ApiListenOptions api;
  DiscoveryOptions discovery;
  // Ports probed for an already running manager; default the API ports.
  std::vector<std::uint16_t> probePorts = kApiPorts;
  // Waits for the stop request; default: SIGINT or SIGTERM.
  std::function<void()> waitForStop;
  // Ends the process at once after a fatal step or the shutdown (std::_Exit after flushing);
  // false returns the status instead (tests).
  bool exitProcess = true;
  // Called with the context once the daemon is running (tests).
  std::function<void(ApiContext&)> onRunning;
};

int runDaemon(cli::CliIO& io, const DaemonOptions& options = {});

// The daemon role of the kessimbar-manager process (StartupSteps::daemon).
int daemonMain(cli::CliIO& io);

}  // namespace kessimbar::manager
