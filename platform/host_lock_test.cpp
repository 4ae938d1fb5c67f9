/*
 * Takes the lock twice within one process: the second socket is refused while the first descriptor
 * is open, and a later attempt succeeds. The pid in the name keeps concurrent test runs apart.
 */
#include "platform/host_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(HostLockTest, OneHolderAtATimeUntilItLetsGo) {
  const std::string name = "kessimbar-test-host-lock-" + std::to_string(::getpid());
  {
    auto held = tryHostLock(name);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
    auto second = tryHostLock(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().sysErrno(), EADDRINUSE);
    EXPECT_EQ(second.error().message(), "host lock " + name + ": address already in use");
  }
  // Leaving the block above closed the descriptor.
  EXPECT_TRUE(tryHostLock(name));
}

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::platform
