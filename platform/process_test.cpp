#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/child_env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// A scratch folder removed at the end of the test.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/kessimbar-process-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// The descriptors of a process, from /proc/<pid>/fd, with what they point at.
std::map<int, std::string> openFds(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  return fds;
}

// A line "Name:\tvalue" of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

TEST_F(ProcessTest, RunCaptureWithEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(::setenv("KESSIMBAR_PARENT_ONLY", "1", 1), 0);
  auto o =
      shell("pwd; echo \"$FOO\"; echo \"${KESSIMBAR_PARENT_ONLY-unset}\"; echo oops >&2; exit 4");
  o.env = buildChildEnv({{"FOO", "bar baz"}}, "/usr/bin:/bin");
  o.workDir = dir_;
  auto r = runCapture(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, dir_ + "\nbar baz\nunset\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.exitCode(), 4);
  EXPECT_EQ(r->status.asError().error().message(), "exit status 4");

  // Without an explicit environment the child inherits ours.
  auto inherited = runCapture(shell("echo \"${KESSIMBAR_PARENT_ONLY-unset}\""));
  ::unsetenv("KESSIMBAR_PARENT_ONLY");
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, "1\n");
  EXPECT_TRUE(inherited->status.asError());
}

TEST_F(ProcessTest, RunCombinedKeepsTheOrderOfBothStreams) {
  auto r = runCombined(shell("echo a; echo b >&2; echo c"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "a\nb\nc\n");
  EXPECT_EQ(r->err, "");
}

TEST_F(ProcessTest, RunCaptureFeedsLargeInputWithoutDeadlock) {
  // cat writes back as it reads: with blocking writes of 4 MiB and no reading, both sides
  // would stall on full pipes.
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  SpawnOptions o;
  o.program = "cat";  // found on PATH
  auto r = runCapture(o, input);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_TRUE(r->out == input) << "got " << r->out.size() << " bytes";

  // An input pipe with nothing to send is at its end at once.
  o.in = Stdio::pipe();
  auto empty = runCapture(o);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->out, "");
  EXPECT_TRUE(empty->status.success());
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnStreams) {
  // Children started at the same time from several threads must neither see each other's
  // pipes nor hold them open (which would keep a sibling's run from seeing the end of output).
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 5; ++round) {
        const std::string input(100000 + t * 1000 + round, static_cast<char>('A' + t));
        SpawnOptions o;
        o.program = "/bin/cat";
        auto r = runCapture(o, input);
        if (!r) {
          failures[t] = r.error().message();
        } else if (r->out != input || !r->status.success()) {
          failures[t] = "thread " + std::to_string(t) + ": wrong output";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(ProcessTest, ChildThatIgnoresItsInputIsNoError) {
  // The child ends without reading: the write fails with EPIPE, which must neither end this
  // process (SIGPIPE is not ignored here) nor fail the run.
  testing::SigpipeAtDefault sigpipe;
  auto r = runCapture(shell("exit 0"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
}

TEST(SigpipeBlockedTest, AWriteToAPipeWithoutReaderFailsAndLeavesNoSignalBehind) {
  // SIGPIPE at its default disposition: outside the guard the same write would end this test.
  testing::SigpipeAtDefault atDefault;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ssize_t wrote = 0;
  int err = 0;
  {
    SigpipeBlocked guard;
    wrote = ::write(fds[1], "x", 1);
    err = errno;
  }
  ::close(fds[1]);
  sigset_t pending;
  sigpending(&pending);
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(wrote, -1);
  EXPECT_EQ(err, EPIPE);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the signal raised inside is consumed";
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the mask is restored";
}

TEST_F(ProcessTest, StartFailuresCarryTheErrno) {
  const std::string plain = path("not-executable");
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::function<void(SpawnOptions&)> setup;
    std::string message;
    int err;
  };
  const std::vector<Case> cases = {
      {[](SpawnOptions& o) { o.program = "/nonexistent/prog"; },
       "fork/exec /nonexistent/prog: no such file or directory", ENOENT},
      {[&](SpawnOptions& o) { o.program = plain; }, "fork/exec " + plain + ": permission denied",
       EACCES},
      {[](SpawnOptions& o) { o.program = "kessimbar-no-such-program"; },
       "exec: \"kessimbar-no-such-program\": executable file not found in $PATH", ENOENT},
      {[](SpawnOptions& o) {
         o.program = "/bin/true";
         o.workDir = "/nonexistent/dir";
       },
       "chdir /nonexistent/dir: no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    c.setup(o);
    auto child = spawn(o);
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().message(), c.message);
    EXPECT_EQ(child.error().sysErrno(), c.err) << c.message;
    auto detached = spawnDetached(o);
    ASSERT_FALSE(detached) << c.message;
    EXPECT_EQ(detached.error().message(), c.message);
    EXPECT_EQ(detached.error().sysErrno(), c.err) << c.message;
  }
  // Nothing of the failed starts is left for us to reap.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ExitStatusCodesAndDescriptions) {
  struct Case {
    std::string script;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, "exit status 0"},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -TERM $$", 128 + SIGTERM, "signal: terminated"},
      {"kill -KILL $$", 128 + SIGKILL, "signal: killed"},
      {"kill -INT $$", 128 + SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    auto child = spawn(shell(c.script));
    ASSERT_TRUE(child) << child.error().message();
    auto code = child->wait();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, c.code) << c.script;
    EXPECT_EQ(child->exitDescription(), c.text) << c.script;
    EXPECT_EQ(child->exitStatus().success(), c.code == 0) << c.script;
    // A second wait gives the same status.
    EXPECT_EQ(child->wait().value_or(-1), c.code) << c.script;
  }
}

TEST_F(ProcessTest, KillProcessKillsASleepingChild) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(processAlive(child->pid()));
  ASSERT_TRUE(killProcess(child->pid()));
  EXPECT_EQ(child->wait().value_or(-1), 128 + SIGKILL);
  EXPECT_EQ(child->exitDescription(), "signal: killed");
  EXPECT_FALSE(processAlive(child->pid()));

  auto again = child->kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "os: process already finished");
  EXPECT_EQ(again.error().sysErrno(), ESRCH);
}

