// Child processes: starting, waiting, killing, and looking at other processes.
//
// The one place the programs start other programs. Every child, attached or detached:
//   - holds only descriptors 0, 1 and 2 (all others are closed in the child before exec, so a
//     listening socket or a file opened without O_CLOEXEC elsewhere never leaks into it);
//   - starts with an empty signal mask and every signal at its default disposition (we ignore
//     SIGPIPE; a child must not inherit that);
//   - runs in the requested working directory with the requested environment;
//   - reports a failure to start (chdir, exec) back to the caller through a close-on-exec pipe,
//     as an error carrying the errno: "fork/exec <program>: <errno text>" or "chdir <dir>: ...".
// A program named without "/" is looked up on this process's PATH first (lookPath).
//
// Attached children (spawn) are ours to wait for. Detached children (spawnDetached) are started
// through a double fork with a new session: the intermediate process is reaped at once, the
// program is re-parented to init and never becomes our zombie.
//
// An attached child may be asked to die with us (SpawnOptions::parentDeathSignal): the kernel
// sends it that signal when we end, however we end (SIGKILL included). The kernel ties the
// signal to the thread that forked, not to the process, so such children are forked by one
// thread that lives as long as the process; a child whose parent is already gone by the time
// the signal is set up ends at once instead of running on.
//
// Exit statuses follow the shell convention where a number is needed (a signal death is
// 128 + signal number) and Go's texts where a description is needed ("exit status 1",
// "signal: killed").
//
// Linux only: the process queries read /proc.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kessimbar::platform {

// SIGPIPE ignored in the whole process; a write to a closed pipe or socket then fails with
// EPIPE instead of ending the process. The programs' main calls this first.
void ignoreSigpipe();

// While alive, SIGPIPE is blocked in the calling thread: a write to a pipe whose reader is gone
// fails with EPIPE whatever the process does with SIGPIPE (a library writing to a child's input
// must not rely on its host having called ignoreSigpipe). A SIGPIPE raised meanwhile is
// consumed before the mask is restored; one already pending before is left pending.
class SigpipeBlocked {
 public:
  SigpipeBlocked();
  ~SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

// An owned file descriptor, closed when dropped.
using common::OwnedFd;

// Where one of a child's standard streams goes.
struct Stdio {
  enum class Kind {
    Inherit,     // our own descriptor of the same number
    Null,        // /dev/null
    Pipe,        // a pipe; the parent end is in Child
    AppendFile,  // `file`: O_APPEND|O_CREAT, created with mode 0644 (less umask), never
                 // through a link (common::openFileBelow)
    ToStdout,    // standard error only: the same destination as standard output
  };
  Kind kind = Kind::Null;
  common::PathBelow file;

  static Stdio inherit() { return {Kind::Inherit, {}}; }
  static Stdio null() { return {Kind::Null, {}}; }
  static Stdio pipe() { return {Kind::Pipe, {}}; }
  static Stdio appendTo(const std::string& path) {
    return {Kind::AppendFile, common::leafOf(path)};
  }
  static Stdio appendTo(common::PathBelow file) { return {Kind::AppendFile, std::move(file)}; }
  static Stdio toStdout() { return {Kind::ToStdout, {}}; }
};

struct SpawnOptions {
  // The program: a path, or a bare name looked up on our PATH (lookPath). It is also argv[0].
  std::string program;
  // argv[1..].
  std::vector<std::string> args;
  // "NAME=value" entries (see buildChildEnv); nullopt: the child inherits our environment.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; "" keeps ours.
  std::string workDir;
  // Standard input, output and error. By default all three are /dev/null.
  Stdio in;
  Stdio out;
  Stdio err;
  // A signal the child receives when this process ends (PR_SET_PDEATHSIG); 0 for none. Only for
  // spawn: a detached start refuses it.
  int parentDeathSignal = 0;
  // The child leads a process group of its own (setpgid), so the signals a terminal sends to our
  // group (Ctrl+C, a hang-up) do not reach it. A detached start always has a session of its own.
  bool newProcessGroup = false;
};

// How a child ended, from its wait status.
class ExitStatus {
 public:
  ExitStatus() = default;
  explicit ExitStatus(int rawWaitStatus) : raw_(rawWaitStatus) {}

  bool exited() const;    // ended through exit
  bool signaled() const;  // killed by a signal
  // The exit code, or -1 when it did not exit normally (as Go's ExitCode).
  int exitCode() const;
  // The signal that killed it, 0 when it was not killed by a signal.
  int termSignal() const;
  // The exit code, or 128 + the signal number for a signal death.
  int code() const;
  bool success() const { return exited() && exitCode() == 0; }
  // Go's text: "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string description() const;
  // Success, or an error whose text is description() (the way Go's exec reports a failed run).
  common::Status asError() const;
  int raw() const { return raw_; }

 private:
  int raw_ = 0;
};

// A started child that we wait for.
//
// wait() and kill() may be called from different threads: a kill never reaches a process that
// has been reaped (its pid could belong to someone else by then). A Child that was never waited
// for is killed (SIGKILL) and reaped when destroyed, so no attached child outlives its owner as
// a zombie or an orphan; a caller that wants the child to run on moves the Child into the task
// that waits for it.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent ends of the streams that were requested as Stdio::pipe(); invalid otherwise.
  // wait() does not close them: buffered output can still be read afterwards.
  OwnedFd& stdinPipe() { return stdin_; }
  OwnedFd& stdoutPipe() { return stdout_; }
  OwnedFd& stderrPipe() { return stderr_; }

