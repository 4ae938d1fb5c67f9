#include "manager/core/restart.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/archives/git.hpp"
#include "manager/archives/upstream.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/private_server.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/restore.hpp"
#include "manager/core/sources.hpp"
#include "manager/core/stop.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/roots/roots.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/private_vaults.hpp"
#include "platform/folders.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;
namespace fs = std::filesystem;

namespace {

// The entries of the server folder that a tarball refresh keeps: the instance's own, never
// replaced by what the new code ships.
constexpr std::string_view kKeptServerEntries[] = {"certs", "node_modules"};

// One lock per server id: two restarts of one server (or a restart and a stop) never
// interleave their kill, spawn and pid-file steps. An id's entry lasts only while a restart,
// stop or destroy of it holds or waits on it. Never destroyed: a thread still running at exit
// may hold one.
common::KeyedLocks& restartLocks() {
  static auto* locks = new common::KeyedLocks;
  return *locks;
}

using common::lexists;

common::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return common::fail(common::Error::fromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

common::Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return common::fail(common::Error::fromErrno("unlinkat " + path, ec.value()));
  return {};
}

bool keptServerEntry(std::string_view name) {
  return std::find(std::begin(kKeptServerEntries), std::end(kKeptServerEntries), name) !=
         std::end(kKeptServerEntries);
}

// The names in a folder, in ascending order.
common::Result<std::vector<std::string>> folderNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(common::Error::fromErrno("open " + dir, ec.value()));
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The renames made so far, so that they can be undone, newest first.
class Moves {
 public:
  common::Status move(const std::string& from, const std::string& to) {
    if (auto st = renamePath(from, to); !st) return st;
    done_.emplace_back(from, to);
    return {};
  }
  // False when a move could not be undone (each such one is logged).
  bool undo() {
    bool ok = true;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (auto st = renamePath(it->second, it->first); !st) {
        log::printf("restart: could not move {} back: {}", it->second, st.error().message());
        ok = false;
      }
    }
    done_.clear();
    return ok;
  }

 private:
  std::vector<std::pair<std::string, std::string>> done_;
};

// Puts the complete new code of `fresh` in place of the code in `serverDir`, entry by entry, so
// the server folder stays the same folder (the running server works in it and is recognised by
// it): every entry but the kept ones moves into `old`, then every entry of `fresh` whose name is
// not still taken (by a kept entry: the instance's own wins) moves in. Every rename stays on
// one file system. The caller undoes `moves` when this fails.
common::Status swapInNewCode(const std::string& serverDir, const std::string& fresh,
                             const std::string& old, Moves& moves) {
  if (::mkdir(old.c_str(), 0700) != 0) {
    return common::fail(common::Error::fromErrno("mkdir " + old, errno));
  }
  auto current = folderNames(serverDir);
  if (!current) return common::fail(current.error());
  for (const std::string& name : *current) {
    if (keptServerEntry(name)) continue;
    if (auto st = moves.move(common::pathJoin({serverDir, name}), common::pathJoin({old, name}));
        !st) {
      return st;
    }
  }
  auto incoming = folderNames(fresh);
  if (!incoming) return common::fail(incoming.error());
  for (const std::string& name : *incoming) {
    const std::string to = common::pathJoin({serverDir, name});
    if (lexists(to)) continue;
    if (auto st = moves.move(common::pathJoin({fresh, name}), to); !st) return st;
  }
  return {};
}

// The server folder's config.json, never written through a link below the server folder.
common::PathBelow serverConfig(const std::string& serverDir) { return {serverDir, "config.json"}; }

void writeConfigBack(const std::string& serverDir, const std::string& bytes) {
  if (auto st = common::writeFileAtomic(serverConfig(serverDir), bytes, 0644); !st) {
    log::printf("restart: could not write the old config.json back: {}", st.error().message());
  }
}

}  // namespace

common::KeyedLocks::Lock serverRestartLock(const std::string& serverId) {
  return restartLocks().lock(serverId);
}

common::KeyedLocks::Lock serverRestartLock(const std::string& serverId, std::try_to_lock_t) {
  return restartLocks().tryLock(serverId);
}

json::Value toJSON(const RestartResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.ServerID;
  v["port"] = r.Port;
  if (r.OldPID) v["oldPid"] = *r.OldPID;
  v["newPid"] = r.NewPID;
  return v;
}

