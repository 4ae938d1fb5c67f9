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

// Collects log lines while alive.
using testing::LogCapture;

using testing::startChild;
using testing::startIdleNode;

platform::Child startSleep(const std::string& workDir) {
  return startChild("sleep", {"300"}, workDir);
}

void setMtime(const std::string& path, SystemTime t) {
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

TEST(PidFileTest, StartTimeGuardTrustsFourSecondsAndDiscardsSix) {
  TempDir dir;
  auto child = startSleep(dir.path());
  const auto started = platform::processStartTime(child.pid()).value();
  const std::string file = dir / "server.pid";

  ASSERT_TRUE(writePidFile(dir.path(), child.pid()));
  setMtime(file, started - std::chrono::seconds(4));
  EXPECT_EQ(verifiedPidFilePID(dir.path()), child.pid());
  EXPECT_TRUE(common::exists(file));

  LogCapture log;
  setMtime(file, started - std::chrono::seconds(6));
  EXPECT_EQ(verifiedPidFilePID(dir.path()), std::nullopt);
  EXPECT_FALSE(common::exists(file));
  const std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("pidfile: pid {} in {} started ", child.pid(), dir.path())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", after the pidfile was written ("), std::string::npos) << text;
  EXPECT_NE(text.find(") — PID reused by another process, discarding stale pidfile"),
            std::string::npos)
      << text;
}

TEST(PidFileTest, GoneProcessRemovesThePidFile) {
  TempDir dir;
  auto child = startChild("true", {}, dir.path());
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.wait());  // reaped: the pid names nothing now
  ASSERT_TRUE(writePidFile(dir.path(), pid));
  EXPECT_EQ(verifiedPidFilePID(dir.path()), std::nullopt);
  EXPECT_FALSE(common::exists(dir / "server.pid"));
  EXPECT_EQ(procStartTime(pid).error().message(), fmt::format("open pid {}: no such process", pid));
}

TEST(ServerProcessTest, TerminateKillsAndAZombieIsNotAlive) {
  TempDir dir;
  auto child = startSleep(dir.path());
  ASSERT_TRUE(platform::processAlive(child.pid()));
  ASSERT_TRUE(terminateProcess(child.pid()));
  ASSERT_TRUE(testing::eventually([&] { return isZombie(child.pid()); }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5)));  // killed, not yet reaped
  EXPECT_FALSE(platform::processAlive(child.pid()));
  EXPECT_FALSE(checkServerProcess(child.pid(), dir.path(), std::nullopt));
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
  const auto started = platform::processStartTime(node.pid()).value();
  EXPECT_TRUE(checkServerProcess(node.pid(), serverDir, std::nullopt));
  EXPECT_TRUE(checkServerProcess(node.pid(), serverDir, started));
  EXPECT_TRUE(checkServerProcess(node.pid(), root / "link", started - std::chrono::seconds(4)));

  // Started after the recorded time (+5 s): a reused pid.
  auto late = checkServerProcess(node.pid(), serverDir, started - std::chrono::seconds(6));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("after it was recorded"), std::string::npos);

  // node, but in another folder.
  auto elsewhere = checkServerProcess(node.pid(), otherDir, std::nullopt);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message().find("works in"), std::string::npos);

  // The right folder, but not node.
  auto sleeper = startSleep(serverDir);
  auto notNode = checkServerProcess(sleeper.pid(), serverDir, std::nullopt);
  ASSERT_FALSE(notNode);
  EXPECT_NE(notNode.error().message().find("runs"), std::string::npos);

  EXPECT_FALSE(checkServerProcess(0, serverDir, std::nullopt));
  EXPECT_FALSE(checkServerProcess(-1, serverDir, std::nullopt));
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
