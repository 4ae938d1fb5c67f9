// Process tools of the manager: the process-id file of an instance, the identity check that
// guards every kill, terminating a process, and waiting for a port to come free.
//
// A process id is only a number: once its process has ended the kernel hands it out again. So a
// pid taken from the registry or from "server.pid" is ended or counted alive only when its
// process is judged to be a server of that instance (judgeServerPid), and the judgement has
// three answers: ours, stale (gone, a zombie, or another process now), or unknown (the process
// is there but cannot be looked at: another user's, or hidden by a hidepid mount). An unknown
// pid is never ended, its records are kept, and nothing reports it stopped.
//
// The judgement compares the process with what was recorded when it was started. writePidFile
// writes "server.pid" as it always was (the decimal pid, no line feed, mode 0644: other tools
// read it) and beside it "server.pid.json", the record of that process (platform/
// process_record.hpp: the boot id and the kernel's start time in clock ticks since boot). Within
// one boot, a pid and its start time name one process for good, so a server stays ours whatever
// `node` the daemon would find today (another PATH, a version manager), and a stranger that took
// a dead server's pid is never taken for it. The record is read before the process is looked
// at: a record of another boot makes the pid file stale even when whoever holds the pid now is
// hidden from us (after a reboot on a hidepid host).
// A server without that record (started by an older build, or the record names another pid) is
// judged as it was before: it is ours when it runs the resolved node executable (compared after
// resolving symbolic links) with the instance's server folder as its working directory. No
// wall-clock time takes part in either.
//
// No function here takes a lock or keeps state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kPidFileName = "server.pid";
inline constexpr std::string_view kPidRecordFileName = "server.pid.json";

// Writes "server.pid" in the instance folder (the decimal pid, no line feed, mode 0644) and the
// record of its process beside it ("server.pid.json", 0644). A record that cannot be made (the
// process already gone) is removed instead and only logged; an error is the pid file's.
common::Status writePidFile(const std::string& instanceDir, pid_t pid,
                            const platform::ProcessReader& reader = {});

// The pid of "server.pid" (white space around it allowed) when it parses as a decimal number
// above 0; nullopt otherwise, also when the file is missing.
std::optional<pid_t> readPidFile(const std::string& instanceDir);

// Removes "server.pid" and its record; missing files are no error, nothing is reported.
void removePidFile(const std::string& instanceDir);

enum class PidVerdict {
  Ours,     // the instance's server
  Stale,    // gone, a zombie, or another process
  Unknown,  // there, but it cannot be told whether it is the server
};

struct PidJudgement {
  PidVerdict verdict = PidVerdict::Stale;
  std::string why;  // what was found, for Stale and Unknown
};

// Judges one pid for the instance (see the file comment): the record when it names this pid
// (platform::judgeRecorded: another boot or another start time is stale before anything else),
// else the resolved node and the server folder. Unknown when the record cannot settle it (the
// process cannot be looked at within the record's boot, or the boot id cannot be read), and
// (no record) when the process cannot be looked at or node or the server folder cannot be
// resolved.
PidJudgement judgeServerPid(const std::string& instanceDir, pid_t pid,
                            const platform::ProcessReader& reader = {});

// The pid file judged: `pid` is nullopt when there is no usable pid file. A stale file is
// removed with its record, logging "pidfile: pid %d in %s is not this instance's server (%v) —
// PID reused by another process, discarding stale pidfile" when a live process holds the pid;
// an unknown one is kept and logged, "pidfile: cannot tell whether pid %d in %s is this
// instance's server (%v) — keeping the pidfile".
struct PidFileCheck {
  std::optional<pid_t> pid;
  PidJudgement judgement;
};
PidFileCheck checkPidFile(const std::string& instanceDir,
                          const platform::ProcessReader& reader = {});

// The pid of the pid file when checkPidFile judges it the instance's server; nullopt otherwise.
std::optional<pid_t> verifiedPidFilePID(const std::string& instanceDir);

// Ends the process at once (SIGKILL to that one process); it gets no chance to clean up.
// Errors are platform::killProcess's.
common::Status terminateProcess(pid_t pid);

// Returns once platform::portInUse finds the port free, probing every `poll`; "port %d still in
// use after %s" (the time-out as a duration text, "10s") at the first probe after the time-out.
common::Status waitPortFree(int port, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(150));

// What a server process of one instance looks like when nothing was recorded: the node that
// resolveBinary finds and the instance's server folder, both with every symbolic link
// resolved. Errors: resolveBinary's, "cannot resolve %s" (node or the folder).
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
