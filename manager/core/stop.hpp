// Stopping and destroying a server instance, and lifting the stop's hold-down.
//
// StopServer ends the server's process (only a pid that the identity check finds to be the
// instance's server, checkServerPid: the registry's pid, else the pid file's), removes
// server.pid unless it still names a live server of the instance, waits up to 10 s for the
// port, writes the hold-down marker ".no-autostart" so that the next daemon start leaves the
// instance stopped, and marks the registry row stopped (a private server's row is removed
// instead, after the attempt to detach its disk image). A recorded pid whose process cannot be
// judged (another user's, hidden) fails the stop before anything changes: it is not ended, its
// records stay, and nothing reports it stopped. DestroyServer stops a plain instance and removes
// its folder; private servers and folders holding vault files are refused before anything
// happens. clearNoAutostart removes the marker when a server is started explicitly.
//
// A stop or destroy holds the server's restart lock (serverRestartLock, restart.hpp) for its
// whole run: one that comes while a restart of the server runs waits for it (logging "stop:
// waiting for the restart of %s in progress") and then ends what that restart started and
// recorded; a destroy keeps the lock until the folder is gone. The wait is bounded
// (StopOptions::RestartWait): a restart that runs on past it (pulls, package installs, a server
// that never answers its health probe) fails the stop with "restart in progress for %s (still
// running after %s) — stop it again once the restart has ended", changing nothing. The registry
// and the private vaults lock inside their own calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/core/registry.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

namespace vault {
class PrivateVaults;
}

// The exact content of the hold-down marker (80 bytes, UTF-8, final line feed).
inline constexpr std::string_view kNoAutostartMarkerText =
    "written by stop \xE2\x80\x94 remove (or launch/restart the server) to allow auto-restart\n";

struct StopResult {
  std::string ServerID;
  int Port = 0;
  bool Stopped = false;

  bool operator==(const StopResult&) const = default;
};

// {"serverId"[,"port"],"stopped"}: port omitted when 0.
common::json::Value toJSON(const StopResult& r);

// How long a stop waits for a restart of the server in progress. A restart without pulls or
// package installs ends within about 15 s when its server comes up (the old process is watched
// up to 3 s, the port up to 10 s, and the health answer of a working server follows in a
// second or two); the stop itself may then take 13 s more (the same 3 s and 10 s), which keeps
// the whole answer within the 30 s the `stop` command waits for it.
inline constexpr std::chrono::milliseconds kStopRestartWait{15'000};

struct StopOptions {
  std::chrono::milliseconds PortFreeTimeout{10'000};
  std::chrono::milliseconds RestartWait = kStopRestartWait;
  // How the recorded processes are looked at (tests hand in one that is refused).
  platform::ProcessReader Processes;
};

// Errors: resolveInstanceDir's unchanged; the restart-in-progress error (above); "cannot tell
// whether pid %d is the server of %s (%v) — not ending it"; "write %s: %w" for the marker (the
// row then keeps its state). Stopped is true when a pid of the instance's server was known and
// asked to end.
common::Result<StopResult> StopServer(const std::string& serverId, ServerRegistry& registry,
                                      vault::PrivateVaults& vaults);
common::Result<StopResult> StopServer(const std::string& serverId, ServerRegistry& registry,
                                      vault::PrivateVaults& vaults, const StopOptions& options);

// Errors: resolveInstanceDir's unchanged; "refusing to destroy private server %s — ...";
// "refusing to destroy %s: %s contains vault files"; "stop before destroy: %w" (also for the
// restart-in-progress error);
// "remove instance dir: %w".
common::Status DestroyServer(const std::string& serverId, ServerRegistry& registry,
                             vault::PrivateVaults& vaults);
common::Status DestroyServer(const std::string& serverId, ServerRegistry& registry,
                             vault::PrivateVaults& vaults, const StopOptions& options);

// Removes <instanceDir>/.no-autostart; logs "cleared .no-autostart in <dir> (explicit start)"
// only when a marker was removed. A missing marker or a failed removal is silent.
void clearNoAutostart(const std::string& instanceDir);

}  // namespace kessimbar::manager
