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
#include "manager/core/bundle.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/private_server.hpp"
#include "manager/core/procutil.hpp"
#include "manager/core/restore.hpp"
#include "manager/core/roots.hpp"
#include "manager/core/sources.hpp"
#include "manager/core/stop.hpp"
#include "manager/vault/crypto.hpp"
#include "manager/vault/private_vaults.hpp"
#include "platform/folders.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;
namespace fs = std::filesystem;

namespace {

// Git that may talk to a remote never waits for a password on a terminal the daemon lacks.
const std::vector<std::string> kRemoteGitEnv = {"GIT_TERMINAL_PROMPT=0"};

// The entries that survive a tarball refresh, in stash order.
constexpr std::string_view kKeptServerEntries[] = {"certs", "node_modules"};

std::mutex gHookMu;
RepointTunnelHook gRepointHook;

// One mutex per server id: two restarts of one server never interleave their kill, spawn and
// pid-file steps. The table only grows; it holds one small entry per id ever restarted.
std::mutex gRestartLocksMu;
std::map<std::string, std::shared_ptr<std::mutex>> gRestartLocks;

std::shared_ptr<std::mutex> restartLockFor(const std::string& serverId) {
  std::lock_guard lock(gRestartLocksMu);
  auto& slot = gRestartLocks[serverId];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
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

// The system temporary folder, as programs conventionally find it.
std::string systemTempDir() {
  std::string t = platform::getEnv("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

// Moves one stashed entry back into `serverDir`, replacing an entry of the same name there
// (one the failed refresh left, or one the fresh code ships: the instance's own one wins).
common::Status moveBack(const std::string& stash, const std::string& serverDir,
                        std::string_view name) {
  const std::string from = common::pathJoin({stash, name});
  if (!lexists(from)) return {};
  const std::string to = common::pathJoin({serverDir, name});
  if (lexists(to)) {
    if (auto st = removeAll(to); !st) return st;
  }
  return renamePath(from, to);
}

// Moves every stashed entry back into `serverDir`. False when an entry could not be put back.
bool putBackStash(const std::string& stash, const std::string& serverDir) {
  bool ok = true;
  for (std::string_view name : kKeptServerEntries) {
    if (auto st = moveBack(stash, serverDir, name); !st) {
      log::printf("restart: could not put {} back: {}", name, st.error().message());
      ok = false;
    }
  }
  return ok;
}

void writeConfigBack(const std::string& serverDir, const std::string& bytes) {
  const std::string path = common::pathJoin({serverDir, "config.json"});
  if (auto st = common::writeFileAtomic(path, bytes, 0644); !st) {
    log::printf("restart: could not write the old config.json back: {}", st.error().message());
  }
}

}  // namespace

json::Value toJSON(const RestartResult& r) {
  json::Value v = json::Value::object();
  v["serverId"] = r.ServerID;
  v["port"] = r.Port;
  if (r.OldPID) v["oldPid"] = *r.OldPID;
  v["newPid"] = r.NewPID;
  return v;
}

void setRepointTunnelHook(RepointTunnelHook hook) {
  std::lock_guard lock(gHookMu);
  gRepointHook = std::move(hook);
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
    return common::failWrap(
        "parse instance config.json",
        common::Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                  "map[string]interface {{}}",
                                  json::kindName(merged))));
  }
  merged["capabilities"] = json::listOrNull(*capabilities);
  json::sortKeys(merged, true);
  return common::writeFileAtomic(path, json::indented(merged, true), 0644);
}

