#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "common/gotext.hpp"

namespace kessimbar::platform {

using common::Error;
using common::fail;
using common::failf;
using common::Result;
using common::Status;

namespace {

// ---------------------------------------------------------------------------------------------
// Start reports: what a child (or the intermediate process of a detached start) tells the
// parent through the close-on-exec pipe. Each report is one write of a few bytes, so reports
// from the two processes of a detached start never interleave.

enum ReportTag : std::int32_t { kTagError = 1, kTagPid = 2 };
enum Stage : std::int32_t {
  kStageExec = 1,
  kStageChdir = 2,
  kStageDup = 3,
  kStageFork = 4,
  kStageSetsid = 5,
  kStageDeathSignal = 6,
  kStageProcessGroup = 7
};

struct Report {
  std::int32_t tag;
  std::int32_t stage;
  std::int32_t err;
  std::int32_t pid;
};

// Everything the child needs, prepared before fork: after fork the child may only make
// async-signal-safe calls, so it allocates nothing and formats nothing.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;  // nullptr: stay
  int src[3] = {-1, -1, -1};      // descriptor for 0, 1, 2; -1: keep ours
  int maxFd = 1024;               // bound of the last-resort close loop
  int deathSignal = 0;            // PR_SET_PDEATHSIG; 0: none
  bool newProcessGroup = false;   // setpgid(0, 0)
  pid_t parent = 0;               // our pid, recorded before fork
};

void writeReport(int fd, const Report& r) {
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void childFail(int reportFd, Stage stage, int err) {
  writeReport(reportFd, Report{kTagError, stage, err, 0});
  ::_exit(127);
}

struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Closes every descriptor from 3 up except `keep`.
void closeFrom3Except(int keep, int maxFd) {
  if (keep >= 3) {
    bool ok = true;
    if (keep > 3) ok = ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0;
    if (ok && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) return;
  } else if (::close_range(3, ~0U, 0) == 0) {
    return;
  }
  // Older kernels: walk /proc/self/fd with the raw system call (readdir may allocate).
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
        off += d->reclen;
        int fd = 0;
        bool digits = d->name[0] != '\0';
        for (const char* c = d->name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') {
            digits = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (digits && fd >= 3 && fd != keep && fd != dir) ::close(fd);
      }
    }
    ::close(dir);
    return;
  }
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The child side of a start: streams, working directory, descriptors, signals, exec.
[[noreturn]] void runChild(const ChildPlan& plan, int reportFd) {
  // Signals are all blocked (the parent blocked them around fork). Put every disposition back
  // to the default before unblocking: handlers are reset by exec anyway, but an ignored signal
  // (SIGPIPE) would stay ignored.
  // The C library's sigaction refuses its own internal real-time signals, yet an ignored one
  // inherited from our parent would survive exec as well, so the kernel call is used directly.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }

  // Move every descriptor that must survive above 2, so dup2 onto 0..2 cannot clobber one
  // that is still needed.
  if (reportFd < 3) {
    reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (reportFd < 0) ::_exit(127);
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = plan.src[i];
    if (src[i] >= 0 && src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) childFail(reportFd, kStageDup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) childFail(reportFd, kStageDup, errno);
  }

  if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) {
    childFail(reportFd, kStageChdir, errno);
  }

  closeFrom3Except(reportFd, plan.maxFd);

  if (plan.newProcessGroup && ::setpgid(0, 0) != 0) childFail(reportFd, kStageProcessGroup, errno);

  if (plan.deathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.deathSignal)) != 0) {
      childFail(reportFd, kStageDeathSignal, errno);
    }
    // The parent may have ended before the signal was set up: then nothing would ever come.
    if (::getppid() != plan.parent) ::_exit(127);
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.path, plan.argv, plan.envp);
  childFail(reportFd, kStageExec, errno);
}

// All signals blocked in the calling thread for the lifetime of the object: no handler of ours
// may run in a freshly forked child before its dispositions are reset.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockAllSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  sigset_t old_;
};

// The descriptors of one start: what the child gets for 0..2, and the parent's pipe ends.
struct Streams {
  OwnedFd childEnd[3];
  OwnedFd parentEnd[3];
  int src[3] = {-1, -1, -1};
};