common::Result<std::string> readToolboxPathFromConfig(const std::string& serverDir) {
  auto text = common::readFile(common::pathJoin({serverDir, "config.json"}));
  if (!text) return common::fail(text.error());
  auto doc = json::parse(*text);
  if (!doc) return common::fail(doc.error());
  std::string toolboxPath;
  json::ObjectReader reader(*doc);
  if (auto st = reader.get("toolboxPath", toolboxPath); !st) return common::fail(st.error());
  return toolboxPath;
}

common::Status mergeServerConfig(const std::string& serverDir, const std::string& oldConfig) {
  const std::string path = common::pathJoin({serverDir, "config.json"});
  auto text = common::readFile(path);
  if (!text) return common::failWrap("read new config.json", text.error());
  auto capabilities = configCapabilities(*text, "restart.newConfig");
  if (!capabilities) return common::failWrap("parse new config.json", capabilities.error());

  auto old = json::parse(oldConfig);
  if (!old) return common::failWrap("parse instance config.json", old.error());
  json::Value merged = old->is_null() ? json::Value::object() : std::move(*old);
  if (!merged.is_object()) {
    return common::failWrap("parse instance config.json",
                            json::unmarshalTypeError(merged, "map[string]interface {}"));
  }
  merged["capabilities"] = json::listOrNull(*capabilities);
  json::sortKeys(merged, true);
  return common::writeFileAtomic(serverConfig(serverDir), json::indented(merged, true), 0644);
}

common::Status gitPullPreservingConfig(const std::string& serverDir) {
  auto lock = instanceConfigLock(common::pathDir(serverDir));
  const std::string path = common::pathJoin({serverDir, "config.json"});
  auto held = common::readFile(path);
  if (held) {
    if (auto st = runGit("", {"-C", serverDir, "checkout", "--", "config.json"}); !st) return st;
  }
  if (auto st = runGitEnv("", remoteGitEnv(), {"-C", serverDir, "pull", "--ff-only"}); !st) {
    if (held) (void)common::writeFileAtomic(serverConfig(serverDir), *held, 0644);
    return st;
  }
  if (!held) return {};
  if (auto st = mergeServerConfig(serverDir, *held); !st) {
    // The instance's own settings (port, network, authorization ...) must survive a failed
    // merge; the pulled code stays.
    writeConfigBack(serverDir, *held);
    return st;
  }
  return {};
}

common::Status refreshServerFromTarball(
    const std::string& serverDir,
    const std::function<common::Status(const std::string&, const std::string&)>& extract) {
  const std::string source = resolveServerSource();
  if (!source.ends_with(".tar.gz")) {
    return common::failf(
        "server clone has no .git and source {} is not a tarball — nothing to refresh from",
        common::goQuote(source));
  }
  struct stat sst {};
  if (::stat(source.c_str(), &sst) != 0) {
    return common::failWrap("server source tarball missing",
                            common::Error::fromErrno("stat " + source, errno));
  }

  {
    const std::string instanceDir = common::pathDir(serverDir);
    auto lock = instanceConfigLock(instanceDir);
    auto oldConfig = common::readFile(common::pathJoin({serverDir, "config.json"}));
    if (!oldConfig) return common::failWrap("read instance config.json", oldConfig.error());

    // The new code is unpacked and configured beside the server folder, in a hidden folder of
    // the instance folder (one file system, so the swap is renames only), and takes the old
    // code's place only once it is complete: a refused or damaged tarball, or a new config.json
    // that cannot be merged, leaves the server folder exactly as it was.
    auto made = common::makeTempDir(instanceDir, kRefreshStagePrefix);
    if (!made) return common::fail(made.error());
    const std::string stage = std::move(*made);
    const std::string fresh = common::pathJoin({stage, "server"});
    bool keepStage = false;
    const common::Status replaced = [&]() -> common::Status {
      log::printf("restart: re-extracting server code ← {}", source);
      auto st = extract ? extract(source, fresh) : extractTarball(source, fresh);
      if (!st) return common::failWrap("extract server tarball", st.error());
      if (auto merged = mergeServerConfig(fresh, *oldConfig); !merged) return merged;
      Moves moves;
      if (auto swapped = swapInNewCode(serverDir, fresh, common::pathJoin({stage, "old"}), moves);
          !swapped) {
        if (!moves.undo()) keepStage = true;
        return common::failWrap("replace server code", swapped.error());
      }
      return {};
    }();
    if (keepStage) {
      log::printf("restart: kept {}: it still holds entries of {}", stage, serverDir);
    } else {
      (void)removeAll(stage);
    }
    if (!replaced) return replaced;
  }
  return npmInstall(serverDir, NpmInstallMode::Trusted);
}