TEST_F(ProcessTest, ChildKillFromAnotherThreadEndsAPendingWait) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = spawn(o);
  ASSERT_TRUE(child);
  common::Result<int> waited = 0;
  std::thread waiter([&] { waited = child->wait(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(child->kill());
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, 128 + SIGKILL);
}

// terminate asks first and kills only a child that is still there after the grace.
TEST_F(ProcessTest, TerminateAsksThenKillsAfterTheGrace) {
  // Each script says "ready" once its TERM disposition is in place.
  auto started = [](const std::string& script) {
    SpawnOptions o = shell(script);
    o.out = Stdio::pipe();
    auto child = spawn(o);
    EXPECT_TRUE(child) << child.error().message();
    char c = 0;
    EXPECT_EQ(::read(child->stdoutPipe().get(), &c, 1), 1);
    return std::move(*child);
  };

  Child asked = started("trap 'exit 3' TERM; echo ready; while :; do sleep 0.05; done");
  auto running = asked.waitFor(50ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_EQ(asked.terminate(30s).value_or(-1), 3);
  EXPECT_FALSE(processAlive(asked.pid()));

  Child deaf = started("trap '' TERM; echo ready; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deaf.terminate(300ms).value_or(-1), 128 + SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(deaf.waitFor(0ms).value_or(std::nullopt), 128 + SIGKILL);
  EXPECT_FALSE(deaf.signal(SIGTERM));
}

TEST_F(ProcessTest, KillProcessRefusesGroupsAndReportsMissingProcesses) {
  for (pid_t bad : {0, -1}) {
    auto st = killProcess(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "os: invalid pid " + std::to_string(bad));
  }
  // pid_max itself is never a process id.
  const pid_t pidMax = std::stoi(readFile("/proc/sys/kernel/pid_max"));
  auto st = killProcess(pidMax);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "os: process already finished");
  EXPECT_EQ(st.error().sysErrno(), ESRCH);
}

TEST_F(ProcessTest, ProcessAliveRulesOutZombiesAndReapedProcesses) {
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));

  auto child = spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  // Let it end but do not reap it: it is a zombie, which signal 0 still reaches.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_FALSE(processAlive(child->pid()));
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(processAlive(child->pid()));
}

