#include "manager/core/procutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects log lines while alive.
using testing::LogCapture;

using testing::startChild;
using testing::startIdleNode;

platform::Child startSleep(const std::string& workDir) {
  return startChild("sleep", {"300"}, workDir);
}

void setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whether /proc shows the pid as a zombie.
bool isZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(PidFileTest, WriteAndReadTable) {
  TempDir dir;
  ASSERT_TRUE(writePidFile(dir.path(), 1234));
  EXPECT_EQ(common::readFile(dir / "server.pid").value(), "1234");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readPidFile(dir.path()), 1234);

  const std::vector<std::pair<std::string, std::optional<pid_t>>> cases = {
      {"  4242\n", 4242},      {"\t77 ", 77},
      {"0", std::nullopt},     {"-5", std::nullopt},
      {"abc", std::nullopt},   {"", std::nullopt},
      {"12 34", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& [text, want] : cases) {
    std::ofstream(dir / "server.pid", std::ios::trunc) << text;
    EXPECT_EQ(readPidFile(dir.path()), want) << '"' << text << '"';
  }
  fs::remove(dir / "server.pid");
  EXPECT_EQ(readPidFile(dir.path()), std::nullopt);
  EXPECT_EQ(verifiedPidFilePID(dir.path()), std::nullopt);
}

