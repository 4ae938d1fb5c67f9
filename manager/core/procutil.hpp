// Process tools of the manager: the process-id file of an instance, the start-time and identity
// checks that guard every kill, terminating a process, and waiting for a port to come free.
//
// A process id is only a number: once its process has ended the kernel hands it out again. So a
// pid taken from the registry or from "server.pid" is ended or counted alive only after two
// checks: its process started no later than 5 seconds after the pid was recorded, and it is a
// server of that instance — it runs the resolved node executable (compared after resolving
// symbolic links) with the instance's server folder as its working directory
// (checkServerProcess).
//
// The pid file "server.pid" in the instance folder holds the decimal pid without a line feed
// (mode 0644, written atomically); its modification time is the recorded time of the pid.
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

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kPidFileName = "server.pid";
// How much later than its recorded time a process may have started and still be the one
// recorded (process start-up and the whole-second boot time of /proc).
inline constexpr std::chrono::seconds kPidStartSlack{5};

// Writes "server.pid" in the instance folder: the decimal pid, no line feed, mode 0644.
common::Status writePidFile(const std::string& instanceDir, pid_t pid);

// The pid of "server.pid" (white space around it allowed) when it parses as a decimal number
// above 0; nullopt otherwise, also when the file is missing.
std::optional<pid_t> readPidFile(const std::string& instanceDir);

// readPidFile, trusted only when the process started at most kPidStartSlack after the file was
// written. A process that cannot be queried (gone) or that started later (its pid was reused)
// removes the file; the second case also logs the reuse.
std::optional<pid_t> verifiedPidFilePID(const std::string& instanceDir);

// When the process started. Error "open pid %d: no such process" when it cannot be read.
common::Result<SystemTime> procStartTime(pid_t pid);

// Ends the process at once (SIGKILL to that one process); it gets no chance to clean up.
// Errors are platform::killProcess's.
common::Status terminateProcess(pid_t pid);

// Returns once platform::portInUse finds the port free, probing every `poll`; "port %d still in
// use after %s" (the time-out as a duration text, "10s") at the first probe after the time-out.
common::Status waitPortFree(int port, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(150));

// The identity check of a server process: when recordedAt is given, the process must have
// started no later than recordedAt + kPidStartSlack; it must run the node that resolveBinary
// finds (both sides resolved through symbolic links) and its working directory must be
// serverDir (resolved the same way). The error says which check failed. A zombie fails (its
// executable cannot be read).
common::Status checkServerProcess(pid_t pid, const std::string& serverDir,
                                  std::optional<SystemTime> recordedAt);

}  // namespace kessimbar::manager
