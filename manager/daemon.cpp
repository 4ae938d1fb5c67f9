#include "manager/daemon.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "common/log.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/cli/dispatch.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/restart.hpp"
#include "manager/core/restore.hpp"
#include "manager/core/supervisor.hpp"
#include "manager/roots/roots.hpp"
#include "manager/secrets/secrets.hpp"
#include "platform/folders.hpp"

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

  if (platform::getEnv("KESSIMBAR_ALLOW_SECOND_MANAGER").empty()) {
    cli::DaemonClientOptions probe;
    probe.ports = options.probePorts;
    if (auto running = cli::probeSecondManager(probe)) {
      return fatal(fmt::format(
          "a manager is already running on this host (API :{}) — use the CLI to talk to it, or "
          "set KESSIMBAR_ALLOW_SECOND_MANAGER=1 to force a second instance",
          *running));
    }
  }

  auto ctx = std::make_unique<ApiContext>();
  ctx->toolboxesRoot = resolveToolboxesRoot();
  ctx->serverSource = resolveServerSource();
  log::printf("Toolboxes root: {}", ctx->toolboxesRoot);
  log::printf("Server source: {}", ctx->serverSource);

  ctx->registry = NewServerRegistry();
  ctx->privateVaults = std::make_shared<vault::PrivateVaults>();

  // Restore and the supervisor restart through this; it keeps the registry and the vaults
  // alive for as long as a restart runs.
  RestartFunc restart = options.restart;
  if (!restart) {
    restart = [registry = ctx->registry,
               vaults = ctx->privateVaults](const std::string& serverId) -> common::Status {
      auto result = RestartServer(serverId, "", *registry, *vaults);
      if (!result) return common::fail(result.error());
      return {};
    };
  }
  // Declared after the context, so an in-process run joins the auto-restarts before the
  // context goes.
  RestoreTasks restoreTasks;
  RestoreOptions restoreOptions;
  restoreOptions.restart = restart;
  if (auto st = restoreRegistry(*ctx->registry, *ctx->privateVaults, restoreTasks, restoreOptions);
      !st) {
    log::printf("restore: {} (continuing with empty registry)", st.error().message());
  }

  auto keys = LoadAuthorizedKeys();
  if (!keys) return fatal(fmt::format("app credentials: {}", keys.error().message()));
  ctx->keys = *keys;
  auto bindings = LoadServerBindings();
  if (!bindings) return fatal(fmt::format("server bindings: {}", bindings.error().message()));
  ctx->bindings = *bindings;

  auto identity = loadOrCreateManagerCert();
  if (!identity) return fatal(fmt::format("manager TLS cert: {}", identity.error().message()));
  log::printf("API TLS cert fingerprint: {}", identity->fingerprint);

  ctx->pairing = std::make_shared<PairingCodes>();
  ctx->identity = *identity;
  ctx->certFingerprint = identity->fingerprint;
  ctx->webFiles = placeholderWebFiles();
  installAPIRoutes(*ctx);
  if (options.shutdownExit) {
    ctx->ops.exitProcess = options.shutdownExit;
  } else if (!options.exitProcess) {
    ctx->ops.exitProcess = nullptr;
  }

  auto apiPort = startAPI(*ctx, ctx->identity, options.api);
  if (!apiPort) return fatal(fmt::format("API startup failed: {}", apiPort.error().message()));
  ctx->httpPort = *apiPort;

  auto discoveryPort = startDiscoveryListener(*apiPort, ctx->certFingerprint, options.discovery);
  if (!discoveryPort) {
    return fatal(fmt::format("discovery failed: {}", discoveryPort.error().message()));
  }
  ctx->discoveryPort = *discoveryPort;

  log::printf("Secret store: {} (falls back to server .env when unavailable)",
              kSecretStoreBackend);

  SupervisorOptions supervisorOptions;
  supervisorOptions.period = options.supervisorPeriod;
  supervisorOptions.restart = restart;
  Supervisor supervisor(ctx->registry, supervisorOptions);
  supervisor.start();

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
  ctx->registry->Stop();
  if (options.exitProcess) return finish(0);
  // In-process runs (tests) tear the listener down before the context goes.
  if (ctx->server) ctx->server->stop(std::chrono::milliseconds(0));
  return 0;
}

int daemonMain(cli::CliIO& io) { return runDaemon(io, DaemonOptions{}); }

}  // namespace kessimbar::manager
