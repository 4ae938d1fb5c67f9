// The record of a started process, written beside its pid file, and the judgement of a pid
// against it.
//
// A process id is only a number: once its process has ended the kernel hands it out again. So
// whoever writes a pid file for a process it may later end or count alive writes beside it the
// record of that process, a small JSON file (two-space form, mode 0644, through a temporary file):
//   {"bootId": "<the kernel's boot id>", "pid": 4242, "startTicks": 123456}
// startTicks is the kernel's start time of the process in clock ticks since boot: fixed when the
// process was created, kept across exec, and moved by no step of the wall clock. Within one boot
// a pid and its start time name one process for good.
//
// judgeRecorded looks at as little as it can, in this order:
//   1. a record of another boot is stale before the process is looked at at all: after a reboot
//      the pid may be anyone's, also a process that cannot be looked at (another user's under a
//      hidepid mount);
//   2. the process's start time: gone (or a zombie) is stale; another start time is stale, in
//      whatever boot the record was made;
//   3. the same start time in the same boot is the recorded process.
// Undecided is left for what the record cannot settle: the start time cannot be read (the
// process is hidden from us), or the boot id cannot be read while the start times agree.
//
// No state, no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/files.hpp"
#include "platform/process.hpp"

namespace kessimbar::platform {

struct ProcessRecord {
  pid_t pid = 0;
  std::string bootId;
  std::uint64_t startTicks = 0;

  bool operator==(const ProcessRecord&) const = default;
};

// The record of the running process `pid`. Errors: the reader's (the process is gone, hidden,
// or the boot id cannot be read).
common::Result<ProcessRecord> recordProcess(pid_t pid, const ProcessReader& reader = {});

// Records the running process `pid` into `file`. When it cannot be recorded (the process is
// already gone), `file` is removed, so that no older record names the pid, and the recording
// error is returned; otherwise the write's error.
common::Status writeProcessRecord(const common::PathBelow& file, pid_t pid,
                                  const ProcessReader& reader = {});

// The record in `path`; nullopt when it is missing or malformed (a key missing or of another
// type, a pid not above 0, an empty boot id).
std::optional<ProcessRecord> readProcessRecord(const std::string& path);

enum class RecordMatch {
  Same,       // the recorded process
  Other,      // gone, a zombie, or another process now holds the pid
  Undecided,  // the record cannot settle it (see the file comment)
};

struct RecordJudgement {
  RecordMatch match = RecordMatch::Other;
  std::string why;  // what was found, for Other and Undecided: "pid %d was recorded before a
                    // reboot", "pid %d is gone", "pid %d started at tick %d, not at the recorded
                    // %d", "pid %d cannot be looked at: %v", "the boot id cannot be read: %v"
};

// Judges the process that now holds record.pid (see the file comment).
RecordJudgement judgeRecorded(const ProcessRecord& record, const ProcessReader& reader = {});

}  // namespace kessimbar::platform
