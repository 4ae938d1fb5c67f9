/*
 * Keeps a server instance's start and stop settings in its folder as marker files plus one key of
 * config.json, and acts on them when the manager shuts down. applyLifecycle validates a request
 * and stores it through the marker helpers and setIdleShutdownMs, and readLifecycle derives the
 * same structure back from what is on disk, with no cached copy in between. Rewrites of
 * config.json go through a process-wide table of locks, one per folder. At shutdown the stored
 * setting selects the candidate servers, and checkServerPid then decides whether a recorded pid
 * may be ended.
 */
#include "manager/core/lifecycle.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/procutil.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/vault/private_vaults.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

// readLifecycle tests only whether a marker exists, so these texts merely inform someone who opens
// the file.
constexpr std::string_view kNoAutostartText = "held by lifecycle setting\n";
constexpr std::string_view kStopWithManagerText = "stop this server when the manager stops\n";
constexpr std::int64_t kMsPerMinute = 60'000;

common::PathBelow serverConfigPath(const std::string& instanceDir) {
  return {instanceDir, "server/config.json"};
}

common::Status writeMarker(const std::string& instanceDir, std::string_view name,
                           std::string_view text) {
  return common::writeFileAtomic(common::PathBelow{instanceDir, std::string(name)}, text, 0644);
}

// os.Remove where a missing file is no error.
common::Status removeMarker(const std::string& instanceDir, std::string_view name) {
  const std::string path = common::pathJoin({instanceDir, name});
  // ENOENT counts as success so that applying a default to a folder that never had the marker
  // works, and applying it twice does too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return common::fail(common::Error::fromErrno("remove " + path, errno));
  }
  return {};
}

}  // namespace

json::Value toJSON(const ServerLifecycle& l) {
  json::Value v = json::Value::object();
  v["autostart"] = l.Autostart;
  v["autoclose"] = l.Autoclose;
  // A timeout below one minute reads back as 0 minutes, so its JSON says "timeout" with no
  // idleMinutes beside it.
  if (l.IdleMinutes != 0) v["idleMinutes"] = l.IdleMinutes;
  return v;
}

