#include "manager/daemon.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli/dispatch.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/restart.hpp"
#include "manager/core/restore.hpp"
#include "manager/core/supervisor.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/roots/roots.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/tunnels.hpp"
#include "manager/webui/webui.hpp"
#include "platform/folders.hpp"
#include "platform/host_lock.hpp"

namespace kessimbar::manager {

namespace log = common::log;

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void waitForSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

// The daemon's hold on its instances root (created 0700 when nothing is there): an exclusive
// lock on the root's lock file for as long as the daemon runs, so two daemons never share one
// root, whatever KESSIMBAR_ALLOW_SECOND_MANAGER says. On a filesystem without locks the daemon
// holds nothing and says so in one line: only the second-manager probe then keeps a second
// daemon off the root. The error is the fatal message.
common::Result<common::OwnedFd> holdInstancesRoot() {
  auto root = resolveInstancesRoot();
  if (!root) return common::failf("instances root: {}", root.error().message());
  if (!common::lexists(*root)) {
    if (auto st = common::mkdirAll(*root, 0700); !st) {
      return common::failf("instances root: {}", st.error().message());
    }
  }
  auto held = common::tryLockFile(common::pathJoin({*root, std::string(kDaemonLockFile)}));
  if (held) return held;
  const int err = held.error().sysErrno();
  if (err == EWOULDBLOCK) {
    return common::failf(
        "another manager daemon is already running on the instances root {} — a second "
        "manager needs an instances root of its own (KESSIMBAR_INSTANCES_ROOT)",
        *root);
  }
  if (common::lockUnsupported(err)) {
    log::printf(
        "warning: the instances root cannot be locked ({}); only the check for a running "
        "manager keeps a second daemon off it",
        held.error().message());
    return common::OwnedFd();
  }
  return common::failf("instances root: {}", held.error().message());
}

// The host-wide start lock (platform/host_lock.hpp), held from the second-manager probe until
// the API listens: of two daemons that start at the same moment, the later one probes only once
// the earlier one answers or has ended. A start that finds it taken says so once and waits, at
// most options.startLockWait; past that, or when the lock cannot be had at all, it goes on
// without (one line) and the probe alone decides. None when options.startLock is empty.
common::OwnedFd holdManagerStart(const DaemonOptions& options) {
  if (options.startLock.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + options.startLockWait;
  bool waiting = false;
  for (;;) {
    auto held = platform::tryHostLock(options.startLock);
    if (held) return std::move(*held);
    if (held.error().sysErrno() != EADDRINUSE) {
      log::printf("warning: {}; only the check for a running manager guards this start",
                  held.error().message());
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::printf(
          "warning: another manager daemon has been starting on this host for {}; going on "
          "without waiting for it",
          common::formatDuration(options.startLockWait));
      return {};
    }
    if (!waiting) {
      log::print("Another manager daemon is starting on this host; waiting for it.");
      waiting = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The refusal to start beside a manager daemon that already answers on this host's API ports
// (only its reported machine host counts).
std::optional<std::string> secondManagerRefusal(const DaemonOptions& options) {
  cli::DaemonClientOptions probe;
  probe.ports = options.probePorts;
  auto running = cli::probeSecondManager(probe);
  if (!running) return std::nullopt;
  return fmt::format(
      "a manager is already running on this host (API :{}) — use the CLI to talk to it, or set "
      "KESSIMBAR_ALLOW_SECOND_MANAGER=1 to force a second instance",
      *running);
}

// The context's roots, the server registry (with its sweep) and the empty private-vault table.
std::unique_ptr<ApiContext> newDaemonContext() {
  auto ctx = std::make_unique<ApiContext>();
  ctx->toolboxesRoot = resolveToolboxesRoot();
  ctx->serverSource = resolveServerSource();
  log::printf("Toolboxes root: {}", ctx->toolboxesRoot);
  log::printf("Server source: {}", ctx->serverSource);
  ctx->registry = NewServerRegistry();
  ctx->privateVaults = std::make_shared<vault::PrivateVaults>();
  return ctx;
}

// The restart that the start-up restore and the supervisor use: the injected one, else
// AutoRestartServer, holding the registry and the vaults for as long as it runs.
RestartFunc daemonRestart(const DaemonOptions& options, const ApiContext& ctx) {
  if (options.restart) return options.restart;
  return [registry = ctx.registry, vaults = ctx.privateVaults](
             const std::string& serverId, const AutoRestartBasis& basis) {
    return AutoRestartServer(serverId, basis, *registry, *vaults);
  };
}

// The trust stores, the identity certificate, the pairing codes and the route handlers. The
// error is the fatal message.
common::Status prepareAPI(ApiContext& ctx, const DaemonOptions& options) {
  auto keys = LoadAuthorizedKeys();
  if (!keys) return common::failf("app credentials: {}", keys.error().message());
  ctx.keys = *keys;
  auto bindings = LoadServerBindings();
  if (!bindings) return common::failf("server bindings: {}", bindings.error().message());
  ctx.bindings = *bindings;
  auto peers = LoadPeers();
  if (!peers) return common::failf("peers: {}", peers.error().message());
  ctx.peers = *peers;
  auto archiveRights = LoadArchiveRights();
  if (!archiveRights) return common::failf("archive rights: {}", archiveRights.error().message());
  ctx.archiveRights = *archiveRights;
  auto checkouts = LoadCheckouts();
  if (!checkouts) return common::failf("checkouts: {}", checkouts.error().message());
  ctx.checkouts = *checkouts;

  auto identity = loadOrCreateManagerCert();
  if (!identity) return common::failf("manager TLS cert: {}", identity.error().message());
  log::printf("API TLS cert fingerprint: {}", identity->fingerprint);

  ctx.pairing = std::make_shared<PairingCodes>();
  ctx.identity = *identity;
  ctx.certFingerprint = identity->fingerprint;
  ctx.webFiles = webuiFiles();
  installAPIRoutes(ctx);
  if (options.shutdownExit) {
    ctx.ops.exitProcess = options.shutdownExit;
  } else if (!options.exitProcess) {
    ctx.ops.exitProcess = nullptr;
  }
  return {};
}

// The API listener (which stores its port in the context before it answers) and the LAN
// discovery responder. The error is the fatal message.
common::Status startListeners(ApiContext& ctx, const DaemonOptions& options) {
  auto apiPort = startAPI(ctx, ctx.identity, options.api);
  if (!apiPort) return common::failf("API startup failed: {}", apiPort.error().message());
  auto discoveryPort = startDiscoveryListener(*apiPort, ctx.certFingerprint, options.discovery);
  if (!discoveryPort) {
    return common::failf("discovery failed: {}", discoveryPort.error().message());
  }
  ctx.discoveryPort = *discoveryPort;
  return {};
}

}  // namespace

int runDaemon(cli::CliIO& io, const DaemonOptions& options) {
  auto finish = [&](int status) {
    if (options.exitProcess) {
      io.out.flush();
      io.err.flush();
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(status);
    }
    return status;
  };
  auto fatal = [&](const std::string& message) {
    log::print(message);
    return finish(1);
  };

  // The signal wait takes SIGINT/SIGTERM; every thread started from here on inherits the mask.
  if (!options.waitForStop) {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  log::setMicroseconds(true);
  log::printf("Kessimbar Manager {} starting...", managerVersion);
  auto rootHeld = holdInstancesRoot();
  if (!rootHeld) return fatal(rootHeld.error().message());
  common::OwnedFd startHeld;
  if (platform::getEnv("KESSIMBAR_ALLOW_SECOND_MANAGER").empty()) {
    startHeld = holdManagerStart(options);
    if (auto refusal = secondManagerRefusal(options)) return fatal(*refusal);
  }

  setRepointTunnelHook(repointTunnel);
  auto ctx = newDaemonContext();
  const RestartFunc restart = daemonRestart(options, *ctx);
  // Declared after the context, so an in-process run joins the auto-restarts before the
  // context goes.
  RestoreTasks restoreTasks;
  RestoreOptions restoreOptions;
  restoreOptions.restart = restart;
  if (auto st = restoreRegistry(*ctx->registry, *ctx->privateVaults, restoreTasks, restoreOptions);
      !st) {
    log::printf("restore: {} (continuing with empty registry)", st.error().message());
  }

  if (auto st = prepareAPI(*ctx, options); !st) return fatal(st.error().message());
  if (auto st = startListeners(*ctx, options); !st) return fatal(st.error().message());
  startHeld.reset();
  log::printf("Secret store: {} (falls back to server .env when unavailable)", kSecretStoreBackend);

  SupervisorOptions supervisorOptions;
  supervisorOptions.period = options.supervisorPeriod;
  supervisorOptions.restart = restart;
  Supervisor supervisor(ctx->registry, supervisorOptions);
  supervisor.start();

  restoreTunnels();
  TunnelKeepalive tunnelKeepalive(options.tunnelKeepalivePeriod);
  tunnelKeepalive.start();

  log::print("Manager is running. Press Ctrl+C to stop.");
  if (options.onRunning) options.onRunning(*ctx);
  if (options.waitForStop) {
    options.waitForStop();
  } else {
    waitForSignal();
  }

  log::print("Shutting down...");
  stopWithManagerServers(*ctx->registry, *ctx->privateVaults);
  supervisor.stop();
  tunnelKeepalive.stop();
  ctx->registry->Stop();
  if (options.exitProcess) return finish(0);
  // In-process runs (tests) tear the listener down before the context goes.
  if (ctx->server) ctx->server->stop(std::chrono::milliseconds(0));
  return 0;
}

int daemonMain(cli::CliIO& io) { return runDaemon(io, DaemonOptions{}); }

}  // namespace kessimbar::manager