TEST_F(ProcessTest, UnwaitedChildIsKilledAndReapedWhenDropped) {
  pid_t pid = 0;
  {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto child = spawn(o);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

// A listening socket and a pipe made without close-on-exec, SIGPIPE ignored and a signal
// blocked: a child must see none of it.
class LeakyParent {
 public:
  LeakyParent() {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = sock_ >= 0 && ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(sock_, 4) == 0 && ::pipe(pipe_) == 0;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &oldPipe_);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask_);
  }
  ~LeakyParent() {
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
    if (sock_ >= 0) ::close(sock_);
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  bool ok() const { return ok_; }

 private:
  int sock_ = -1;
  int pipe_[2] = {-1, -1};
  bool ok_ = false;
  struct sigaction oldPipe_ {};
  sigset_t oldMask_{};
};

void expectCleanChild(pid_t pid) {
  // Right after exec the program's loader briefly holds its libraries open; a leaked
  // descriptor stays for good, so wait for the program to settle.
  std::map<int, std::string> fds;
  const bool settled = eventually(
      [&] {
        fds = openFds(pid);
        return fds.size() == 3 && !fds.contains(3);
      },
      10s);
  for (const auto& [fd, target] : fds) {
    EXPECT_EQ(target.find("socket:"), std::string::npos) << "fd " << fd << " -> " << target;
  }
  ASSERT_TRUE(settled) << "fd 3 -> " << (fds.contains(3) ? fds.at(3) : "") << " of " << fds.size()
                       << " descriptors";
  EXPECT_EQ(fds.begin()->first, 0);
  EXPECT_EQ(fds.rbegin()->first, 2);
  EXPECT_EQ(fds.at(0), "/dev/null");
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
}

TEST_F(ProcessTest, ChildrenGetOnlyTheirStandardStreamsAndDefaultSignals) {
  LeakyParent parent;
  ASSERT_TRUE(parent.ok());
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.err = Stdio::appendTo(path("err.log"));

  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  // spawn returns after the exec: the sleeping program's descriptors are final.
  expectCleanChild(child->pid());
  EXPECT_EQ(openFds(child->pid()).at(2), path("err.log"));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());

  auto detached = spawnDetached(o);
  ASSERT_TRUE(detached) << detached.error().message();
  expectCleanChild(*detached);
  ASSERT_TRUE(killProcess(*detached));
  EXPECT_TRUE(eventually([&] { return !processAlive(*detached); }, 10s));
}

// Whether SIGKILL has reached the process: it is pending, or the process is exiting or dead.
bool sigkillReached(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state, skip;
  unsigned long flags = 0;
  rest >> state;
  for (int field = 4; field < 9; ++field) rest >> skip;
  rest >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (state == "Z" || state == "X" || (flags & kExiting) != 0) return true;
  const unsigned long long bit = 1ull << (SIGKILL - 1);
  return (std::stoull(statusField(pid, "SigPnd"), nullptr, 16) & bit) != 0 ||
         (std::stoull(statusField(pid, "ShdPnd"), nullptr, 16) & bit) != 0;
}

// The kernel sends a child's parent-death signal when the thread that forked it ends, not the
// process: a child started from a thread that ends early must live on.
TEST_F(ProcessTest, AChildThatEndsWithUsOutlivesTheThreadThatStartedIt) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  o.parentDeathSignal = SIGKILL;
  std::optional<Child> child;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    auto started = spawn(o);
    ASSERT_TRUE(started) << started.error().message();
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // Once the thread's entry is gone, any signal its end sends has been sent.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); },
                         30s));
  EXPECT_FALSE(sigkillReached(child->pid()));
  EXPECT_TRUE(processAlive(child->pid()));

  auto detached = spawnDetached(o);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(),
            "start /bin/sleep: a detached process cannot end with its parent");
}

// A child in a process group of its own is out of reach of what is sent to ours.
TEST_F(ProcessTest, AChildCanLeadAProcessGroupOfItsOwn) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  auto shared = spawn(o);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(::getpgid(shared->pid()), ::getpgrp());
  o.newProcessGroup = true;
  auto own = spawn(o);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(::getpgid(own->pid()), own->pid());
}