std::int64_t idleShutdownMsOf(const std::string& instanceDir) {
  auto text = common::readFile(serverConfigPath(instanceDir).full());
  if (!text) return 0;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("idleShutdownMs");
  if (it == doc->end() || !it->is_number()) return 0;
  // Unsigned values are taken first and clamped: a plain cast of one above the int64 maximum would
  // turn negative, and readLifecycle would then see no timeout at all.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Fractions are cut toward zero, so 179999.9 gives 179999. The bounds of 9.2e18 lie just inside
  // the int64 range (about 9.223e18), because casting a double outside that range is undefined
  // behaviour.
  const double d = std::trunc(it->get<double>());
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

ServerLifecycle readLifecycle(const std::string& instanceDir) {
  for (const common::PathBelow& file :
       {serverConfigPath(instanceDir), common::PathBelow{instanceDir, std::string(kNoAutostartFile)},
        common::PathBelow{instanceDir, std::string(kStopWithManagerFile)}}) {
    common::removeStaleStagedFiles(file);
  }
  ServerLifecycle l;
  l.Autostart =
      common::exists(common::pathJoin({instanceDir, kNoAutostartFile})) ? "manual" : "daemon-start";
  const std::int64_t ms = idleShutdownMsOf(instanceDir);
  // Zero and negative values both mean that no idle time is set, which leaves the decision to the
  // marker.
  if (ms > 0) {
    l.Autoclose = "timeout";
    // Integer division rounds down: 90000 ms reads as 1 minute, and 30000 ms as 0 minutes while
    // autoclose is still "timeout".
    l.IdleMinutes = ms / kMsPerMinute;
  } else {
    l.Autoclose = common::exists(common::pathJoin({instanceDir, kStopWithManagerFile}))
                      ? "daemon-stop"
                      : "never";
  }
  return l;
}

common::Status applyLifecycle(const std::string& instanceDir, const ServerLifecycle& lifecycle) {
  if (lifecycle.Autostart == "manual") {
    if (auto st = writeMarker(instanceDir, kNoAutostartFile, kNoAutostartText); !st) return st;
  } else if (lifecycle.Autostart == "daemon-start") {
    // The default has no file of its own; it is expressed by the absence of the marker.
    if (auto st = removeMarker(instanceDir, kNoAutostartFile); !st) return st;
  } else if (lifecycle.Autostart == "first-connection") {
    return common::fail(
        "autostart on first connection is coming soon (needs the client ensure-running flow)");
  } else {
    return common::fail("autostart must be daemon-start or manual (first-connection coming soon)");
  }

  // Stays 0 for "never" and "daemon-stop", and the last step writes that 0 to clear an earlier
  // idle time. IdleMinutes is ignored for those two.
  std::int64_t ms = 0;
  if (lifecycle.Autoclose == "timeout") {
    if (lifecycle.IdleMinutes <= 0) return common::fail("autoclose timeout needs idleMinutes > 0");
    // Checked by division before multiplying, since signed overflow is undefined. The largest
    // accepted value is 153722867280912 minutes, whose product with 60000 still fits.
    if (lifecycle.IdleMinutes > std::numeric_limits<std::int64_t>::max() / kMsPerMinute) {
      return common::fail("autoclose timeout idleMinutes is too large");
    }
    ms = lifecycle.IdleMinutes * kMsPerMinute;
  } else if (lifecycle.Autoclose != "never" && lifecycle.Autoclose != "daemon-stop") {
    // Autoclose is rejected before any of its own storage is touched, so a bad value leaves the
    // old marker and idle time in force.
    return common::fail("autoclose must be never, daemon-stop, or timeout");
  }

  // The steps are ordered so that a process killed between them leaves the old setting or the
  // new one, never a third: an idle time wins over the marker, so it is written before the
  // marker goes, and cleared only after a new marker is in place.
  if (lifecycle.Autoclose == "timeout") {
    if (auto st = setIdleShutdownMs(instanceDir, ms); !st) return st;
    return removeMarker(instanceDir, kStopWithManagerFile);
  }
  if (lifecycle.Autoclose == "daemon-stop") {
    if (auto st = writeMarker(instanceDir, kStopWithManagerFile, kStopWithManagerText); !st) {
      return st;
    }
  } else if (auto st = removeMarker(instanceDir, kStopWithManagerFile); !st) {
    return st;
  }
  // Each accepted autoclose value passes through setIdleShutdownMs, so even "never" needs an
  // existing, parseable config.json. A failure here comes after the marker step has already taken
  // effect.
  return setIdleShutdownMs(instanceDir, ms);
}

common::Status setIdleShutdownMs(const std::string& instanceDir, std::int64_t ms) {
  // Held until the function returns, so the read, the edit and the replacement form one step. The
  // calling thread must not hold this lock already, as it cannot be taken twice.
  auto lock = instanceConfigLock(instanceDir);
  const common::PathBelow path = serverConfigPath(instanceDir);
  auto text = common::readFile(path.full());
  if (!text) return common::failWrap("read server config", text.error());
  auto doc = json::parse(*text);
  if (!doc) return common::failWrap("parse server config", doc.error());
  // Checked before the key is assigned, so a file holding an array or a bare value is reported and
  // left as it was.
  if (!doc->is_object()) {
    return common::failWrap("parse server config",
                            json::unmarshalTypeError(*doc, "map[string]interface {}"));
  }
  (*doc)["idleShutdownMs"] = ms;
  json::sortKeys(*doc, true);
  return common::writeFileAtomic(path, json::indented(*doc, true), 0644);
}

namespace {

// The config.json locks, by cleaned absolute instance folder. Never destroyed: a thread still
// running at exit may hold one.
common::KeyedLocks& configLocks() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static auto* locks = new common::KeyedLocks;
  return *locks;
}

std::string configLockKey(const std::string& instanceDir) {
  std::string key = common::pathClean(instanceDir);
  if (!common::pathIsAbs(key)) {
    // If no absolute path can be had, the cleaned relative path serves as the key, so callers
    // using the same relative path still share a lock.
    if (auto abs = common::pathAbs(key)) key = *abs;
  }
  return key;
}

}  // namespace

