// Process tools of the manager: the process-id file of an instance, the identity check that
// guards every kill, terminating a process, and waiting for a port to come free.
//
// A process id is only a number: once its process has ended the kernel hands it out again. So a
// pid taken from the registry or from "server.pid" is ended or counted alive only when its
// process is a server of that instance: it runs the resolved node executable (compared after
// resolving symbolic links) with the instance's server folder as its working directory
// (checkServerProcess). No wall-clock time takes part: the wall clock can be stepped (the first
// time sync after a boot moves it by minutes or hours), and a comparison of a recorded time with
// a process start computed from it would then count a live server as dead, or a stranger that
// took its pid as ours.
//
// The pid file "server.pid" in the instance folder holds the decimal pid without a line feed
// (mode 0644, written atomically).
//
// No function here takes a lock or keeps state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kPidFileName = "server.pid";

// Writes "server.pid" in the instance folder: the decimal pid, no line feed, mode 0644.
common::Status writePidFile(const std::string& instanceDir, pid_t pid);

// The pid of "server.pid" (white space around it allowed) when it parses as a decimal number
// above 0; nullopt otherwise, also when the file is missing.
std::optional<pid_t> readPidFile(const std::string& instanceDir);

// readPidFile, trusted only when its process is a server of the instance (checkServerProcess
// against <instanceDir>/server). A process that is gone (or a zombie) removes the file; one that
// is another program or works in another folder (its pid was reused) removes it too and logs
// "pidfile: pid %d in %s is not this instance's server (%v) — PID reused by another process,
// discarding stale pidfile". When node or the server folder cannot be resolved, nothing can be
// told: nullopt, and the file stays.
std::optional<pid_t> verifiedPidFilePID(const std::string& instanceDir);

// Ends the process at once (SIGKILL to that one process); it gets no chance to clean up.
// Errors are platform::killProcess's.
common::Status terminateProcess(pid_t pid);

// Returns once platform::portInUse finds the port free, probing every `poll`; "port %d still in
// use after %s" (the time-out as a duration text, "10s") at the first probe after the time-out.
common::Status waitPortFree(int port, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(150));

// What a server process of one instance looks like: the node that resolveBinary finds and the
// instance's server folder, both with every symbolic link resolved. Errors: resolveBinary's,
// "cannot resolve %s" (node or the folder).
struct ServerIdentity {
  std::string node;
  std::string serverDir;
};
common::Result<ServerIdentity> serverIdentity(const std::string& serverDir);

// Whether the process runs identity.node (an executable replaced on disk still counts) with
// identity.serverDir as its working directory. The error says what differs: "pid %d runs %s,
// not %s", "pid %d works in %s, not %s", "pid %d: executable cannot be read" (gone, a zombie,
// or another user's) and the like.
common::Status matchServerProcess(pid_t pid, const ServerIdentity& identity);

// serverIdentity of serverDir, then matchServerProcess.
common::Status checkServerProcess(pid_t pid, const std::string& serverDir);

}  // namespace kessimbar::manager