bool needsNpmInstall(const std::string& dir) {
  std::error_code ec;
  const fs::path pkg = common::pathJoin({dir, "package.json"});
  const auto pkgTime = fs::last_write_time(pkg, ec);
  if (ec) return false;
  const fs::path modules = common::pathJoin({dir, "node_modules"});
  if (!fs::exists(modules, ec)) return true;
  fs::path stamp = modules / ".package-lock.json";
  if (!fs::exists(stamp, ec)) stamp = modules;
  const auto stampTime = fs::last_write_time(stamp, ec);
  if (ec) return true;
  return pkgTime > stampTime;
}

namespace {

// Where a restart works: the instance's folders, its port, its registry row and, for a private
// server, the vault key.
struct RestartTarget {
  std::string serverId;
  std::string instanceDir;
  std::string serverDir;
  std::string logsDir;
  std::string toolboxDir;
  std::optional<std::string> keyHex;      // private servers: the vault key for the child
  std::optional<std::string> signingKey;  // private servers: the raw key that signs /health
  std::optional<RegisteredServerEntry> row;
  int port = 0;

  bool isPrivate() const { return keyHex.has_value(); }
};

// The instance folder (an unlocked private vault's, else the id's under the root), its server,
// logs and toolbox folders, and the port (registry row, else config.json).
common::Result<RestartTarget> locateRestartTarget(const std::string& root,
                                                  const std::string& serverId,
                                                  ServerRegistry& registry,
                                                  vault::PrivateVaults& vaults) {
  RestartTarget t;
  t.serverId = serverId;
  if (auto v = vaults.FindByServerID(serverId)) {
    if (!v->Unlocked) {
      return common::failf("private vault for {} is locked — unlock first", serverId);
    }
    t.instanceDir = v->VaultDir;
    t.keyHex = vault::keyHex(v->Unlocked->Key);
    t.signingKey = std::string(v->Unlocked->Key.begin(), v->Unlocked->Key.end());
  } else {
    t.instanceDir = common::pathJoin({root, serverId});
  }

  t.serverDir = common::pathJoin({t.instanceDir, "server"});
  t.logsDir = common::pathJoin({t.instanceDir, "logs"});
  struct stat sst {};
  if (::stat(t.serverDir.c_str(), &sst) != 0) {
    const common::Error cause = common::Error::fromErrno("stat " + t.serverDir, errno);
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("server dir not found: {} ({})", t.serverDir, cause.message()), cause));
  }

  t.toolboxDir = common::pathJoin({t.instanceDir, "toolbox"});
  if (auto tp = readToolboxPathFromConfig(t.serverDir); tp && !tp->empty()) t.toolboxDir = *tp;

  t.row = registry.GetServer(serverId);
  if (t.row && t.row->Port >= 1 && t.row->Port <= 65535) {
    t.port = t.row->Port;
  } else {
    auto p = readPortFromConfig(t.serverDir);
    if (!p) return common::failWrap("restart: registry miss and disk fallback failed", p.error());
    t.port = *p;
    log::printf("restart: {} not in registry; using port {} from config.json", serverId, t.port);
  }
  return t;
}

// The server code: a fast-forward pull of a git clone, else a fresh extraction of the tarball.
common::Status pullServer(const RestartTarget& t, const RestartOptions& options) {
  if (platform::isGitRepo(t.serverDir)) {
    log::printf("restart: git pull --ff-only {}", t.serverDir);
    if (auto st = gitPullPreservingConfig(t.serverDir); !st) {
      return common::failWrap("server pull", st.error());
    }
    return {};
  }
  log::printf("restart: refreshing tarball server {}", t.serverDir);
  if (auto st = refreshServerFromTarball(t.serverDir, options.extract); !st) {
    return common::failWrap("server refresh", st.error());
  }
  return {};
}