const char* streamName(int i) {
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  return kNames[i];
}

Status setupStreams(const SpawnOptions& o, bool detached, Streams& s) {
  const Stdio* streams[3] = {&o.in, &o.out, &o.err};
  Stdio nullIn = Stdio::null();
  if (detached) streams[0] = &nullIn;
  for (int i = 0; i < 3; ++i) {
    const Stdio& stream = *streams[i];
    switch (stream.kind) {
      case Stdio::Kind::Inherit:
        s.src[i] = -1;
        break;
      case Stdio::Kind::Null: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return fail(Error::fromErrno("open /dev/null", errno));
        s.childEnd[i].reset(fd);
        s.src[i] = fd;
        break;
      }
      case Stdio::Kind::Pipe: {
        if (detached) {
          return failf("start {}: a detached process cannot have a pipe for {}", o.program,
                       streamName(i));
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
        const int childSide = i == 0 ? p[0] : p[1];
        const int parentSide = i == 0 ? p[1] : p[0];
        s.childEnd[i].reset(childSide);
        s.parentEnd[i].reset(parentSide);
        s.src[i] = childSide;
        break;
      }
      case Stdio::Kind::AppendFile: {
        if (i == 0) {
          return failf("start {}: standard input cannot be a file opened for appending", o.program);
        }
        auto fd = common::openFileBelow(stream.file, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (!fd) return fail(fd.error());
        s.src[i] = fd->get();
        s.childEnd[i] = std::move(*fd);
        break;
      }
      case Stdio::Kind::ToStdout:
        if (i != 2) {
          return failf("start {}: only standard error can follow standard output", o.program);
        }
        s.src[2] = s.src[1] >= 0 ? s.src[1] : 1;
        break;
    }
  }
  return {};
}

// argv and envp as execve wants them, pointing into `options` (which outlives the start).
struct ExecArgs {
  std::string path;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<ExecArgs> prepareExec(const SpawnOptions& o) {
  if (o.program.empty()) return fail("exec: no command");
  ExecArgs a;
  if (o.program.find('/') != std::string::npos) {
    a.path = o.program;
  } else {
    auto found = lookPath(o.program);
    if (!found) return fail(found.error());
    a.path = std::move(*found);
  }
  bool nul = hasNul(a.path) || hasNul(o.workDir);
  for (const auto& arg : o.args) nul = nul || hasNul(arg);
  if (o.env) {
    for (const auto& e : *o.env) nul = nul || hasNul(e);
  }
  if (nul) return fail(Error::fromErrno("fork/exec " + a.path, EINVAL));

  a.argv.reserve(o.args.size() + 2);
  a.argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const auto& arg : o.args) a.argv.push_back(const_cast<char*>(arg.c_str()));
  a.argv.push_back(nullptr);
  if (o.env) {
    a.envp.reserve(o.env->size() + 1);
    for (const auto& e : *o.env) a.envp.push_back(const_cast<char*>(e.c_str()));
    a.envp.push_back(nullptr);
  }
  return a;
}

int openFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur <= static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return static_cast<int>(rl.rlim_cur);
  }
  return 1 << 20;
}

ChildPlan makePlan(const SpawnOptions& o, const ExecArgs& a, const Streams& s) {
  ChildPlan plan;
  plan.path = a.path.c_str();
  plan.argv = a.argv.data();
  plan.envp = o.env ? a.envp.data() : environ;
  plan.workDir = o.workDir.empty() ? nullptr : o.workDir.c_str();
  for (int i = 0; i < 3; ++i) plan.src[i] = s.src[i];
  plan.maxFd = openFileLimit();
  plan.deathSignal = o.parentDeathSignal;
  plan.newProcessGroup = o.newProcessGroup;
  plan.parent = ::getpid();
  return plan;
}

// The thread that forks the children that must die with this process. The kernel sends a
// child's parent-death signal when the thread that forked it ends; a spawn made from a worker
// or task thread that ends before the process would end the child early. This thread runs jobs
// one at a time for as long as the process lives (it is never joined or destroyed), with every
// signal blocked so that no handler of the process ever runs on it.
class ProcessLifetimeThread {
 public:
  static ProcessLifetimeThread& instance() {
    static ProcessLifetimeThread* const thread = new ProcessLifetimeThread();
    return *thread;
  }

