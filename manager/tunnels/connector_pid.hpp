// The connector's pid file and the liveness and kill of the connector it names.
//
// <instances root>/<server id>/cloudflared.pid holds the connector's pid in decimal and a line
// feed (mode 0644, written through a temporary file). It is read back with surrounding white
// space removed and scanned as a leading decimal number (an optional sign, then digits; "12abc"
// reads 12): text that does not begin with a number, and a number that is not positive, name no
// process.
//
// A pid is only a number that the kernel hands out again, so the pid of the file counts as the
// server's connector — alive, or to be killed — only by what the process is, never by when it
// started on the wall clock (which can be stepped between the file's writing and the check).
// Beside the pid file, "cloudflared.pid.json" records the connector started (platform/
// process_record.hpp: the boot id and the kernel's start time in clock ticks since boot). When
// that record names the file's pid, it alone decides:
//   - another boot or another start time (or no such process): the file is stale, before
//     anything of whoever holds the pid now is read — after a reboot on a hidepid host it may
//     be another user's process that nobody can look at;
//   - the same boot and start time: the connector we started for this server;
//   - the start time cannot be read within the record's boot (the process is hidden from us),
//     or the boot id cannot be read: unknown.
// Without a record naming the pid (a connector started by an older build), the process is
// looked at:
//   - the process exists and is not a zombie;
//   - its command line (/proc/<pid>/cmdline) is "<…/cloudflared> tunnel --no-autoupdate run",
//     optionally after one interpreter word (a connector that is a "#!" script);
//   - its environment (/proc/<pid>/environ, readable for our own processes only) holds the
//     server's run token as TUNNEL_TOKEN: a connector of another server, or of someone else,
//     is not this server's.
// Otherwise killCloudflared only removes the stale file (and its record). A live process that
// cannot be told apart is "unknown": the record cannot settle it, or, without a record, its
// command line or environment cannot be read (another user's process — the environment of a
// process is readable for its own user only — or a hidepid mount), or the server's stored run
// token cannot be read (the secret store is unavailable). An unknown process does not count as
// alive, is never killed, and killCloudflared fails and keeps the file, so `tunnel down` and
// `uninstall` report it instead of claiming the connector stopped.
//
// No state, no locks: callers that must not race (tunnel up/down, the keepalive) serialise
// through the instance's tunnel lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kConnectorPidFile = "cloudflared.pid";
// The record of the connector that the pid file names, beside it.
inline constexpr std::string_view kConnectorRecordFile = "cloudflared.pid.json";
// The secret of the server's own store that holds its tunnel's run token.
inline constexpr std::string_view kTunnelTokenSecret = "CLOUDFLARE_TUNNEL_TOKEN";
inline constexpr std::string_view kConnectorName = "cloudflared";
// The connector's arguments; the run token travels in its environment (TUNNEL_TOKEN).
inline constexpr std::array<std::string_view, 3> kConnectorArgs = {"tunnel", "--no-autoupdate",
                                                                    "run"};

// <instances root>/<id>/cloudflared.pid; errors: "invalid server id", the instances-root error.
common::Result<std::string> cloudflaredPidPath(std::string_view serverId);

// The pid scanned from the file's text (see the file comment); nullopt for no process.
std::optional<pid_t> parseConnectorPid(std::string_view text);

// Writes the record of the running connector `pid` (a failure is only logged, "tunnel: could not
// record pid %d of the connector of %s: %v", and leaves no record) and then the pid file:
// "<pid>\n", mode 0644. Errors: the pid file's.
common::Status writeCloudflaredPid(std::string_view serverId, pid_t pid,
                                   const platform::ProcessReader& reader = {});

// Whether a command line (the NUL-separated words of /proc/<pid>/cmdline) is the connector's.
bool isConnectorCmdline(const std::vector<std::string>& words);

// The server's stored run token; nullopt when none is stored; the store's error when it cannot
// be read.
common::Result<std::optional<std::string>> storedRunToken(std::string_view serverId);

// What the pid file names: no connector (no file, no process, or another program), the
// server's live connector, or a live process that cannot be told apart (`why` says why).
struct ConnectorState {
  enum class Kind { None, Running, Unknown };
  Kind kind = Kind::None;
  std::optional<pid_t> pid;
  std::string why;
};
ConnectorState connectorState(std::string_view serverId,
                              const platform::ProcessReader& reader = {});

// True when the pid file names a live connector of the server (all checks of the file comment).
bool cloudflaredAlive(std::string_view serverId);

// When the pid file reads: a live connector of the server that it names is sent SIGKILL, then
// the file and its record are removed (also when it named no process or another program). A
// missing pid file does nothing. Errors keep the file: a kill that fails while the connector
// still lives, "kill cloudflared (pid %d): %v"; a live process that cannot be told apart, "kill
// cloudflared (pid %d): cannot tell whether it is the connector of %s: %v" or, when the
// server's run token cannot be read, "kill cloudflared (pid %d): cannot read the run token of
// %s: %v". A connector that its record names is ended whatever token it runs with.
common::Status killCloudflared(std::string_view serverId,
                               const platform::ProcessReader& reader = {});
// The same for a connector that runs with `runToken` when no record names it (tunnel up ends
// the connector of the token it is about to replace).
common::Status killCloudflared(std::string_view serverId, std::string_view runToken);

}  // namespace kessimbar::manager
