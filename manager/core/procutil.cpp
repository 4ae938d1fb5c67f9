/*
 * Decides whether a process id still belongs to an instance's server, and keeps the files that
 * decision rests on. Writing stores a process record and then the pid; checking reads the pid
 * back, judges it by the record if that names the same pid, and otherwise compares executable and
 * working directory with the expected ones. A stale verdict deletes both files, while an unknown
 * one leaves them in place. Ending a process and waiting for a port are separate steps that judge
 * nothing themselves, so callers must verify a pid before ending it.
 */
#include "manager/core/procutil.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "platform/process_record.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace {

std::string pidFilePath(const std::string& instanceDir) {
  return common::pathJoin({instanceDir, kPidFileName});
}

std::string recordPath(const std::string& instanceDir) {
  return common::pathJoin({instanceDir, kPidRecordFileName});
}

// The judgement when nothing was recorded: the resolved node in the instance's server folder.
PidJudgement judgeByIdentity(pid_t pid, const ServerIdentity& identity,
                             const platform::ProcessReader& reader) {
  // Repeated from judgeServerPid because matchServerProcess comes here directly.
  if (pid <= 0) return {PidVerdict::Stale, fmt::format("pid {} is not a process id", pid)};
  auto exe = reader.link(pid, "exe");
  if (!exe) {
    const std::string why =
        fmt::format("pid {}: executable cannot be read ({})", pid, exe.error().message());
    // A vanished process settles the matter, but a failure such as a denied read proves nothing,
    // so it must not lead to the pid file being discarded.
    return {platform::processGone(exe.error()) ? PidVerdict::Stale : PidVerdict::Unknown, why};
  }
  // An executable replaced on disk (an upgrade) still names the path it was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/node (deleted)" is compared as "/usr/bin/node". Without the cut, a
  // server still running after a node upgrade would be judged a stranger.
  std::string exePath = *exe;
  if (exePath.ends_with(kDeleted)) exePath.resize(exePath.size() - kDeleted.size());
  if (exePath != identity.node) {
    return {PidVerdict::Stale, fmt::format("pid {} runs {}, not {}", pid, exePath, identity.node)};
  }
  // The process can end between the two reads, so this failure is split into stale and unknown
  // just like the first.
  auto cwd = reader.link(pid, "cwd");
  if (!cwd) {
    const std::string why =
        fmt::format("pid {}: working directory cannot be read ({})", pid, cwd.error().message());
    return {platform::processGone(cwd.error()) ? PidVerdict::Stale : PidVerdict::Unknown, why};
  }
  // Servers of different instances run the same node, so the folder is what tells them apart.
  if (*cwd != identity.serverDir) {
    return {PidVerdict::Stale,
            fmt::format("pid {} works in {}, not {}", pid, *cwd, identity.serverDir)};
  }
  return {PidVerdict::Ours, ""};
}

}  // namespace

common::Status writePidFile(const std::string& instanceDir, pid_t pid,
                            const platform::ProcessReader& reader) {
  // The record first: a reader that finds a pid file always finds no record or the one of that
  // pid, never an older record naming the same pid as a new file.
  if (auto st = platform::writeProcessRecord(
          common::PathBelow{instanceDir, std::string(kPidRecordFileName)}, pid, reader);
      !st) {
    // Failing to record is not fatal: without a record, judgeServerPid falls back to the
    // executable and folder comparison.
    common::log::printf("pidfile: could not record pid {} in {}: {}", pid, instanceDir,
                        st.error().message());
  }
  // The atomic write keeps a reader from seeing part of the number, such as 12 for 1234, and
  // judging the wrong process.
  return common::writeFileAtomic(common::PathBelow{instanceDir, std::string(kPidFileName)},
                                 std::to_string(pid), 0644);
}

std::optional<pid_t> readPidFile(const std::string& instanceDir) {
  auto text = common::readFile(pidFilePath(instanceDir));
  if (!text) return std::nullopt;
  // "1234\n" gives 1234, while "12a", "0" and "-1" give nothing. The upper bound comes before the
  // cast, which would otherwise turn 4294967297 into pid 1.
  auto n = common::atoi(common::trimSpace(*text));
  if (!n || *n <= 0 || *n > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*n);
}

// The pid file goes first. If the work stops in between, the leftover record is harmless, since
// checkPidFile looks at no record without a pid.
void removePidFile(const std::string& instanceDir) {
  ::unlink(pidFilePath(instanceDir).c_str());
  ::unlink(recordPath(instanceDir).c_str());
}

