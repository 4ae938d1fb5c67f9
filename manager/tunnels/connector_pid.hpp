// The connector's pid file and the liveness and kill of the connector it names.
//
// <instances root>/<server id>/cloudflared.pid holds the connector's pid in decimal and a line
// feed (mode 0644, written through a temporary file). It is read back with surrounding white
// space removed and scanned as a leading decimal number (an optional sign, then digits; "12abc"
// reads 12): text that does not begin with a number, and a number that is not positive, name no
// process.
//
// A pid is only a number that the kernel hands out again, so the pid of the file counts as the
// connector — alive, or to be killed — only when all of these hold:
//   - the process exists and is not a zombie;
//   - it started at most 5 seconds after the pid file was last modified;
//   - its command line (/proc/<pid>/cmdline) is "<…/cloudflared> tunnel --no-autoupdate run",
//     optionally after one interpreter word (a connector that is a "#!" script).
// Otherwise killCloudflared only removes the stale file.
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

namespace kessimbar::manager {

inline constexpr std::string_view kConnectorPidFile = "cloudflared.pid";
inline constexpr std::string_view kConnectorName = "cloudflared";
// The connector's arguments; the run token travels in its environment (TUNNEL_TOKEN).
inline constexpr std::array<std::string_view, 3> kConnectorArgs = {"tunnel", "--no-autoupdate",
                                                                    "run"};

// <instances root>/<id>/cloudflared.pid; errors: "invalid server id", the instances-root error.
common::Result<std::string> cloudflaredPidPath(std::string_view serverId);

// The pid scanned from the file's text (see the file comment); nullopt for no process.
std::optional<pid_t> parseConnectorPid(std::string_view text);

// Writes the pid file: "<pid>\n", mode 0644.
common::Status writeCloudflaredPid(std::string_view serverId, pid_t pid);

// Whether a command line (the NUL-separated words of /proc/<pid>/cmdline) is the connector's.
bool isConnectorCmdline(const std::vector<std::string>& words);

// True when the pid file names a live connector (all checks of the file comment).
bool cloudflaredAlive(std::string_view serverId);

// When the pid file reads: a live connector it names is sent SIGKILL, then the file is removed
// (also when it named no process or another program). A missing pid file does nothing. A kill
// that fails while the connector still lives keeps the file and fails with
// "kill cloudflared (pid %d): %v".
common::Status killCloudflared(std::string_view serverId);

}  // namespace kessimbar::manager