  // Runs `job` on the thread and returns once it has run.
  void run(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock lock(mu_);
    jobs_.push_back([&] {
      job();
      std::lock_guard doneLock(mu_);
      done = true;
      doneCv_.notify_all();
    });
    jobCv_.notify_one();
    doneCv_.wait(lock, [&] { return done; });
  }

 private:
  ProcessLifetimeThread() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          jobCv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable jobCv_;
  std::condition_variable doneCv_;
  std::deque<std::function<void()>> jobs_;
};

// Reads every report until all writers are gone (exec succeeded or the writers ended).
std::vector<Report> readReports(int fd) {
  std::string bytes;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<Report> reports;
  for (std::size_t off = 0; off + sizeof(Report) <= bytes.size(); off += sizeof(Report)) {
    Report r;
    std::memcpy(&r, bytes.data() + off, sizeof r);
    reports.push_back(r);
  }
  return reports;
}

Error startError(const Report& r, const SpawnOptions& o, const ExecArgs& a) {
  switch (r.stage) {
    case kStageChdir:
      return Error::fromErrno("chdir " + o.workDir, r.err);
    case kStageFork:
      return Error::fromErrno("fork", r.err);
    case kStageSetsid:
      return Error::fromErrno("setsid", r.err);
    case kStageDeathSignal:
      return Error::fromErrno("prctl PR_SET_PDEATHSIG", r.err);
    case kStageProcessGroup:
      return Error::fromErrno("setpgid", r.err);
    default:
      return Error::fromErrno("fork/exec " + a.path, r.err);
  }
}

pid_t waitpidNoIntr(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Go's descriptions of the Linux signals.
std::string signalText(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size()))
    return kNames[static_cast<std::size_t>(sig)];
  return fmt::format("signal {}", sig);
}

Error processDoneError() { return Error("os: process already finished", ESRCH); }

Status sendSignal(pid_t pid, int sig) {
  if (::kill(pid, sig) == 0) return {};
  if (errno == ESRCH) return fail(processDoneError());
  return fail(Error::fromErrno("kill", errno));
}

// The whole of a small /proc file; nullopt when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  OwnedFd guard(fd);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: fields[0] is field 3 (the state).
std::optional<std::vector<std::string_view>> statFields(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.empty()) return std::nullopt;
  return fields;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> readLink(const std::string& path) {
  auto text = common::readLink(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Go's findExecutable: 0 when `file` is a non-directory we may execute, else the errno.
int findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  const int err = errno;
  if (err != ENOSYS && err != EPERM) return err;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<RunOutput> runImpl(SpawnOptions options, std::string_view stdinData, bool combined) {
  options.out = Stdio::pipe();
  options.err = combined ? Stdio::toStdout() : Stdio::pipe();
  if (!stdinData.empty()) options.in = Stdio::pipe();

  auto child = spawn(options);
  if (!child) return fail(child.error());

  OwnedFd& in = child->stdinPipe();
  OwnedFd& out = child->stdoutPipe();
  OwnedFd& err = child->stderrPipe();
  if (stdinData.empty()) in.reset();  // a requested input pipe with nothing to send: at its end
  for (OwnedFd* fd : {&in, &out, &err}) {
    if (fd->valid()) setNonBlocking(fd->get());
  }

  RunOutput result;
  std::size_t written = 0;
  std::optional<SigpipeBlocked> sigpipe;
  if (in.valid()) sigpipe.emplace();

  char buf[65536];
  // Any error return leaves `child` to its destructor, which kills and reaps it.
  while (in.valid() || out.valid() || err.valid()) {
    pollfd fds[3];
    OwnedFd* owners[3];
    nfds_t n = 0;
    if (in.valid()) {
      fds[n] = {in.get(), POLLOUT, 0};
      owners[n++] = &in;
    }
    if (out.valid()) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n++] = &out;
    }
    if (err.valid()) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n++] = &err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      OwnedFd& fd = *owners[i];
      if (&fd == &in) {
        const std::size_t chunk = std::min<std::size_t>(stdinData.size() - written, sizeof buf);
        ssize_t w = ::write(fd.get(), stdinData.data() + written, chunk);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == stdinData.size()) fd.reset();
        } else if (w < 0 && errno == EPIPE) {
          fd.reset();  // the child ended without reading all of its input
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          return fail(Error::fromErrno("write to " + options.program, errno));
        }
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        (&fd == &out ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0) {
        fd.reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return fail(Error::fromErrno("read from " + options.program, errno));
      }
    }
  }
  sigpipe.reset();

  auto waited = child->wait();
  if (!waited) return fail(waited.error());
  result.status = child->exitStatus();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