// writePidFile records, beside the pid file in its usual form, the process it names: the
// boot it runs in and its start time in clock ticks since boot.
TEST(PidFileTest, RecordsTheProcessBesideThePidFile) {
  TempDir dir;
  auto child = startSleep(dir.path());
  ASSERT_TRUE(writePidFile(dir.path(), child.pid()));
  EXPECT_EQ(common::readFile(dir / "server.pid").value(), std::to_string(child.pid()));
  const auto record = nlohmann::json::parse(common::readFile(dir / "server.pid.json").value());
  EXPECT_EQ(record["pid"], child.pid());
  EXPECT_EQ(record["bootId"], platform::bootId().value());
  EXPECT_EQ(record["startTicks"], platform::processStartTicks(child.pid()).value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server.pid.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A pid that names no process leaves no record behind, not even an older one.
  ASSERT_TRUE(writePidFile(dir.path(), 999'999'999));
  EXPECT_EQ(readPidFile(dir.path()), 999'999'999);
  EXPECT_FALSE(common::exists(dir / "server.pid.json"));
}

// The pid file's process is judged against its record: neither a step of the wall clock (the
// file's time moved against the clock) nor the node that PATH would give today changes what it
// is. A stranger that took the pid (another start time, another boot) is not the server.
TEST(PidFileTest, TheRecordDecidesWhateverTheClockOrPathDid) {
  TempDir root;
  const std::string instance = root / "inst";
  const std::string serverDir = instance + "/server";
  fs::create_directories(serverDir);
  // The server runs one node; the daemon now finds another first on PATH.
  const std::string launchedWith = testing::installNodeAt(root / "first");
  auto server = startChild(launchedWith, {"-e", "setInterval(() => {}, 1000)"}, serverDir);
  ASSERT_TRUE(writePidFile(instance, server.pid()));
  testing::installNodeAt(root / "second");
  testing::ScopedEnv path("PATH", root / "second" + ":" + std::getenv("PATH"));
  ASSERT_FALSE(checkServerProcess(server.pid(), serverDir));  // what PATH gives is not it

  const std::string file = instance + "/server.pid";
  const std::string recordFile = instance + "/server.pid.json";
  const std::string record = common::readFile(recordFile).value();
  auto edited = [&](const char* key, nlohmann::json value) {
    auto doc = nlohmann::json::parse(record);
    doc[key] = std::move(value);
    return doc.dump();
  };
  const auto ticks = platform::processStartTicks(server.pid()).value();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::string record;
    std::chrono::seconds shift;
    bool trusted;
  };
  const Case cases[] = {
      {"as written", record, 0s, true},
      {"clock stepped forward", record, -1h, true},
      {"clock stepped back", record, 1h, true},
      {"another start time", edited("startTicks", ticks + 1), 0s, false},
      {"another boot", edited("bootId", "00000000-0000-0000-0000-000000000000"), 0s, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(common::writeFileMode(file, std::to_string(server.pid()), 0644));
    ASSERT_TRUE(common::writeFileMode(recordFile, c.record, 0644));
    setMtime(file, now + c.shift);
    LogCapture log;
    EXPECT_EQ(verifiedPidFilePID(instance),
              c.trusted ? std::optional<pid_t>(server.pid()) : std::nullopt)
        << c.name;
    EXPECT_EQ(common::exists(file), c.trusted) << c.name;
    EXPECT_EQ(common::exists(recordFile), c.trusted) << c.name;
    if (!c.trusted) {
      EXPECT_TRUE(log.contains(fmt::format(
          "pidfile: pid {} in {} is not this instance's server (", server.pid(), instance)))
          << log.text();
      EXPECT_TRUE(log.contains(") — PID reused by another process, discarding stale pidfile"))
          << log.text();
    }
  }
}

// A pid file without a record (written by an older build) is judged as before: the server is
// the resolved node working in the instance's server folder, whatever the clock did.
TEST(PidFileTest, WithoutARecordTheResolvedNodeInTheServerFolderDecides) {
  TempDir root;
  const std::string instance = root / "inst";
  const std::string serverDir = instance + "/server";
  fs::create_directories(serverDir);
  fs::create_directories(root / "elsewhere");
  auto server = startIdleNode(serverDir);
  auto notNode = startSleep(serverDir);
  auto otherFolder = startIdleNode(root / "elsewhere");
  const std::string file = instance + "/server.pid";
  const auto now = std::chrono::system_clock::now();

  struct Case {
    pid_t pid;
    std::chrono::seconds shift;
    bool trusted;
  };
  const Case cases[] = {
      {server.pid(), 0s, true},
      {server.pid(), -1h, true},
      {server.pid(), 1h, true},
      {notNode.pid(), 1h, false},
      {otherFolder.pid(), -1h, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(common::writeFileMode(file, std::to_string(c.pid), 0644));
    setMtime(file, now + c.shift);
    LogCapture log;
    EXPECT_EQ(verifiedPidFilePID(instance), c.trusted ? std::optional<pid_t>(c.pid) : std::nullopt)
        << c.pid << " shifted " << c.shift.count();
    EXPECT_EQ(common::exists(file), c.trusted);
    if (!c.trusted) {
      EXPECT_TRUE(log.contains(fmt::format(
          "pidfile: pid {} in {} is not this instance's server (", c.pid, instance)))
          << log.text();
    }
  }
}

// A process that is there but cannot be looked at (another user's, hidden by hidepid) is
// neither the server nor a stranger: unknown. Its pid file and record stay, and it is logged.
TEST(PidFileTest, AProcessThatCannotBeLookedAtIsUnknown) {
  TempDir root;
  const std::string instance = root / "inst";
  fs::create_directories(instance + "/server");
  auto server = startIdleNode(instance + "/server");
  const auto refused = [](pid_t pid) {
    return common::Error::fromErrno(fmt::format("/proc/{}/stat", pid), EACCES);
  };
  platform::ProcessReader hidden;
  hidden.startTicks = [&](pid_t pid) -> common::Result<std::uint64_t> {
    return common::fail(refused(pid));
  };
  platform::ProcessReader noBoot;
  noBoot.boot = []() -> common::Result<std::string> {
    return common::fail(common::Error::fromErrno("boot_id", EACCES));
  };
  platform::ProcessReader foreignExe;
  foreignExe.link = [&](pid_t pid, std::string_view) -> common::Result<std::string> {
    return common::fail(refused(pid));
  };

  struct Case {
    std::string name;
    bool recorded;
    const platform::ProcessReader& reader;
  };
  const Case cases[] = {
      {"hidden, recorded", true, hidden},
      {"hidden, no record", false, hidden},
      {"boot id unreadable", true, noBoot},
      {"executable refused, no record", false, foreignExe},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writePidFile(instance, server.pid()));
    if (!c.recorded) fs::remove(instance + "/server.pid.json");
    LogCapture log;
    const PidFileCheck check = checkPidFile(instance, c.reader);
    EXPECT_EQ(check.pid, server.pid()) << c.name;
    EXPECT_EQ(check.judgement.verdict, PidVerdict::Unknown) << c.name;
    EXPECT_TRUE(common::exists(instance + "/server.pid")) << c.name;
    EXPECT_EQ(common::exists(instance + "/server.pid.json"), c.recorded) << c.name;
    EXPECT_TRUE(log.contains(fmt::format("pidfile: cannot tell whether pid {} in {} is this "
                                         "instance's server (",
                                         server.pid(), instance)))
        << c.name << ": " << log.text();
  }
  EXPECT_TRUE(platform::processAlive(server.pid()));
}

// After a reboot the pid of an old pid file may be held by a process nobody can look at
// (another user's, under a hidepid mount): the record's boot settles it before the process is
// looked at, so the file is stale and goes with its record, and the process is left alone.
TEST(PidFileTest, ARecordOfAnotherBootIsStaleEvenWhenThePidIsHidden) {
  TempDir root;
  const std::string instance = root / "inst";
  fs::create_directories(instance + "/server");
  auto holder = startIdleNode(instance + "/server");
  ASSERT_TRUE(writePidFile(instance, holder.pid()));
  const std::string recordFile = instance + "/server.pid.json";
  auto record = nlohmann::json::parse(common::readFile(recordFile).value());
  record["bootId"] = "00000000-0000-0000-0000-000000000000";
  ASSERT_TRUE(common::writeFileMode(recordFile, record.dump(), 0644));
  platform::ProcessReader hidden;
  hidden.startTicks = [](pid_t pid) -> common::Result<std::uint64_t> {
    return common::fail(common::Error::fromErrno(fmt::format("/proc/{}/stat", pid), EACCES));
  };

  const PidFileCheck check = checkPidFile(instance, hidden);
  EXPECT_EQ(check.judgement.verdict, PidVerdict::Stale) << check.judgement.why;
  EXPECT_EQ(check.judgement.why,
            fmt::format("pid {} was recorded before a reboot", holder.pid()));
  EXPECT_FALSE(common::exists(instance + "/server.pid"));
  EXPECT_FALSE(common::exists(recordFile));
  EXPECT_TRUE(platform::processAlive(holder.pid()));
}

TEST(PidFileTest, GoneProcessRemovesThePidFile) {
  TempDir dir;
  auto child = startChild("true", {}, dir.path());
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.wait());  // reaped: the pid names nothing now
  ASSERT_TRUE(writePidFile(dir.path(), pid));
  EXPECT_EQ(verifiedPidFilePID(dir.path()), std::nullopt);
  EXPECT_FALSE(common::exists(dir / "server.pid"));
}

