/*
 * Runs the echo guard against a pseudo-terminal and then a pipe, each put in place of standard
 * input. The guard must end before the swap does, because its destructor writes the saved settings
 * to whatever descriptor 0 is at that moment.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/process.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

// Puts `fd` in place of standard input for its lifetime.
class StdinSwap {
 public:
  // The original is duplicated before dup2 overwrites descriptor 0, so the destructor can put it
  // back.
  explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinSwap() { ::dup2(saved_.get(), STDIN_FILENO); }

 private:
  OwnedFd saved_;
};

TEST(ConsoleTest, EchoIsOffOnlyWhileHeldAndOnlyOnATerminal) {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
  OwnedFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  {
    StdinSwap swap(slave.get());
    EXPECT_TRUE(stdinIsTerminal());
    auto echoing = [] {
      termios t{};
      return ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    // The lambda also gives false when the settings cannot be read, so the later check for false
    // means something only once this one has passed.
    ASSERT_TRUE(echoing());
    {
      EchoOff quiet;
      EXPECT_TRUE(quiet.active());
      EXPECT_FALSE(echoing());
    }
    EXPECT_TRUE(echoing());
  }

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  OwnedFd readEnd(fds[0]), writeEnd(fds[1]);
  StdinSwap swap(readEnd.get());
  EXPECT_FALSE(stdinIsTerminal());
  EchoOff quiet;
  EXPECT_FALSE(quiet.active());
}

}  // namespace
}  // namespace kessimbar::platform