SigpipeBlocked::SigpipeBlocked() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlocked::~SigpipeBlocked() {
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      ::sigtimedwait(&set_, nullptr, &zero);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// ---------------------------------------------------------------------------------------------
// ExitStatus

bool ExitStatus::exited() const { return WIFEXITED(raw_); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw_); }
int ExitStatus::exitCode() const { return exited() ? WEXITSTATUS(raw_) : -1; }
int ExitStatus::termSignal() const { return signaled() ? WTERMSIG(raw_) : 0; }
int ExitStatus::code() const { return signaled() ? 128 + termSignal() : exitCode(); }

std::string ExitStatus::description() const {
  std::string text;
  if (exited()) {
    text = fmt::format("exit status {}", exitCode());
  } else if (signaled()) {
    text = "signal: " + signalText(termSignal());
  } else if (WIFSTOPPED(raw_)) {
    text = "stop signal: " + signalText(WSTOPSIG(raw_));
  } else if (WIFCONTINUED(raw_)) {
    text = "continued";
  }
  if (WCOREDUMP(raw_)) text += " (core dumped)";
  return text;
}

Status ExitStatus::asError() const {
  if (success()) return {};
  return fail(description());
}

// ---------------------------------------------------------------------------------------------
// Child

struct Child::State {
  std::mutex mu;
  bool reaped = false;
  int raw = 0;
};

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      state_(std::move(o.state_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    killAndReap();
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() { killAndReap(); }

void Child::killAndReap() {
  if (!state_ || pid_ <= 0) return;
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpidNoIntr(pid_, &status) == pid_) {
    state_->reaped = true;
    state_->raw = status;
  }
}

Result<int> Child::wait() {
  if (!state_ || pid_ <= 0) return fail(Error::fromErrno("wait", ECHILD));
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return ExitStatus(state_->raw).code();
  }
  // Wait for the end without reaping, so that a concurrent kill() still addresses our zombie
  // and never a process that has taken over its pid; reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return ExitStatus(state_->raw).code();
    return fail(Error::fromErrno("wait", err));
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    int status = 0;
    if (waitpidNoIntr(pid_, &status) != pid_) return fail(Error::fromErrno("wait", errno));
    state_->reaped = true;
    state_->raw = status;
  }
  return ExitStatus(state_->raw).code();
}

ExitStatus Child::exitStatus() const {
  if (!state_) return ExitStatus();
  std::lock_guard lock(state_->mu);
  return state_->reaped ? ExitStatus(state_->raw) : ExitStatus();
}

std::string Child::exitDescription() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->reaped ? ExitStatus(state_->raw).description() : std::string();
}

Status Child::kill() { return signal(SIGKILL); }

Status Child::signal(int sig) {
  if (!state_ || pid_ <= 0) return fail(processDoneError());
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return fail(processDoneError());
  return sendSignal(pid_, sig);
}