TEST_F(ProcessTest, DetachedChildIsNeverOurZombie) {
  SpawnOptions o;
  o.program = "/bin/true";
  auto pid = spawnDetached(o);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_GT(*pid, 0);
  EXPECT_TRUE(eventually([&] { return !processAlive(*pid); }, 10s));
  // Whatever is left of it (if its new parent has not reaped it yet) is not ours, and the
  // intermediate process has been reaped: we have no children at all.
  const std::string stat = readFile("/proc/" + std::to_string(*pid) + "/stat");
  if (!stat.empty()) {
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    EXPECT_NE(ppid, ::getpid());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, DetachedChildRunsInItsOwnSessionAndAppendsToItsLogs) {
  const std::string out = path("server.log");
  const std::string err = path("server.err.log");
  std::ofstream(out) << "before\n";
  auto o = shell("echo \"out $$\"; echo err >&2; exec sleep 30");
  o.out = Stdio::appendTo(out);
  o.err = Stdio::appendTo(err);
  o.workDir = dir_;
  auto pid = spawnDetached(o);
  ASSERT_TRUE(pid) << pid.error().message();

  EXPECT_TRUE(eventually([&] { return readFile(err) == "err\n"; }, 10s)) << readFile(err);
  EXPECT_EQ(readFile(out), "before\nout " + std::to_string(*pid) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  EXPECT_EQ(processCwd(*pid), dir_);
  std::string stat = readFile("/proc/" + std::to_string(*pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(ppid, ::getpid());
  EXPECT_NE(session, ::getsid(0));

  ASSERT_TRUE(killProcess(*pid));
  EXPECT_TRUE(eventually([&] { return !processAlive(*pid); }, 10s));
}

TEST_F(ProcessTest, LogFilesAreNotOpenedThroughSymlinksAndDetachedPipesAreRefused) {
  fs::create_symlink(path("target"), path("link.log"));
  SpawnOptions o;
  o.program = "/bin/true";
  o.out = Stdio::appendTo(path("link.log"));
  auto r = spawnDetached(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ELOOP);
  EXPECT_EQ(r.error().message().rfind("open " + path("link.log") + ": ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(fs::exists(path("target")));

  o.out = Stdio::pipe();
  EXPECT_FALSE(spawnDetached(o));
}

TEST_F(ProcessTest, ProcessIdentityOfAFreshChild) {
  // A command name with blanks and parentheses must not confuse the /proc/<pid>/stat reader.
  const std::string odd = path("a) b (c");
  fs::create_symlink("/bin/sleep", odd);
  SpawnOptions o;
  o.program = odd;
  o.args = {"30"};
  o.workDir = dir_;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_EQ(readFile("/proc/" + std::to_string(child->pid()) + "/comm"), "a) b (c\n");

  EXPECT_TRUE(processAlive(child->pid()));
  EXPECT_EQ(processExe(child->pid()), fs::canonical("/bin/sleep").string());
  EXPECT_EQ(processCwd(child->pid()), dir_);
  EXPECT_EQ(processLink(child->pid(), "exe").value(), fs::canonical("/bin/sleep").string());
  EXPECT_EQ(processWords(child->pid(), "cmdline").value(), (std::vector<std::string>{odd, "30"}));
  auto ticks = processStartTicks(child->pid());
  ASSERT_TRUE(ticks) << ticks.error().message();
  EXPECT_GT(*ticks, 0u);

  // Killed but not yet reaped (a zombie), then reaped: gone either way, ESRCH.
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(eventually([&] { return !processAlive(child->pid()); },
                                  std::chrono::seconds(10), std::chrono::milliseconds(5)));
  for (bool reaped : {false, true}) {
    if (reaped) {
      ASSERT_TRUE(child->wait());
    }
    EXPECT_EQ(processStartTicks(child->pid()).error().sysErrno(), ESRCH) << reaped;
    EXPECT_EQ(processLink(child->pid(), "exe").error().sysErrno(), ESRCH) << reaped;
  }
  EXPECT_FALSE(processExe(child->pid()).has_value());
}

// The start time is the process's own, not its program's: a launcher that execs the real
// program (a version manager's node shim) keeps it; and it is within one boot, whose id stays.
TEST_F(ProcessTest, StartTicksSurviveExecWithinOneBoot) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "read line; exec sleep 30"};
  o.in = Stdio::pipe();
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  auto before = processStartTicks(child->pid());
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(::write(child->stdinPipe().get(), "go\n", 3), 3);
  ASSERT_TRUE(eventually([&] {
    auto words = processWords(child->pid(), "cmdline");
    return words && !words->empty() && (*words)[0] == "sleep";
  }, 10s));
  EXPECT_EQ(processStartTicks(child->pid()).value(), *before);

  auto boot = bootId();
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(boot->size(), 36u) << *boot;
  EXPECT_EQ(bootId().value(), *boot);
}

TEST_F(ProcessTest, LookPathFollowsPathOrder) {
  const std::string bin1 = path("bin1"), bin2 = path("bin2");
  fs::create_directories(bin1);
  fs::create_directories(bin2);
  std::ofstream(bin1 + "/tool") << "not executable\n";
  fs::create_directory(bin1 + "/dirtool");
  std::ofstream(bin2 + "/tool") << "#!/bin/sh\n";
  fs::permissions(bin2 + "/tool", fs::perms::owner_all);
  std::ofstream(bin2 + "/dirtool") << "#!/bin/sh\n";
  fs::permissions(bin2 + "/dirtool", fs::perms::owner_all);

  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin1 + ":" + bin2).c_str(), 1);
  auto tool = lookPath("tool");
  auto dirtool = lookPath("dirtool");
  ::setenv("PATH", ("bin2:" + bin1).c_str(), 1);
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir_);
  auto relative = lookPath("tool");
  fs::current_path(oldCwd);
  ::setenv("PATH", oldPath.c_str(), 1);

  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(*tool, bin2 + "/tool");
  ASSERT_TRUE(dirtool) << dirtool.error().message();
  EXPECT_EQ(*dirtool, bin2 + "/dirtool");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

}  // namespace
}  // namespace kessimbar::platform
