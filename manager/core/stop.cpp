#include "manager/core/stop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/restart.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/sparseimage.hpp"
#include "manager/vault/vault.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

json::Value toJSON(const StopResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.ServerID;
  if (r.Port != 0) v["port"] = r.Port;
  v["stopped"] = r.Stopped;
  return v;
}

namespace {

// Takes the server's restart lock; a restart in progress is waited for (logged once), at most
// `wait`.
common::Result<common::KeyedLocks::Lock> waitForRestarts(const std::string& serverId,
                                                         std::chrono::milliseconds wait) {
  auto lock = serverRestartLock(serverId, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  log::printf("stop: waiting for the restart of {} in progress", serverId);
  if (lock.try_lock_for(wait)) return lock;
  return common::failf(
      "restart in progress for {} (still running after {}) — stop it again once the restart "
      "has ended",
      serverId, common::formatDuration(wait));
}

// StopServer's work, with the server's restart lock held by the caller.
common::Result<StopResult> stopLocked(const std::string& serverId, const InstanceLocation& loc,
                                      ServerRegistry& registry, const StopOptions& options) {
  const std::string& instanceDir = loc.Dir;

  const auto row = registry.GetServer(serverId);
  const int port = row ? row->Port : 0;

  // The registry's pid, else the pid file's; either is ended only when it is still this
  // instance's server (identity checked). A process that cannot be judged is neither ended
  // nor reported stopped: the stop changes nothing.
  const ServerPidCheck pids = checkServerPid(instanceDir, row, options.Processes);
  if (pids.unknown) {
    return common::failf("cannot tell whether pid {} is the server of {} ({}) — not ending it",
                         *pids.unknown, serverId, pids.why);
  }
  const auto pid = pids.ours;
  if (pid) {
    log::printf("stop: killing pid={} for {}", *pid, serverId);
    killGracefully(*pid);
  }

  // server.pid goes, unless it still names a server of this instance (one this stop did not
  // end, or could not): it is then the only record left of a process that holds the port.
  const std::string serverDir = common::pathJoin({instanceDir, "server"});
  if (!checkPidFile(instanceDir, options.Processes).pid) removePidFile(instanceDir);

  // A port outside 1..65535 names nothing that could be held.
  if (port >= 1 && port <= 65535) {
    if (auto st = waitPortFree(port, options.PortFreeTimeout); !st) {
      log::printf("stop: {} (continuing — marker still written)", st.error().message());
    }
  }

  const common::PathBelow marker{instanceDir, std::string(kNoAutostartFile)};
  if (auto st = common::writeFileMode(marker, kNoAutostartMarkerText, 0644); !st) {
    return common::failWrap("write " + marker.full(), st.error());
  }

  if (loc.Private) {
    std::string mountpoint = loc.Mountpoint;
    if (mountpoint.empty()) {
      auto tp = readToolboxPathFromConfig(serverDir);
      if (tp && !tp->empty()) mountpoint = common::pathDir(*tp);
    }
    if (!mountpoint.empty()) {
      if (auto st = vault::UnmountSparseimage(mountpoint); !st) {
        log::printf("stop: unmount {}: {} (continuing)", mountpoint, st.error().message());
      }
    }
    registry.ReleaseServer(serverId);
  } else {
    registry.MarkStopped(serverId);
  }

  StopResult result;
  result.ServerID = serverId;
  result.Port = port;
  result.Stopped = pid.has_value();
  return result;
}

}  // namespace

common::Result<StopResult> StopServer(const std::string& serverId, ServerRegistry& registry,
                                      vault::PrivateVaults& vaults) {
  return StopServer(serverId, registry, vaults, StopOptions{});
}

common::Result<StopResult> StopServer(const std::string& serverId, ServerRegistry& registry,
                                      vault::PrivateVaults& vaults, const StopOptions& options) {
  auto loc = resolveInstanceDir(serverId, vaults);
  if (!loc) return common::fail(loc.error());
  auto lock = waitForRestarts(serverId, options.RestartWait);
  if (!lock) return common::fail(lock.error());
  return stopLocked(serverId, *loc, registry, options);
}

common::Status DestroyServer(const std::string& serverId, ServerRegistry& registry,
                             vault::PrivateVaults& vaults) {
  return DestroyServer(serverId, registry, vaults, StopOptions{});
}

common::Status DestroyServer(const std::string& serverId, ServerRegistry& registry,
                             vault::PrivateVaults& vaults, const StopOptions& options) {
  auto loc = resolveInstanceDir(serverId, vaults);
  if (!loc) return common::fail(loc.error());
  if (loc->Private) {
    return common::failf(
        "refusing to destroy private server {} — its vault image is the only copy of its data; "
        "delete the vault directory by hand if you truly mean it",
        serverId);
  }
  // Any kind of entry counts: a vault folder that is not loaded is still the only copy of data.
  struct stat st {};
  const std::string meta = common::pathJoin({loc->Dir, std::string(vault::kVaultMetaFile)});
  if (::lstat(meta.c_str(), &st) == 0) {
    return common::failf("refusing to destroy {}: {} contains vault files", serverId, loc->Dir);
  }

  // Held until the folder is gone: a restart waiting for it then finds no instance to start.
  auto lock = waitForRestarts(serverId, options.RestartWait);
  if (!lock) return common::failWrap("stop before destroy", lock.error());
  if (auto stopped = stopLocked(serverId, *loc, registry, options); !stopped) {
    return common::failWrap("stop before destroy", stopped.error());
  }

  std::error_code ec;
  std::filesystem::remove_all(loc->Dir, ec);
  if (ec) {
    return common::failWrap("remove instance dir",
                            common::Error::fromErrno("unlinkat " + loc->Dir, ec.value()));
  }
  registry.ReleaseServer(serverId);
  log::printf("destroy: removed instance {} ({})", serverId, loc->Dir);
  return {};
}

void clearNoAutostart(const std::string& instanceDir) {
  const std::string marker = common::pathJoin({instanceDir, std::string(kNoAutostartFile)});
  if (::unlink(marker.c_str()) == 0) {
    log::printf("cleared {} in {} (explicit start)", kNoAutostartFile, instanceDir);
  }
}

}  // namespace kessimbar::manager