Result<std::optional<int>> Child::waitFor(std::chrono::milliseconds limit) {
  if (!state_ || pid_ <= 0) return fail(Error::fromErrno("wait", ECHILD));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks without reaping (as wait() does) at short, growing intervals: a child that ends at once
  // is seen within a millisecond, a long wait costs few wake-ups.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->reaped) return std::optional<int>(ExitStatus(state_->raw).code());
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      std::lock_guard lock(state_->mu);
      if (state_->reaped) return std::optional<int>(ExitStatus(state_->raw).code());
      return fail(Error::fromErrno("wait", err));
    }
    if (info.si_pid == pid_) {
      auto code = wait();
      if (!code) return fail(code.error());
      return std::optional<int>(*code);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<int> Child::terminate(std::chrono::milliseconds grace, int sig) {
  (void)signal(sig);
  auto ended = waitFor(grace);
  if (ended && *ended) return **ended;
  (void)kill();
  return wait();
}

// ---------------------------------------------------------------------------------------------
// Starting

Result<Child> spawn(const SpawnOptions& options) {
  auto exec = prepareExec(options);
  if (!exec) return fail(exec.error());
  Streams streams;
  if (auto st = setupStreams(options, false, streams); !st) return fail(st.error());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  OwnedFd reportRead(report[0]);
  OwnedFd reportWrite(report[1]);

  const ChildPlan plan = makePlan(options, *exec, streams);
  pid_t pid;
  int forkErr = 0;
  const auto forkChild = [&] {
    BlockAllSignals blocked;
    pid = ::fork();
    if (pid == 0) runChild(plan, reportWrite.get());
    forkErr = errno;
  };
  if (plan.deathSignal != 0) {
    ProcessLifetimeThread::instance().run(forkChild);
  } else {
    forkChild();
  }
  if (pid < 0) return fail(Error::fromErrno("fork", forkErr));

  reportWrite.reset();
  for (auto& fd : streams.childEnd) fd.reset();

  const auto reports = readReports(reportRead.get());
  for (const Report& r : reports) {
    if (r.tag == kTagError) {
      int status = 0;
      waitpidNoIntr(pid, &status);
      return fail(startError(r, options, *exec));
    }
  }

  Child child;
  child.pid_ = pid;
  child.state_ = std::make_unique<Child::State>();
  child.stdin_ = std::move(streams.parentEnd[0]);
  child.stdout_ = std::move(streams.parentEnd[1]);
  child.stderr_ = std::move(streams.parentEnd[2]);
  return child;
}

Result<pid_t> spawnDetached(const SpawnOptions& options) {
  if (options.parentDeathSignal != 0) {
    return failf("start {}: a detached process cannot end with its parent", options.program);
  }
  auto exec = prepareExec(options);
  if (!exec) return fail(exec.error());
  Streams streams;
  if (auto st = setupStreams(options, true, streams); !st) return fail(st.error());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  OwnedFd reportRead(report[0]);
  OwnedFd reportWrite(report[1]);

  const ChildPlan plan = makePlan(options, *exec, streams);
  pid_t mid;
  int forkErr = 0;
  {
    BlockAllSignals blocked;
    mid = ::fork();
    if (mid == 0) {
      // The intermediate process: a new session, then the program's process, whose pid goes
      // back to the caller; then it ends at once so the program is re-parented to init.
      const int w = reportWrite.get();
      if (::setsid() < 0) childFail(w, kStageSetsid, errno);
      const pid_t grandchild = ::_Fork();  // no fork handlers in this single-threaded copy
      if (grandchild < 0) childFail(w, kStageFork, errno);
      if (grandchild == 0) runChild(plan, w);
      writeReport(w, Report{kTagPid, 0, 0, static_cast<std::int32_t>(grandchild)});
      ::_exit(0);
    }
    forkErr = errno;
  }
  if (mid < 0) return fail(Error::fromErrno("fork", forkErr));

  reportWrite.reset();
  for (auto& fd : streams.childEnd) fd.reset();

  // EOF comes once the intermediate process has ended and the program has exec'd (or failed).
  const auto reports = readReports(reportRead.get());
  int status = 0;
  waitpidNoIntr(mid, &status);

  pid_t pid = -1;
  for (const Report& r : reports) {
    if (r.tag == kTagError) return fail(startError(r, options, *exec));
    if (r.tag == kTagPid) pid = r.pid;
  }
  if (pid <= 0) {
    return failf("fork/exec {}: the intermediate process ended without starting it ({})",
                 exec->path, ExitStatus(status).description());
  }
  return pid;
}

Result<RunOutput> runCapture(SpawnOptions options, std::string_view stdinData) {
  return runImpl(std::move(options), stdinData, false);
}

Result<RunOutput> runCombined(SpawnOptions options, std::string_view stdinData) {
  return runImpl(std::move(options), stdinData, true);
}

Result<std::string> lookPath(std::string_view name) {
  const std::string file(name);
  const auto execError = [&](std::string_view what, int err) {
    return fail(Error(fmt::format("exec: {}: {}", common::goQuote(file), what), err));
  };
  if (file.find('/') != std::string::npos) {
    const int err = findExecutable(file);
    if (err == 0) return file;
    return execError(Error::errnoText(err), err);
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv != nullptr ? pathEnv : "";
  for (;;) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir == "." ? file : (dir.back() == '/' ? dir + file : dir + "/" + file);
    if (findExecutable(candidate) == 0) {
      if (candidate.front() != '/') {
        return execError("cannot run executable found relative to current directory", 0);
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return execError("executable file not found in $PATH", ENOENT);
}

// ---------------------------------------------------------------------------------------------
// Other processes

Status killProcess(pid_t pid) {
  if (pid <= 0) return failf("os: invalid pid {}", pid);
  return sendSignal(pid, SIGKILL);
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const auto stat = readProcFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;  // gone meanwhile
  const auto fields = statFields(*stat);
  if (!fields) return false;
  const std::string_view state = (*fields)[0];
  return state != "Z" && state != "X" && state != "x";
}

std::optional<std::string> processExe(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readLink(fmt::format("/proc/{}/exe", pid));
}

std::optional<std::string> processCwd(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return readLink(fmt::format("/proc/{}/cwd", pid));
}

namespace {

bool deadState(std::string_view state) { return state == "Z" || state == "X" || state == "x"; }

// The errno of a failed /proc read of a process: ESRCH when the process is gone or a zombie,
// EACCES when it is there but /proc does not show it, else `err`.
int procFailure(pid_t pid, int err) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return ESRCH;
  const auto stat = readProcFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return ::kill(pid, 0) != 0 && errno != EPERM ? ESRCH : EACCES;
  const auto fields = statFields(*stat);
  if (fields && deadState((*fields)[0])) return ESRCH;
  return err;
}

Error procError(pid_t pid, std::string_view name, int err) {
  return Error::fromErrno(fmt::format("/proc/{}/{}", pid, name), procFailure(pid, err));
}

}  // namespace

bool processGone(const common::Error& err) {
  const int n = err.sysErrno();
  return n == ESRCH || n == ENOENT;
}

Result<std::uint64_t> processStartTicks(pid_t pid) {
  if (pid <= 0) return fail(Error::fromErrno(fmt::format("pid {}", pid), ESRCH));
  const auto stat = common::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return fail(procError(pid, "stat", stat.error().sysErrno()));
  const auto fields = statFields(*stat);
  // fields[0] is field 3 (the state), so field 22 (the start time) is fields[19].
  constexpr std::size_t kStartTime = 22 - 3;
  if (!fields || fields->size() <= kStartTime) {
    return fail(Error(fmt::format("/proc/{}/stat: unexpected format", pid)));
  }
  if (deadState((*fields)[0])) return fail(Error::fromErrno(fmt::format("pid {}", pid), ESRCH));
  auto ticks = parseNumber<std::uint64_t>((*fields)[kStartTime]);
  if (!ticks) return fail(Error(fmt::format("/proc/{}/stat: unexpected format", pid)));
  return *ticks;
}

Result<std::string> processLink(pid_t pid, std::string_view name) {
  if (pid <= 0) return fail(Error::fromErrno(fmt::format("pid {}", pid), ESRCH));
  auto target = common::readLink(fmt::format("/proc/{}/{}", pid, name));
  if (!target) return fail(procError(pid, name, target.error().sysErrno()));
  return std::move(*target);
}

Result<std::vector<std::string>> processWords(pid_t pid, std::string_view name) {
  if (pid <= 0) return fail(Error::fromErrno(fmt::format("pid {}", pid), ESRCH));
  const auto text = common::readFile(fmt::format("/proc/{}/{}", pid, name));
  if (!text) return fail(procError(pid, name, text.error().sysErrno()));
  std::vector<std::string> words;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return words;
}

Result<std::string> bootId() {
  auto text = common::readFile("/proc/sys/kernel/random/boot_id");
  if (!text) return fail(text.error());
  return common::trimSpace(*text);
}

}  // namespace kessimbar::platform