common::Status gitPullPreservingConfig(const std::string& serverDir) {
  std::lock_guard lock(instanceConfigLock(common::pathDir(serverDir)));
  const std::string path = common::pathJoin({serverDir, "config.json"});
  auto held = common::readFile(path);
  if (held) {
    if (auto st = runGit("", {"-C", serverDir, "checkout", "--", "config.json"}); !st) return st;
  }
  if (auto st = runGitEnv("", kRemoteGitEnv, {"-C", serverDir, "pull", "--ff-only"}); !st) {
    if (held) (void)common::writeFileAtomic(path, *held, 0644);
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

common::Status clearDirContents(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(common::Error::fromErrno("open " + dir, ec.value()));
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto st = removeAll(common::pathJoin({dir, name})); !st) return st;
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

  std::string stash;
  bool keepStash = false;
  {
    std::unique_lock lock(instanceConfigLock(common::pathDir(serverDir)));
    auto oldConfig = common::readFile(common::pathJoin({serverDir, "config.json"}));
    if (!oldConfig) return common::failWrap("read instance config.json", oldConfig.error());

    std::string tmpl = common::pathJoin({systemTempDir(), "ksm-srv-refresh-XXXXXX"});
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return common::fail(common::Error::fromErrno(
          "mkdirtemp " + common::pathJoin({systemTempDir(), "ksm-srv-refresh-*"}), errno));
    }
    stash = tmpl;

    // From here on a failure puts the stashed entries and the old config.json back, so the
    // instance keeps its certificate, its packages and its settings.
    auto failed = [&](common::Error err, bool configTouched) -> common::Status {
      if (!putBackStash(stash, serverDir)) keepStash = true;
      if (configTouched) writeConfigBack(serverDir, *oldConfig);
      return common::fail(std::move(err));
    };

    common::Status result;
    for (std::string_view name : kKeptServerEntries) {
      const std::string from = common::pathJoin({serverDir, name});
      if (!lexists(from)) continue;
      if (auto st = renamePath(from, common::pathJoin({stash, name})); !st) {
        result = failed(common::Error::wrap(fmt::format("stash {}", name), st.error()), false);
        break;
      }
    }
    if (result) {
      if (auto st = clearDirContents(serverDir); !st) {
        result = failed(common::Error::wrap("clear server dir", st.error()), true);
      }
    }
    if (result) {
      log::printf("restart: re-extracting server code ← {}", source);
      auto st = extract ? extract(source, serverDir) : extractTarball(source, serverDir);
      if (!st) result = failed(common::Error::wrap("extract server tarball", st.error()), true);
    }
    if (result) {
      for (std::string_view name : kKeptServerEntries) {
        if (auto st = moveBack(stash, serverDir, name); !st) {
          result = failed(common::Error::wrap(fmt::format("restore {}", name), st.error()), true);
          break;
        }
      }
    }
    if (result) {
      if (auto st = mergeServerConfig(serverDir, *oldConfig); !st) {
        result = failed(st.error(), true);
      }
    }
    if (!result) {
      if (keepStash) {
        log::printf("restart: kept {}: it still holds entries of {}", stash, serverDir);
      } else {
        (void)removeAll(stash);
      }
      return result;
    }
  }
  auto st = npmInstall(serverDir);
  (void)removeAll(stash);
  return st;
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

common::Result<RestartResult> RestartServer(const std::string& serverId, const std::string& pull,
                                            ServerRegistry& registry,
                                            vault::PrivateVaults& vaults) {
  return RestartServer(serverId, pull, registry, vaults, RestartOptions{});
}

common::Result<RestartResult> RestartServer(const std::string& serverId, const std::string& pull,
                                            ServerRegistry& registry, vault::PrivateVaults& vaults,
                                            const RestartOptions& options) {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());

  auto serial = restartLockFor(serverId);
  std::lock_guard serialLock(*serial);

  std::string instanceDir;
  std::optional<std::string> keyHex;
  std::optional<std::string> signingKey;
  if (auto v = vaults.FindByServerID(serverId)) {
    if (!v->Unlocked) {
      return common::failf("private vault for {} is locked — unlock first", serverId);
    }
    instanceDir = v->VaultDir;
    keyHex = vault::keyHex(v->Unlocked->Key);
    signingKey = std::string(v->Unlocked->Key.begin(), v->Unlocked->Key.end());
  } else {
    instanceDir = common::pathJoin({*root, serverId});
  }
  const bool isPrivate = keyHex.has_value();

  const std::string serverDir = common::pathJoin({instanceDir, "server"});
  const std::string logsDir = common::pathJoin({instanceDir, "logs"});
  struct stat sst {};
  if (::stat(serverDir.c_str(), &sst) != 0) {
    const common::Error cause = common::Error::fromErrno("stat " + serverDir, errno);
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("server dir not found: {} ({})", serverDir, cause.message()), cause));
  }

  std::string toolboxDir = common::pathJoin({instanceDir, "toolbox"});
  if (auto tp = readToolboxPathFromConfig(serverDir); tp && !tp->empty()) toolboxDir = *tp;

  const auto row = registry.GetServer(serverId);
  int port = 0;
  if (row && row->Port >= 1 && row->Port <= 65535) {
    port = row->Port;
  } else {
    auto p = readPortFromConfig(serverDir);
    if (!p) return common::failWrap("restart: registry miss and disk fallback failed", p.error());
    port = *p;
    log::printf("restart: {} not in registry; using port {} from config.json", serverId, port);
  }

  if (!pull.empty()) {
    const bool pullServer = pull == "server" || pull == "both";
    const bool pullToolbox = pull == "toolbox" || pull == "both";
    if (pullServer) {
      if (platform::isGitRepo(serverDir)) {
        log::printf("restart: git pull --ff-only {}", serverDir);
        if (auto st = gitPullPreservingConfig(serverDir); !st) {
          return common::failWrap("server pull", st.error());
        }
      } else {
        log::printf("restart: refreshing tarball server {}", serverDir);
        if (auto st = refreshServerFromTarball(serverDir, options.extract); !st) {
          return common::failWrap("server refresh", st.error());
        }
      }
    }
    if (pullToolbox) {
      if (!platform::isGitRepo(toolboxDir)) {
        log::printf("restart: toolbox {} has no .git — initializing repo", toolboxDir);
        if (auto st = initToolboxRepo(toolboxDir); !st) {
          return common::failWrap("toolbox pull", st.error());
        }
      }
      auto origin = gitHasOrigin(toolboxDir);
      if (!origin) return common::failWrap("toolbox pull", origin.error());
      if (!*origin) {
        return common::failf(
            "toolbox pull: this toolbox has no remote to pull from (it was seeded from a .kpak) "
            "— edits live only in this instance; `git remote add origin <url>` in {} to enable "
            "--pull toolbox",
            toolboxDir);
      }
      log::printf("restart: git pull --ff-only {}", toolboxDir);
      if (auto st = runGitEnv("", kRemoteGitEnv, {"-C", toolboxDir, "pull", "--ff-only"}); !st) {
        return common::failWrap("toolbox pull", st.error());
      }
    }
  }

  // The registry's pid, else the pid file's; either is ended only when it is still this
  // instance's server (start time and identity checked).
  std::optional<int> oldPid;
  if (auto pid = trustedServerPID(instanceDir, row)) {
    log::printf("restart: killing pid={} for {}", *pid, serverId);
    killGracefully(*pid);
    oldPid = static_cast<int>(*pid);
  }

  if (auto st = waitPortFree(port, options.PortFreeTimeout); !st) {
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("restart: {} — stop whatever is holding port {} and retry",
                    st.error().message(), port),
        st.error()));
  }

  if (needsNpmInstall(serverDir)) {
    log::print(
        "restart: server/package.json changed since last install; running npm install (this can "
        "take ~30s)");
    if (auto st = npmInstall(serverDir); !st) {
      return common::failWrap("server npm install", st.error());
    }
  }
  if (needsNpmInstall(toolboxDir)) {
    log::print(
        "restart: toolbox/package.json changed since last install; running npm install (this can "
        "take ~30s)");
    if (auto st = npmInstall(toolboxDir); !st) {
      return common::failWrap("toolbox npm install", st.error());
    }
  }

  log::printf("restart: re-spawning {} from {} (private={})", serverId, serverDir, isPrivate);
  auto spawned = isPrivate ? spawnPrivateServer(serverDir, logsDir, *keyHex)
                           : spawnServer(serverId, serverDir, logsDir);
  if (!spawned) return common::failWrap("respawn failed", spawned.error());
  const pid_t newPid = *spawned;

  clearNoAutostart(instanceDir);
  if (auto st = writePidFile(instanceDir, newPid); !st) {
    log::printf("restart: warning, could not write pidfile: {}", st.error().message());
  }

  if (auto st = waitForHealth(port, signingKey, serverDir, options.Health); !st) {
    return common::failWrap("/health after restart", st.error());
  }

  registry.adoptInternal(serverId, port,
                         readToolboxName(common::pathJoin({toolboxDir, "toolbox.json"})),
                         static_cast<int>(newPid), isPrivate);
  log::printf("restart: serverId={} pid={} port={}", serverId, newPid, port);

  RepointTunnelHook hook;
  {
    std::lock_guard lock(gHookMu);
    hook = gRepointHook;
  }
  if (hook) hook(serverId, port);

  RestartResult result;
  result.ServerID = serverId;
  result.Port = port;
  result.OldPID = oldPid;
  result.NewPID = static_cast<int>(newPid);
  return result;
}

}  // namespace kessimbar::manager
