// Lifecycle settings of a server instance, and the daemon's shutdown step for them.
//
// Two settings, kept in the instance folder so that they survive daemon restarts:
//   autostart  "daemon-start" (default) or "manual" — the marker file ".no-autostart";
//   autoclose  "never" (default), "daemon-stop" — the marker ".stop-with-manager" — or
//              "timeout" — "idleShutdownMs" above 0 in server/config.json, which the server
//              application enforces itself; an idle time wins over the marker.
// readLifecycle never fails: unreadable or malformed data reads as the defaults. It is the load
// of the instance's settings and first removes what killed writers of config.json and of the
// two markers left (common::removeStaleStagedFiles).
// applyLifecycle writes autostart first, then checks autoclose: a bad autoclose fails after the
// autostart marker was already written.
//
// config.json of an instance is rewritten by several writers (launch, lifecycle, the role
// route, restart's merge). Each takes instanceConfigLock(instanceDir) around its
// read-modify-write, so two writers never lose each other's keys; setIdleShutdownMs takes it
// itself. The file is always replaced atomically.
//
// stopWithManagerServers ends the "daemon-stop" servers at daemon shutdown; a pid is ended only
// after the identity check found it the instance's server (trustedServerPID).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/keyed_locks.hpp"
#include "manager/core/registry.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

namespace vault {
class PrivateVaults;
}

inline constexpr std::string_view kNoAutostartFile = ".no-autostart";
inline constexpr std::string_view kStopWithManagerFile = ".stop-with-manager";

struct ServerLifecycle {
  std::string Autostart;  // "daemon-start" | "manual"
  std::string Autoclose;  // "never" | "daemon-stop" | "timeout"
  std::int64_t IdleMinutes = 0;

  bool operator==(const ServerLifecycle&) const = default;
};

// {"autostart","autoclose"[,"idleMinutes"]}: idleMinutes omitted when 0.
common::json::Value toJSON(const ServerLifecycle& l);

ServerLifecycle readLifecycle(const std::string& instanceDir);
common::Status applyLifecycle(const std::string& instanceDir, const ServerLifecycle& lifecycle);

// "idleShutdownMs" of <instanceDir>/server/config.json with its fraction dropped; 0 when the
// file cannot be read, is not a JSON object, or the key is missing or not a number.
std::int64_t idleShutdownMsOf(const std::string& instanceDir);

// Sets "idleShutdownMs" (also to 0), keeps every other key, writes the file with sorted keys,
// two-space indentation and a final line feed, mode 0644. Errors: "read server config: %w",
// "parse server config: %w", the write error unchanged. Takes instanceConfigLock itself.
common::Status setIdleShutdownMs(const std::string& instanceDir, std::int64_t ms);

// The one lock of an instance's config.json writers, by instance folder (compared after
// cleaning; relative paths are made absolute). Returned held (the second form: held only when
// free now); the folder's entry lasts while some thread holds or waits on it (KeyedLocks).
common::KeyedLocks::Lock instanceConfigLock(const std::string& instanceDir);
common::KeyedLocks::Lock instanceConfigLock(const std::string& instanceDir, std::try_to_lock_t);

// What may be done about the processes recorded for an instance: `ours` may be ended;
// `unknown` is a recorded pid whose process cannot be judged (judgeServerPid), about which
// nothing may be done or claimed; `why` says what was found about it.
struct ServerPidCheck {
  std::optional<pid_t> ours;
  std::optional<pid_t> unknown;
  std::string why;
};

// The row's PID when present and above 0, judged by judgeServerPid; then the pid file
// (checkPidFile) when it names another pid and the row's is not ours. A row pid that is not
// ours is logged, "not ending pid %d for %s: %v".
ServerPidCheck checkServerPid(const std::string& instanceDir,
                              const std::optional<RegisteredServerEntry>& row,
                              const platform::ProcessReader& reader = {});

// checkServerPid's `ours`.
std::optional<pid_t> trustedServerPID(const std::string& instanceDir,
                                      const std::optional<RegisteredServerEntry>& row);

struct ShutdownOptions {
  // How long to wait after ending at least one server.
  std::chrono::milliseconds settle = std::chrono::milliseconds(1'500);
};

// Ends (SIGKILL) the process of every registry row, private ones included, whose lifecycle
// says autoclose "daemon-stop" and whose pid passes trustedServerPID; waits `settle` when it
// ended any. Neither marks rows stopped nor removes pid files.
void stopWithManagerServers(const ServerRegistry& registry, const vault::PrivateVaults& vaults,
                            const ShutdownOptions& options = {});

}  // namespace kessimbar::manager
