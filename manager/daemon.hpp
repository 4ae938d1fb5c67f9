// The manager daemon: start-up, the wait for SIGINT/SIGTERM, and shutdown.
//
// Start-up, in order (a fatal step logs its message and ends with status 1 at once, undoing
// nothing): logger with microseconds; the banner; an exclusive lock on the instances root's
// lock file (kDaemonLockFile, opened for reading and writing, as a network filesystem's locks
// need), held until the process ends ("another manager daemon is already running on the
// instances root <root> — ..." when another daemon holds it, whatever
// KESSIMBAR_ALLOW_SECOND_MANAGER says; on a filesystem without locks one warning line and no
// lock); unless KESSIMBAR_ALLOW_SECOND_MANAGER is non-empty, the host-wide start lock
// (options.startLock, waited for at most options.startLockWait, held until the listeners are
// up) and then refusal when another manager daemon answers on this host's API ports (any
// certificate; only its reported machine host counts); toolboxes root and server source; the
// server registry (with its sweep) and the empty private-vault table; the start-up restore of
// the instances root (its error is logged and the start goes on; its auto-restarts keep running
// in the background); the trust stores
// ("app credentials: %v", "server bindings: %v"); the identity certificate ("manager TLS cert:
// %v"); the pairing codes and the API context; the API listener ("API startup failed: %v");
// LAN discovery ("discovery failed: %v"); the secret-store notice; the keepalive supervisor;
// the public tunnels' connectors restored, then their keepalive; then "Manager is running.
// Press Ctrl+C to stop." and the signal wait. Restarts re-point a server's public tunnel
// (repointTunnel is installed as the restart hook at the start).
//
// Shutdown: "Shutting down...", the daemon-stop servers are ended (stopWithManagerServers),
// the supervisor's loop stops, then the registry's sweep, and the process ends with status 0
// without tearing down the listeners or waiting for requests, restarts or respawns in progress.
// An in-process run (exitProcess false) waits for the restore's restarts and the supervisor's
// respawns before it returns, so nothing outlives the objects they use.
//
// SIGINT and SIGTERM are blocked in every thread the daemon starts and taken by the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/api/api.hpp"
#include "manager/cli_io.hpp"
#include "manager/core/restore.hpp"
#include "manager/core/supervisor.hpp"
#include "manager/discovery/discovery.hpp"
#include "manager/tunnels/tunnels.hpp"

namespace kessimbar::manager {

// The host-wide lock a daemon holds from its second-manager probe until it listens, and how
// long a start waits for another daemon's start that holds it.
inline constexpr std::string_view kManagerStartLock = "kessimbar-manager-start";
inline constexpr std::chrono::milliseconds kManagerStartLockWait{60'000};

struct DaemonOptions {
  ApiListenOptions api;
  DiscoveryOptions discovery;
  // Ports probed for an already running manager; default the API ports.
  std::vector<std::uint16_t> probePorts = kApiPorts;
  // The start lock's name (platform/host_lock.hpp); "" takes none (in-process tests).
  std::string startLock = std::string(kManagerStartLock);
  std::chrono::milliseconds startLockWait = kManagerStartLockWait;
  // Waits for the stop request; default: SIGINT or SIGTERM.
  std::function<void()> waitForStop;
  // Ends the process at once after a fatal step or the shutdown (std::_Exit after flushing);
  // false returns the status instead (tests).
  bool exitProcess = true;
  // Ends the process after POST /api/shutdown has stopped the daemon-stop servers; empty: the
  // process exits with status 0 — or, for an in-process run (exitProcess false), nothing ends
  // and the caller's waitForStop decides.
  std::function<void()> shutdownExit;
  // Called with the context once the daemon is running (tests).
  std::function<void(ApiContext&)> onRunning;
  // The restart of the start-up restore and of the supervisor's respawns; empty:
  // AutoRestartServer (tests inject a fake).
  RestartFunc restart;
  // The supervisor's sweep period (tests shorten it).
  std::chrono::milliseconds supervisorPeriod = kSupervisorPeriod;
  // The tunnel keepalive's period (tests shorten it).
  std::chrono::milliseconds tunnelKeepalivePeriod = kTunnelKeepalivePeriod;
};

int runDaemon(cli::CliIO& io, const DaemonOptions& options = {});

// The daemon role of the kessimbar-manager process (StartupSteps::daemon).
int daemonMain(cli::CliIO& io);

}  // namespace kessimbar::manager