PidJudgement judgeServerPid(const std::string& instanceDir, pid_t pid,
                            const platform::ProcessReader& reader) {
  if (pid <= 0) return {PidVerdict::Stale, fmt::format("pid {} is not a process id", pid)};
  // The record before the process: one of another boot settles it without a look at whoever
  // holds the pid now.
  if (auto record = platform::readProcessRecord(recordPath(instanceDir));
      record && record->pid == pid) {
    // Each outcome returns, so a pid with a matching record never reaches the weaker identity
    // comparison, even when the record leaves it undecided.
    const platform::RecordJudgement j = platform::judgeRecorded(*record, reader);
    switch (j.match) {
      case platform::RecordMatch::Same:
        return {PidVerdict::Ours, ""};
      case platform::RecordMatch::Other:
        return {PidVerdict::Stale, j.why};
      case platform::RecordMatch::Undecided:
        return {PidVerdict::Unknown, j.why};
    }
  }
  // Existence is tested before node is resolved, so a dead pid is stale even on a machine where
  // node can no longer be found.
  if (auto ticks = reader.startTicks(pid); !ticks) {
    if (ticks.error().sysErrno() == ESRCH) {
      return {PidVerdict::Stale, fmt::format("pid {} is gone", pid)};
    }
    return {PidVerdict::Unknown,
            fmt::format("pid {} cannot be looked at: {}", pid, ticks.error().message())};
  }
  auto identity = serverIdentity(common::pathJoin({instanceDir, "server"}));
  // Failing to resolve node or the folder says nothing about the process, so the pid file is kept.
  if (!identity) return {PidVerdict::Unknown, identity.error().message()};
  return judgeByIdentity(pid, *identity, reader);
}

PidFileCheck checkPidFile(const std::string& instanceDir, const platform::ProcessReader& reader) {
  PidFileCheck check;
  check.pid = readPidFile(instanceDir);
  // The judgement keeps its default here, Stale with no reason, so callers must test the pid
  // before reading the verdict.
  if (!check.pid) return check;
  check.judgement = judgeServerPid(instanceDir, *check.pid, reader);
  switch (check.judgement.verdict) {
    case PidVerdict::Ours:
      break;
    case PidVerdict::Unknown:
      common::log::printf(
          "pidfile: cannot tell whether pid {} in {} is this instance's server ({}) — keeping "
          "the pidfile",
          *check.pid, instanceDir, check.judgement.why);
      break;
    case PidVerdict::Stale:
      // Liveness affects only the log: a leftover of a server that simply ended is removed
      // silently.
      if (platform::processAlive(*check.pid)) {
        common::log::printf(
            "pidfile: pid {} in {} is not this instance's server ({}) — PID reused by another "
            "process, discarding stale pidfile",
            *check.pid, instanceDir, check.judgement.why);
      }
      removePidFile(instanceDir);
      break;
  }
  // After a stale file is removed, the result still carries its pid, so a pid being present does
  // not make it ours.
  return check;
}

// An empty answer covers a missing, stale or unknown pid, so it does not prove that the server has
// stopped. The call can also delete a stale pid file.
std::optional<pid_t> verifiedPidFilePID(const std::string& instanceDir) {
  const PidFileCheck check = checkPidFile(instanceDir);
  if (check.judgement.verdict != PidVerdict::Ours) return std::nullopt;
  return check.pid;
}

// No identity check happens here; the pid must have been judged ours beforehand, or a process that
// reused it would be killed.
common::Status terminateProcess(pid_t pid) { return platform::killProcess(pid); }

common::Status waitPortFree(int port, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll) {
  // The steady clock keeps the time-out unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The port is probed before the deadline is looked at, so a zero time-out still gets one probe
  // and a port freed during the last sleep counts as success. With 10 s and a 150 ms poll, failure
  // can come roughly one poll late.
  while (platform::portInUse(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return common::failf("port {} still in use after {}", port, common::formatDuration(timeout));
    }
    std::this_thread::sleep_for(poll);
  }
  return {};
}

common::Result<ServerIdentity> serverIdentity(const std::string& serverDir) {
  auto node = platform::resolveBinary("node");
  if (!node) return common::fail(node.error());
  ServerIdentity identity;
  // The kernel reports executable and working directory as resolved paths, so an identity holding
  // a symbolic link would never match.
  auto nodeReal = common::realPath(*node);
  if (!nodeReal) return common::failf("cannot resolve {}", *node);
  identity.node = std::move(*nodeReal);
  auto dirReal = common::realPath(serverDir);
  if (!dirReal) return common::failf("cannot resolve {}", serverDir);
  identity.serverDir = std::move(*dirReal);
  return identity;
}

common::Status matchServerProcess(pid_t pid, const ServerIdentity& identity) {
  // Uses the default reader and ignores any process record. Stale and unknown both become errors,
  // told apart only by their text.
  const PidJudgement j = judgeByIdentity(pid, identity, {});
  if (j.verdict == PidVerdict::Ours) return {};
  return common::fail(j.why);
}

common::Status checkServerProcess(pid_t pid, const std::string& serverDir) {
  auto identity = serverIdentity(serverDir);
  if (!identity) return common::fail(identity.error());
  return matchServerProcess(pid, *identity);
}

}  // namespace kessimbar::manager