TEST(ServerProcessTest, TerminateKillsAndAZombieIsNotAlive) {
  TempDir dir;
  auto child = startSleep(dir.path());
  ASSERT_TRUE(platform::processAlive(child.pid()));
  ASSERT_TRUE(terminateProcess(child.pid()));
  ASSERT_TRUE(testing::eventually([&] { return isZombie(child.pid()); }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5)));  // killed, not yet reaped
  EXPECT_FALSE(platform::processAlive(child.pid()));
  EXPECT_FALSE(checkServerProcess(child.pid(), dir.path()));
  EXPECT_EQ(child.wait().value(), 128 + SIGKILL);
}

TEST(ServerProcessTest, ServerIdentityCheck) {
  TempDir root;
  const std::string serverDir = root / "inst/server";
  const std::string otherDir = root / "other";
  fs::create_directories(serverDir);
  fs::create_directories(otherDir);
  fs::create_directory_symlink(serverDir, root / "link");

  auto node = startIdleNode(serverDir);
  EXPECT_TRUE(checkServerProcess(node.pid(), serverDir));
  EXPECT_TRUE(checkServerProcess(node.pid(), root / "link"));

  // node, but in another folder.
  auto elsewhere = checkServerProcess(node.pid(), otherDir);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message().find("works in"), std::string::npos);

  // The right folder, but not node.
  auto sleeper = startSleep(serverDir);
  auto notNode = checkServerProcess(sleeper.pid(), serverDir);
  ASSERT_FALSE(notNode);
  EXPECT_NE(notNode.error().message().find("runs"), std::string::npos);

  EXPECT_FALSE(checkServerProcess(0, serverDir));
  EXPECT_FALSE(checkServerProcess(-1, serverDir));
}

TEST(WaitPortFreeTest, FreePortReturnsAtOnceHeldPortTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto held = waitPortFree(port, std::chrono::milliseconds(300), std::chrono::milliseconds(20));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), fmt::format("port {} still in use after 300ms", port));

  ::close(fd);
  EXPECT_TRUE(waitPortFree(port, std::chrono::seconds(10)));

  // Freed while waiting.
  const int fd2 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd2, 1), 0);
  std::thread closer([fd2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(fd2);
  });
  EXPECT_TRUE(waitPortFree(port, std::chrono::seconds(60), std::chrono::milliseconds(10)));
  closer.join();
}

}  // namespace
}  // namespace kessimbar::manager
