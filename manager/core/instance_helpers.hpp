// Small instance functions shared by launch, restart, stop, the API and several commands.
//
//   readPortFromConfig   the "port" of a server folder's config.json (1..65535, else missing)
//   findInstanceByPort   the instance whose config.json names a port, first in name order
//   gitHasOrigin         whether a toolbox's git working tree has an origin remote
//   requireOwnToolboxRepo  that an instance toolbox is a git repository of its own
//                        (seed update, re-link, export and the toolbox pull check it first)
//   killGracefully       end a process and make sure it is gone
//   resolveInstanceDir   the folder of a server id: an unlocked private vault's folder, else
//                        the id's folder under the instances root when it is an instance
//
// killGracefully ends whatever process holds the pid: callers pass only pids that passed the
// identity check (trustedServerPID in lifecycle.hpp, checkServerProcess).
// Server ids are checked (validPathID) before they are joined into a path. No locks, no state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

namespace vault {
class PrivateVaults;
}

// The "port" of <serverDir>/config.json. Errors: the read or parse error unchanged (a "port"
// that is not an integer is a parse error), or "config.json missing or zero `port` field" for a
// port that is absent, 0, or outside 1..65535.
common::Result<int> readPortFromConfig(const std::string& serverDir);

// The name of the first folder under the instances root, in ascending byte order, whose
// "server/config.json" holds this port. nullopt when the root cannot be resolved or read, or
// no instance matches. Names that are not valid server ids are skipped.
std::optional<std::string> findInstanceByPort(int port);

// Runs git -C <dir> config --get remote.origin.url in a toolbox folder, looking no higher than
// the folder (ceilingEntry: a repository around it never counts). Exit status 0: true;
// 1: false; anything else: "probing origin remote in %s: %w (output: %s)" (output trimmed).
// The resolveBinary error, ceilingEntry's and hasOwnGitFolder's refusal come back unchanged.
common::Result<bool> gitHasOrigin(const std::string& dir);

// Git looks for a repository in a folder and then in every folder above it: git work on an
// instance toolbox without a repository of its own would read or change an enclosing one in
// its place. Errors: requireOwnRepository's (archives/git.hpp), wrapped as
// "the instance toolbox is not a git repo: %w".
inline constexpr std::string_view kToolboxNotARepo = "the instance toolbox is not a git repo";
common::Status requireOwnToolboxRepo(const std::string& toolboxDir);

// Terminates the process (a failure is ignored), watches it for up to `watch` (polling every
// `poll`) and terminates it once more if it still runs. A zombie counts as ended.
void killGracefully(pid_t pid, std::chrono::milliseconds watch = std::chrono::milliseconds(3'000),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

struct InstanceLocation {
  std::string Dir;
  bool Private = false;
  std::string Mountpoint;  // "" when none is recorded
};

// Whether a folder is a server instance: it holds a "server" folder or a "config.json".
bool isInstanceFolder(const std::string& dir);

// The instance folder of a server id. Errors: "invalid server id" (nothing touched), "private
// vault for %s is locked — unlock first", the instances root error unchanged, "no instance for
// %s at %s" — also for a folder of the root that is not an instance (isInstanceFolder), such as
// the manager's own "_archives" or "toolbox-library".
common::Result<InstanceLocation> resolveInstanceDir(const std::string& serverId,
                                                    const vault::PrivateVaults& vaults);

}  // namespace kessimbar::manager