// The toolbox: a fast-forward pull from its origin; a toolbox without a repository gets one
// first, and then has no origin to pull from. A .git that is no repository to git is refused,
// so the pull never reaches a repository around the toolbox.
common::Status pullToolbox(const RestartTarget& t) {
  auto own = hasOwnGitFolder(t.toolboxDir);
  if (!own) return common::failWrap("toolbox pull", own.error());
  if (!*own) {
    log::printf("restart: toolbox {} has no .git — initializing repo", t.toolboxDir);
    if (auto st = initToolboxRepo(t.toolboxDir); !st) {
      return common::failWrap("toolbox pull", st.error());
    }
  }
  if (auto own = requireOwnToolboxRepo(t.toolboxDir); !own) {
    return common::failWrap("toolbox pull", own.error());
  }
  auto origin = gitHasOrigin(t.toolboxDir);
  if (!origin) return common::failWrap("toolbox pull", origin.error());
  if (!*origin) {
    return common::failf(
        "toolbox pull: this toolbox has no remote to pull from (it was seeded from a .kpak) "
        "— edits live only in this instance; `git remote add origin <url>` in {} to enable "
        "--pull toolbox",
        t.toolboxDir);
  }
  log::printf("restart: git pull --ff-only {}", t.toolboxDir);
  if (auto st = runGitEnv("", remoteGitEnv(), {"-C", t.toolboxDir, "pull", "--ff-only"}); !st) {
    return common::failWrap("toolbox pull", st.error());
  }
  return {};
}

// The pull mode: "server", "toolbox" or "both" (server first); any other text pulls nothing.
common::Status pullSources(const RestartTarget& t, const std::string& pull,
                           const RestartOptions& options) {
  if (pull == "server" || pull == "both") {
    if (auto st = pullServer(t, options); !st) return st;
  }
  if (pull == "toolbox" || pull == "both") {
    if (auto st = pullToolbox(t); !st) return st;
  }
  return {};
}

// Ends the old server — the registry's pid, else the pid file's, either only when it is still
// this instance's server (identity checked) — and waits for its port. Returns
// the pid that was ended, if any.
common::Result<std::optional<int>> endOldServer(const RestartTarget& t,
                                                const RestartOptions& options) {
  std::optional<int> oldPid;
  if (auto pid = trustedServerPID(t.instanceDir, t.row)) {
    log::printf("restart: killing pid={} for {}", *pid, t.serverId);
    killGracefully(*pid);
    oldPid = static_cast<int>(*pid);
  }
  if (auto st = waitPortFree(t.port, options.PortFreeTimeout); !st) {
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("restart: {} — stop whatever is holding port {} and retry",
                    st.error().message(), t.port),
        st.error()));
  }
  return oldPid;
}

// npm install in the server and then the toolbox folder, each only when its package.json
// changed since the last install. The toolbox's content came from outside (a seed, a hosted
// archive): its install runs nothing of its own.
common::Status installChangedPackages(const RestartTarget& t) {
  const struct {
    const std::string& dir;
    std::string_view what;
    NpmInstallMode mode;
  } folders[] = {{t.serverDir, "server", NpmInstallMode::Trusted},
                 {t.toolboxDir, "toolbox", NpmInstallMode::Untrusted}};
  for (const auto& f : folders) {
    if (!needsNpmInstall(f.dir)) continue;
    log::printf(
        "restart: {}/package.json changed since last install; running npm install (this can "
        "take ~30s)",
        f.what);
    if (auto st = npmInstall(f.dir, f.mode); !st) {
      return common::failWrap(fmt::format("{} npm install", f.what), st.error());
    }
  }
  return {};
}

// Starts the new server, lifts the hold-down when a user asked for the start, records its pid,
// waits for its /health and records it running. Returns the new pid.
common::Result<pid_t> startNewServer(const RestartTarget& t, ServerRegistry& registry,
                                     const RestartOptions& options, bool userAsked) {
  log::printf("restart: re-spawning {} from {} (private={})", t.serverId, t.serverDir,
              t.isPrivate());
  auto spawned = t.isPrivate() ? spawnPrivateServer(t.serverDir, t.logsDir, *t.keyHex)
                               : spawnServer(t.serverId, t.serverDir, t.logsDir);
  if (!spawned) return common::failWrap("respawn failed", spawned.error());
  const pid_t newPid = *spawned;

  if (userAsked) clearNoAutostart(t.instanceDir);
  if (auto st = writePidFile(t.instanceDir, newPid); !st) {
    log::printf("restart: warning, could not write pidfile: {}", st.error().message());
  }

  if (auto st = waitForHealth(t.port, t.signingKey, t.serverDir, options.Health); !st) {
    return common::failWrap("/health after restart", st.error());
  }

  registry.adoptInternal(t.serverId, t.port,
                         readToolboxName(common::pathJoin({t.toolboxDir, "toolbox.json"})),
                         static_cast<int>(newPid), t.isPrivate());
  log::printf("restart: serverId={} pid={} port={}", t.serverId, newPid, t.port);
  return newPid;
}

