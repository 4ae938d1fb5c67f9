// Restarting an existing server instance on its own port.
//
// RestartServer is the daemon's one restart path (the restart route calls it; the start-up
// auto-restart and the keepalive supervisor call it through AutoRestartServer). It finds the
// instance folder (an unlocked private vault's folder, else <instances root>/<id>) and the port
// (registry row, else config.json), optionally refreshes the server code and/or the toolbox
// ("server", "toolbox", "both"; any other text means no pull), ends the old process, waits for
// the port, reinstalls packages when a package.json changed, starts a new `node app.js`, waits
// for its /health and records the server as running in the registry.
//
// Safety and soundness:
//   - a pid from the registry or from server.pid is ended only after the identity check
//     (trustedServerPID): a pid that names another program or a node of another folder is left
//     alone;
//   - restarts of one server id are serialised by a per-id mutex (serverRestartLock; other ids
//     run side by side), which a stop or destroy of the server takes too;
//   - an automatic restart (AutoRestartServer) looks at the hold-down marker and the registry
//     row again once it holds that mutex, so a stop that came while it waited for its turn is
//     not undone; only a restart a user asked for (RestartServer) lifts the hold-down;
//   - a tarball refresh unpacks beside the server folder and replaces the code only once the
//     new tree is complete and configured, so a refused or damaged tarball leaves the server
//     folder exactly as it was; a failed git pull or merge writes the old config.json back;
//   - the toolbox's package install runs no script of its packages (NpmInstallMode::Untrusted);
//   - every config.json rewrite holds instanceConfigLock(instance folder).
//
// The public tunnel of a restarted server is re-pointed through RestartOptions::repointTunnel,
// which the tunnels area supplies; without it that step does nothing.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/keyed_locks.hpp"
#include "manager/core/launch.hpp"
#include "manager/core/registry.hpp"
#include "manager/core/restore.hpp"

namespace kessimbar::manager {

namespace vault {
class PrivateVaults;
}

struct RestartResult {
  std::string ServerID;
  int Port = 0;
  std::optional<int> OldPID;
  int NewPID = 0;

  bool operator==(const RestartResult&) const = default;
};

// {"serverId","port"[,"oldPid"],"newPid"}: oldPid omitted when no old process was ended.
common::json::Value toJSON(const RestartResult& r);

// The tunnel re-point after a successful restart: (server id, port). Its outcome is the hook's
// to log.
using RepointTunnelHook = std::function<void(const std::string& serverId, int port)>;

// The settings of a restart; the defaults are the product's behaviour.
struct RestartOptions {
  HealthWaitOptions Health;
  std::chrono::milliseconds PortFreeTimeout{10'000};
  // Replaces extractTarball inside refreshServerFromTarball when set (tests).
  std::function<common::Status(const std::string& tarball, const std::string& dest)> extract;
  // Re-points the server's public tunnel at its port; empty: the process-wide hook.
  RepointTunnelHook repointTunnel;
};

// The per-id lock held by every restart of the server for its whole run. StopServer and
// DestroyServer take it as well, so a stop that comes while a restart runs waits for it and then
// ends the process that restart started and recorded, instead of acting on the old records while
// the restart goes on to spawn a server nobody stops. Returned held (the second form: held only
// when free now); the id's entry lasts while some thread holds or waits on it (KeyedLocks).
common::KeyedLocks::Lock serverRestartLock(const std::string& serverId);
common::KeyedLocks::Lock serverRestartLock(const std::string& serverId, std::try_to_lock_t);

// The process-wide re-point hook of restarts whose options name none (the daemon installs the
// tunnels area's repointTunnel at start-up); until then no tunnel is re-pointed.
void setRepointTunnelHook(RepointTunnelHook hook);

// Restarts one server (see the file comment). Errors as the restart's steps word them, e.g.
// "server dir not found: %s (%v)", "restart: registry miss and disk fallback failed: %w",
// "server pull: %w", "server refresh: %w", "toolbox pull: %w", "restart: %w — stop whatever
// is holding port %d and retry", "respawn failed: %w", "/health after restart: %w".
common::Result<RestartResult> RestartServer(const std::string& serverId, const std::string& pull,
                                            ServerRegistry& registry, vault::PrivateVaults& vaults);
common::Result<RestartResult> RestartServer(const std::string& serverId, const std::string& pull,
                                            ServerRegistry& registry, vault::PrivateVaults& vaults,
                                            const RestartOptions& options);

// The restart of the start-up restore and of the supervisor: RestartServer with no pull mode,
// decided on `basis`. Once it holds the server's restart lock it looks again and leaves the
// server alone (Restarted false, Skipped saying why) when the registry has no row for the
// server, when the row's status or pid is no longer the basis's (a stop, a restart or a
// release came while this restart waited for its turn), or else when the hold-down marker
// ".no-autostart" is there and the basis counts it (the restore's). Skipping changes neither
// the row nor the marker. Errors as RestartServer's.
common::Result<AutoRestartOutcome> AutoRestartServer(const std::string& serverId,
                                                     const AutoRestartBasis& basis,
                                                     ServerRegistry& registry,
                                                     vault::PrivateVaults& vaults,
                                                     const RestartOptions& options = {});

// The "toolboxPath" of <serverDir>/config.json; "" when absent or null. The read or parse
// error unchanged.
common::Result<std::string> readToolboxPathFromConfig(const std::string& serverDir);

// Fast-forward pull of a git-cloned server that keeps the instance's own config.json: the file
// is held, reset with `git checkout -- config.json`, the pull runs (on failure the held bytes
// are written back), then mergeServerConfig takes the new code's capabilities. Takes
// instanceConfigLock of the instance folder (the server folder's parent).
common::Status gitPullPreservingConfig(const std::string& serverDir);

// Sets "capabilities" of the old config bytes to the list in the server folder's current
// config.json (null when it has none), keeps every other key, writes sorted keys, two-space
// indentation and a final line feed, 0644, atomically. The caller holds instanceConfigLock.
// Errors: "read new config.json: %w", "parse new config.json: %w",
// "parse instance config.json: %w", the write error.
common::Status mergeServerConfig(const std::string& serverDir, const std::string& oldConfig);

// The name prefix of the folder where a tarball refresh builds the new code and puts the old
// code aside: a hidden sibling of the server folder inside the instance folder.
inline constexpr std::string_view kRefreshStagePrefix = ".ksm-srv-refresh-";

// Replaces the code of a server that is not a git clone with a fresh extraction of the server
// source tarball, keeping "certs" and "node_modules" and the instance's config.json (except
// "capabilities"), then runs npm install (scripts included: the operator's own code). The
// tarball is unpacked into a kRefreshStagePrefix folder of the instance folder and the merged
// config.json written there; only then are the old entries (all but "certs" and "node_modules",
// which never move) renamed into that folder and the new ones into the server folder, which
// stays the same folder. A failure before that changes nothing in the server folder; a rename
// that fails undoes the renames made, and when that fails too the folder is kept and logged.
// The folder is removed on every other way out. Errors: the source and config read errors,
// "extract server tarball: %w", the merge's, "replace server code: %w", npm's. `extract`
// replaces extractTarball when given. Takes instanceConfigLock of the instance folder.
common::Status refreshServerFromTarball(
    const std::string& serverDir,
    const std::function<common::Status(const std::string&, const std::string&)>& extract = {});

// Whether `dir` needs `npm install`: it has package.json and either no node_modules, or a
// package.json strictly newer than node_modules/.package-lock.json (else node_modules itself).
bool needsNpmInstall(const std::string& dir);

}  // namespace kessimbar::manager