  // Waits for the child to end and returns ExitStatus::code(): the exit code, or 128 + the
  // signal number. Later calls return the same status without waiting. Errors: "wait: <errno>".
  common::Result<int> wait();
  // The status after wait(); a default (success) status before.
  ExitStatus exitStatus() const;
  // exitStatus().description() after wait(); "" before.
  std::string exitDescription() const;

  // SIGKILL to the child. "os: process already finished" (errno ESRCH) once it has been
  // reaped; "kill: <errno>" for other failures.
  common::Status kill();
  // `sig` to the child, with kill()'s errors.
  common::Status signal(int sig);

  // As wait(), for at most `limit`: the code once the child has ended (and is reaped), none
  // while it still runs.
  common::Result<std::optional<int>> waitFor(std::chrono::milliseconds limit);
  // Asks the child to end (`sig`), gives it up to `grace` to do so, then kills it (SIGKILL);
  // reaped either way. wait()'s code.
  common::Result<int> terminate(std::chrono::milliseconds grace, int sig = SIGTERM);

 private:
  friend common::Result<Child> spawn(const SpawnOptions&);
  struct State;
  void killAndReap();

  pid_t pid_ = -1;
  OwnedFd stdin_, stdout_, stderr_;
  std::unique_ptr<State> state_;
};

// Starts a child process (see the file comment). Errors: the lookup error for a bare name not
// on PATH; "open <path>: ..." for an output file; "pipe: ..."/"fork: ..."; the child's
// "chdir <dir>: ..." or "fork/exec <program>: ..." (each carries the errno).
common::Result<Child> spawn(const SpawnOptions& options);

// The output of a finished run. A run that ends with a non-zero status is not an error of
// runCapture: look at `status`.
struct RunOutput {
  std::string out;  // standard output (runCombined: both streams, in the order written)
  std::string err;  // standard error ("" for runCombined)
  ExitStatus status;
};

// Runs the program to its end with standard output and standard error captured separately.
// `stdinData`, when not empty, is written to the child's standard input through a pipe, which
// is then closed; otherwise standard input is as `options.in` says (a pipe is closed at once). A
// child that ends without reading its input is not an error. Output and input are served from one
// poll loop, so a child that writes much before it reads does not deadlock.
common::Result<RunOutput> runCapture(SpawnOptions options, std::string_view stdinData = {});
// As runCapture, with standard error sent to the same pipe as standard output.
common::Result<RunOutput> runCombined(SpawnOptions options, std::string_view stdinData = {});

// Starts a detached program: double fork, setsid in between; standard input is always
// /dev/null, standard output and error go where `options.out`/`options.err` say (Null,
// AppendFile, ToStdout or Inherit; Pipe and a parent-death signal are refused). Returns the
// program's pid once exec has succeeded, or the start error as spawn reports it. The program is
// never our child.
common::Result<pid_t> spawnDetached(const SpawnOptions& options);

// Go's exec.LookPath: a name holding "/" is checked as it is; a bare name is searched on our
// PATH (an empty entry means the current directory). The first regular file with an execute
// bit wins. Errors: `exec: "<name>": executable file not found in $PATH` (ENOENT) and
// `exec: "<name>": cannot run executable found relative to current directory`.
common::Result<std::string> lookPath(std::string_view name);

// SIGKILL to that one process. Errors: "os: process already finished" (errno ESRCH) when there
// is no such process, "kill: <errno>" otherwise; a pid <= 0 is refused with "os: invalid pid %d"
// (it would address a process group or every process).
common::Status killProcess(pid_t pid);

// True when the process exists (signal 0 succeeds or is refused with EPERM) and is not a zombie.
// A pid <= 0 is never alive.
bool processAlive(pid_t pid);

// The process's executable (/proc/<pid>/exe) and working directory (/proc/<pid>/cwd) as the
// kernel names them (a deleted file reads "<path> (deleted)"); nullopt when unreadable.
std::optional<std::string> processExe(pid_t pid);
std::optional<std::string> processCwd(pid_t pid);

// The queries below tell a process that is gone from one that is there but cannot be looked
// at. Their errors carry the errno: ESRCH when there is no such process or it is a zombie;
// EACCES when it exists but /proc does not show it (a hidepid mount hides other users'
// processes altogether), or the kernel's own refusal (EACCES, EPERM: another user's exe, cwd
// or environ); the read's errno otherwise.

// The kernel's start time of the process in clock ticks since boot (field 22 of
// /proc/<pid>/stat). It is set when the process is created, kept across exec, and moved by no
// step of the wall clock: within one boot (bootId), a pid and its start time name one process.
common::Result<std::uint64_t> processStartTicks(pid_t pid);

// True when the error of one of these queries says the process is not there: ESRCH, or ENOENT
// (the process has no such entry, as a kernel thread has no executable, or has just ended).
bool processGone(const common::Error& err);

// The target of the link /proc/<pid>/<name> ("exe", "cwd").
common::Result<std::string> processLink(pid_t pid, std::string_view name);

// The NUL-separated words of /proc/<pid>/<name> ("cmdline", "environ"); a final NUL ends the
// last word.
common::Result<std::vector<std::string>> processWords(pid_t pid, std::string_view name);

// The id of the running boot (/proc/sys/kernel/random/boot_id, white space trimmed).
common::Result<std::string> bootId();

// The process queries above as one set, so that a caller can be handed another (tests hand in
// one that is refused, as for another user's process). Default: the real /proc.
struct ProcessReader {
  std::function<common::Result<std::uint64_t>(pid_t)> startTicks = processStartTicks;
  std::function<common::Result<std::string>(pid_t, std::string_view)> link = processLink;
  std::function<common::Result<std::vector<std::string>>(pid_t, std::string_view)> words =
      processWords;
  std::function<common::Result<std::string>()> boot = bootId;
};

}  // namespace kessimbar::platform
