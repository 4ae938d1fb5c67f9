// Stopping and destroying a server instance, and lifting the stop's hold-down.
//
// StopServer ends the server's process (only a pid that passes the identity check,
// trustedServerPID: the registry's pid, else the pid file's), removes server.pid unless
// it still names a live, verified server of the instance, waits up to 10 s for the port, writes the
// hold-down marker ".no-autostart" so that the next daemon start leaves the instance stopped,
// and marks the registry row stopped (a private server's row is removed instead, after the
// attempt to detach its disk image). DestroyServer stops a plain instance and removes its
// folder; private servers and folders holding vault files are refused before anything happens.
// clearNoAutostart removes the marker when a server is started explicitly.
//
// A stop or destroy holds the server's restart lock (serverRestartLock, restart.hpp) for its
// whole run: one that comes while a restart of the server runs waits for it (logging "stop:
// waiting for the restart of %s in progress") and then ends what that restart started and
// recorded; a destroy keeps the lock until the folder is gone. The registry and the private
// vaults lock inside their own calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/core/registry.hpp"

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

struct StopOptions {
  std::chrono::milliseconds PortFreeTimeout{10'000};
};

// Errors: resolveInstanceDir's unchanged; "write %s: %w" for the marker (the row then keeps
// its state). Stopped is true when a trusted pid was known and asked to end.
common::Result<StopResult> StopServer(const std::string& serverId, ServerRegistry& registry,
                                      vault::PrivateVaults& vaults);
common::Result<StopResult> StopServer(const std::string& serverId, ServerRegistry& registry,
                                      vault::PrivateVaults& vaults, const StopOptions& options);

// Errors: resolveInstanceDir's unchanged; "refusing to destroy private server %s — ...";
// "refusing to destroy %s: %s contains vault files"; "stop before destroy: %w";
// "remove instance dir: %w".
common::Status DestroyServer(const std::string& serverId, ServerRegistry& registry,
                             vault::PrivateVaults& vaults);
common::Status DestroyServer(const std::string& serverId, ServerRegistry& registry,
                             vault::PrivateVaults& vaults, const StopOptions& options);

// Removes <instanceDir>/.no-autostart; logs "cleared .no-autostart in <dir> (explicit start)"
// only when a marker was removed. A missing marker or a failed removal is silent.
void clearNoAutostart(const std::string& instanceDir);

}  // namespace kessimbar::manager
