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

// The pid file's process is told by what it is, never by when it started: a step of the wall
// clock either way between the writing of the file and the check (the file's time moved against
// the clock) neither makes the live server count as gone nor a stranger that took a pid count as
// the server.
TEST(PidFileTest, WhatTheProcessIsDecidesWhateverTheClockDid) {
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
      {server.pid(), -1h, true},  // the clock stepped forward an hour since the file was written
      {server.pid(), 1h, true},   // ... or back
      {notNode.pid(), 1h, false},
      {otherFolder.pid(), 1h, false},
      {otherFolder.pid(), -1h, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writePidFile(instance, c.pid));
    setMtime(file, now + c.shift);
    LogCapture log;
    EXPECT_EQ(verifiedPidFilePID(instance), c.trusted ? std::optional<pid_t>(c.pid) : std::nullopt)
        << c.pid << " shifted " << c.shift.count();
    EXPECT_EQ(common::exists(file), c.trusted);
    if (!c.trusted) {
      const std::string text = log.text();
      EXPECT_NE(text.find(fmt::format("pidfile: pid {} in {} is not this instance's server (",
                                      c.pid, instance)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(") — PID reused by another process, discarding stale pidfile"),
                std::string::npos)
          << text;
    }
  }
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
