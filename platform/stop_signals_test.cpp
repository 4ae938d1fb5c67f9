#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

// In a forked child (only async-signal-safe calls there): a stop signal sent after the block
// waits for the wait, which takes it; the child then ends by it. Exit codes 1-3 name the step
// that went wrong.
TEST(StopSignals, ABlockedStopSignalIsTakenAndEndsTheProcessAsItWould) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (parentPid() != parent || parentDeathSignal() != 0) ::_exit(1);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (parentDeathSignal() != SIGTERM) ::_exit(2);
      blockStopSignals();
      ::kill(::getpid(), sig);
      if (waitStopSignal() != sig) ::_exit(3);
      endBySignal(sig);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::platform