// The caller must keep the returned object in a named variable for the whole read-modify-write; a
// discarded temporary releases the lock at once.
common::KeyedLocks::Lock instanceConfigLock(const std::string& instanceDir) {
  return configLocks().lock(configLockKey(instanceDir));
}

// Does not wait, so the caller has to test owns_lock() before touching the file.
common::KeyedLocks::Lock instanceConfigLock(const std::string& instanceDir, std::try_to_lock_t) {
  return configLocks().tryLock(configLockKey(instanceDir));
}

ServerPidCheck checkServerPid(const std::string& instanceDir,
                              const std::optional<RegisteredServerEntry>& row,
                              const platform::ProcessReader& reader) {
  ServerPidCheck check;
  std::optional<pid_t> rowPid;
  if (row && row->PID && *row->PID > 0) {
    rowPid = *row->PID;
    const PidJudgement j = judgeServerPid(instanceDir, *rowPid, reader);
    if (j.verdict == PidVerdict::Ours) {
      check.ours = rowPid;
      return check;
    }
    // Logged for every verdict other than Ours, but only Unknown is also passed on to the caller;
    // otherwise the row's pid is dropped from the result.
    common::log::printf("not ending pid {} for {}: {}", *rowPid, instanceDir, j.why);
    if (j.verdict == PidVerdict::Unknown) {
      check.unknown = rowPid;
      check.why = j.why;
    }
  }
  // The pid file names the process started last: after a restart whose health wait failed, a
  // newer server than the row's, which keeps serving and must still be the one ended.
  if (auto filePid = readPidFile(instanceDir); !filePid || filePid == rowPid) return check;
  // The file is read afresh here, so the pid used from now on is the one that was judged, not the
  // filePid read a moment earlier.
  const PidFileCheck file = checkPidFile(instanceDir, reader);
  if (!file.pid) return check;
  // When the file's process is ours, an unknown pid from the row stays in the result, so both
  // fields can be set. An unknown pid from the file never replaces the row's.
  if (file.judgement.verdict == PidVerdict::Ours) {
    check.ours = file.pid;
  } else if (file.judgement.verdict == PidVerdict::Unknown && !check.unknown) {
    check.unknown = file.pid;
    check.why = file.judgement.why;
  }
  return check;
}

std::optional<pid_t> trustedServerPID(const std::string& instanceDir,
                                      const std::optional<RegisteredServerEntry>& row) {
  return checkServerPid(instanceDir, row).ours;
}

void stopWithManagerServers(const ServerRegistry& registry, const vault::PrivateVaults& vaults,
                            const ShutdownOptions& options) {
  // Needed only for the fallback below, so a failure here does not stop the loop for rows whose
  // folder resolves normally.
  auto root = resolveInstancesRoot();
  int count = 0;
  for (const RegisteredServerEntry& row : registry.GetAllServersIncludingPrivate()) {
    std::string dir;
    if (auto loc = resolveInstanceDir(row.ServerID, vaults)) {
      dir = loc->Dir;
    } else if (root && common::validPathID(row.ServerID)) {
      dir = common::pathJoin({*root, row.ServerID});
    } else {
      // Without a folder there is neither a setting to read nor an identity to check, so the
      // process is left running.
      continue;
    }
    // Read before the pid is judged, so servers with another setting are not examined and cause no
    // "not ending pid" log lines.
    if (readLifecycle(dir).Autoclose != "daemon-stop") continue;
    auto pid = trustedServerPID(dir, row);
    if (!pid) continue;
    common::log::printf("shutdown: stopping {} (autoclose daemon-stop, pid {})", row.ServerID,
                        *pid);
    if (terminateProcess(*pid)) ++count;
  }
  if (count == 0) return;
  common::log::printf("shutdown: asked {} server(s) to exit; waiting", count);
  // One fixed wait covers all servers together, and nothing here checks afterwards that they are
  // gone.
  std::this_thread::sleep_for(options.settle);
}

}  // namespace kessimbar::manager