std::mutex repointHookMu;
RepointTunnelHook repointHook;

RepointTunnelHook currentRepointTunnelHook() {
  std::lock_guard lock(repointHookMu);
  return repointHook;
}

}  // namespace

void setRepointTunnelHook(RepointTunnelHook hook) {
  std::lock_guard lock(repointHookMu);
  repointHook = std::move(hook);
}

common::Result<RestartResult> RestartServer(const std::string& serverId, const std::string& pull,
                                            ServerRegistry& registry,
                                            vault::PrivateVaults& vaults) {
  return RestartServer(serverId, pull, registry, vaults, RestartOptions{});
}

namespace {

// RestartServer's steps once the server's restart lock is held (see restart.hpp).
common::Result<RestartResult> restartLocked(const std::string& root, const std::string& serverId,
                                            const std::string& pull, ServerRegistry& registry,
                                            vault::PrivateVaults& vaults,
                                            const RestartOptions& options, bool userAsked) {
  auto target = locateRestartTarget(root, serverId, registry, vaults);
  if (!target) return common::fail(target.error());
  if (auto st = pullSources(*target, pull, options); !st) return common::fail(st.error());
  auto oldPid = endOldServer(*target, options);
  if (!oldPid) return common::fail(oldPid.error());
  if (auto st = installChangedPackages(*target); !st) return common::fail(st.error());
  auto newPid = startNewServer(*target, registry, options, userAsked);
  if (!newPid) return common::fail(newPid.error());

  if (options.repointTunnel) {
    options.repointTunnel(serverId, target->port);
  } else if (auto hook = currentRepointTunnelHook()) {
    hook(serverId, target->port);
  }

  RestartResult result;
  result.ServerID = serverId;
  result.Port = target->port;
  result.OldPID = *oldPid;
  result.NewPID = static_cast<int>(*newPid);
  return result;
}

// Why an automatic restart decided on `basis` no longer applies to the server; nullopt when it
// still does. Called with the server's restart lock held.
std::optional<std::string> autoRestartObsolete(const std::string& serverId,
                                               const std::string& instanceDir,
                                               const AutoRestartBasis& basis,
                                               ServerRegistry& registry) {
  // The row first: a row that moved on (a restart or stop from the API, a release) is what
  // someone did meanwhile, and the marker may be theirs too (a server restarted and then set
  // to start manually runs); this restart leaves the row as it is.
  const auto row = registry.GetServer(serverId);
  if (!row) return fmt::format("{} is no longer registered", serverId);
  if (row->Status != basis.Status || row->PID != basis.PID) {
    return fmt::format("{} changed meanwhile (now {}{})", serverId, row->Status,
                       row->PID ? fmt::format(", pid {}", *row->PID) : std::string());
  }
  if (basis.HoldDownCounts && autostartDisabled(instanceDir)) {
    return fmt::format("{} is held down ({})", serverId, kNoAutostartFile);
  }
  return std::nullopt;
}

}  // namespace

common::Result<RestartResult> RestartServer(const std::string& serverId, const std::string& pull,
                                            ServerRegistry& registry, vault::PrivateVaults& vaults,
                                            const RestartOptions& options) {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());

  auto serialLock = serverRestartLock(serverId);
  return restartLocked(*root, serverId, pull, registry, vaults, options, true);
}

common::Result<AutoRestartOutcome> AutoRestartServer(const std::string& serverId,
                                                     const AutoRestartBasis& basis,
                                                     ServerRegistry& registry,
                                                     vault::PrivateVaults& vaults,
                                                     const RestartOptions& options) {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());

  auto serialLock = serverRestartLock(serverId, std::try_to_lock);
  if (!serialLock.owns_lock()) {
    log::printf("restart: {} waits for the restart or stop of it in progress", serverId);
    serialLock.lock();
  }
  // What the decision saw may have changed while this restart waited for its turn (a stop, a
  // restart from the API): look again now that nothing else can act on the server.
  std::string instanceDir = common::pathJoin({*root, serverId});
  if (auto v = vaults.FindByServerID(serverId)) instanceDir = v->VaultDir;
  if (auto why = autoRestartObsolete(serverId, instanceDir, basis, registry)) {
    return AutoRestartOutcome{false, std::move(*why)};
  }
  auto restarted = restartLocked(*root, serverId, "", registry, vaults, options, false);
  if (!restarted) return common::fail(restarted.error());
  return AutoRestartOutcome{true, ""};
}

}  // namespace kessimbar::manager
