// Tool lookup, the child search path, the host name, git working trees and log rotation.
//
// The runtime directory ships beside the executable with its own node and git:
// $KESSIMBAR_RUNTIME_DIR made absolute when set, else "<executable dir>/runtime". Its bin
// directories, in order, are "node", "git/cmd" and "git/mingw64/bin"; only those that exist as
// directories count. Programs are found in the runtime first, then on our own PATH, then in the
// well-known directories /usr/local/bin, /opt/homebrew/bin and /usr/bin. Children get a PATH
// that puts the runtime first, so they too run the bundled node and git before installed ones.
//
// None of these functions keep state; each call reads the environment and the file system anew.
// Only resolveBinary reports an error; a missing runtime simply gives no runtime programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/child_env.hpp"

namespace kessimbar::platform {

// Logs at least this big are rotated before they are opened for appending (10 MiB).
inline constexpr long long kLogRotateBytes = 10 * 1024 * 1024;

// The runtime directory, or "" when it is not set and the executable's path is unknown.
std::string resolveRuntimeDir();

// The runtime's bin directories that exist as directories, in lookup order.
std::vector<std::string> runtimeBinDirs();

// The path of `name` (or `name` + ".exe") in the runtime bin directories; the first that exists
// and is not a directory. "" when none does.
std::string bundledBinary(std::string_view name);

// The path of a program: bundled, else on PATH (absolute entries only; a regular file with an
// execute bit), else in the well-known directories. Error
// "<name> not found on PATH or in well-known locations".
common::Result<std::string> resolveBinary(std::string_view name);

// The PATH value for child processes: the runtime bin directories, then /usr/local/bin,
// /opt/homebrew/bin, /usr/bin, /bin, /usr/sbin, /sbin, then our own PATH when it is non-empty,
// joined by ":".
std::string childPATH();

// The environment every child process gets: ours, with the secret-bearing variables dropped,
// PATH = childPATH(), then `extra` applied (buildChildEnv).
std::vector<std::string> childEnvironment(const EnvMap& extra = {});

// The computer's host name, or "unknown" when it cannot be read.
std::string hostnameOrUnknown();

// True when `dir` holds a ".git" entry of any kind (a directory, or the file of a linked
// working tree).
bool isGitRepo(std::string_view dir);

// Renames a log of at least kLogRotateBytes to `path` + ".old", replacing an older ".old".
// Every failure is ignored: a log that cannot be rotated keeps growing.
void rotateLogIfBig(std::string_view path);

}  // namespace kessimbar::platform
