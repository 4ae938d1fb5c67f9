/*
 * Checks the lockout steps, pruning, address splitting and answer texts of the unlock throttle.
 * Times are handed in as offsets from one fixed start, so hours pass without any sleeping. Each
 * throttle test builds its own UnlockThrottle, so no count carries over between tests.
 */
#include "manager/vault/unlock_throttle.hpp"

#include <gtest/gtest.h>

namespace kessimbar::manager::vault {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;
using Clock = UnlockThrottle::Clock;

// Well past the clock's epoch, where the lockout end of a new entry lies by default, so that
// default is in the past at every time used here.
const Clock::time_point t0 = Clock::time_point(100h);

TEST(UnlockThrottleTest, LockoutDoublesUpToTheCap) {
  UnlockThrottle th;
  // Index i holds the lockout after i + 1 failures. The ninth gives 256 s; the tenth would give
  // 512 s and is capped at 300 s.
  const std::chrono::seconds want[] = {0s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  Clock::time_point now = t0;
  for (int i = 0; i < 11; ++i) {
    th.recordFailure("10.0.0.1", now);
    EXPECT_EQ(th.retryAfter("10.0.0.1", now), want[i]) << "failure " << i + 1;
    // Ten minutes is also less than the one-hour pruning age, so the entry survives from one
    // failure to the next.
    now += 10min;  // past every lockout: the count stays
  }
  // These counts would shift far beyond the width of an int if the exponent were not cut off
  // first.
  for (int fails : {12, 40, 64, 1000, std::numeric_limits<int>::max()}) {
    EXPECT_EQ(UnlockThrottle::lockoutFor(fails), 300s) << fails;
  }
}

TEST(UnlockThrottleTest, RemainingTimeSuccessAndSeparateAddresses) {
  UnlockThrottle th;
  EXPECT_EQ(th.retryAfter("a", t0), Clock::duration::zero());
  th.recordFailure("a", t0);
  th.recordFailure("a", t0);
  EXPECT_EQ(th.retryAfter("a", t0 + 500ms), 1500ms);
  // At exactly the end of the lockout nothing remains.
  EXPECT_EQ(th.retryAfter("a", t0 + 2s), Clock::duration::zero());
  EXPECT_EQ(th.retryAfter("b", t0), Clock::duration::zero());

  th.recordFailure("b", t0);
  EXPECT_EQ(th.retryAfter("b", t0), Clock::duration::zero());  // first failure of b

  th.recordSuccess("a");
  // Had the success not dropped the count, this would be the third failure and lock out for 4 s.
  th.recordFailure("a", t0 + 3s);
  EXPECT_EQ(th.retryAfter("a", t0 + 3s), Clock::duration::zero());  // a first failure again
}

TEST(UnlockThrottleTest, PrunesEntriesOlderThanAnHour) {
  UnlockThrottle th;
  th.recordFailure("old", t0);
  th.recordFailure("old", t0);
  th.recordFailure("recent", t0 + 2min);
  th.recordFailure("recent", t0 + 2min);
  EXPECT_EQ(th.size(), 2u);

  th.recordFailure("other", t0 + 61min);  // old: 61 min, recent: 59 min
  // The failure of "other" pruned "old" and added itself, so the size is 2 as before.
  EXPECT_EQ(th.size(), 2u);
  th.recordFailure("recent", t0 + 61min);
  // A third failure gives 2 s * 2 = 4 s.
  EXPECT_EQ(th.retryAfter("recent", t0 + 61min), 4s);  // its count survived
  th.recordFailure("old", t0 + 61min);
  EXPECT_EQ(th.retryAfter("old", t0 + 61min), Clock::duration::zero());  // starts over
}

TEST(UnlockThrottleTest, ClientAddress) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.168.1.5:51234", "192.168.1.5"},
      {"[::1]:8080", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"192.168.1.5", "192.168.1.5"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"host:", "host"},
      {"", ""},
  };
  // Text without a usable port split comes back unchanged, while "host:" has an empty port and
  // still splits.
  for (const auto& c : cases) EXPECT_EQ(clientAddress(c.remote), c.want) << c.remote;
}

TEST(UnlockThrottleTest, AnswerTexts) {
  EXPECT_EQ(retryAfterHeader(2s), "3");
  EXPECT_EQ(retryAfterHeader(1200ms), "2");
  EXPECT_EQ(throttleMessage(4s), "too many failed unlock attempts \u2014 retry in 4s");
  EXPECT_EQ(throttleMessage(3500ms), "too many failed unlock attempts \u2014 retry in 4s");
  // 64.2 s plus the half second is 64.7 s, which floors to 64 s.
  EXPECT_EQ(throttleMessage(64s + 200ms), "too many failed unlock attempts \u2014 retry in 1m4s");
  EXPECT_EQ(throttleMessage(300s), "too many failed unlock attempts \u2014 retry in 5m0s");
}

TEST(UnlockThrottleTest, SerializeLocksPerAddress) {
  UnlockThrottle th;
  auto held = th.serialize("10.0.0.1");
  EXPECT_TRUE(held.owns_lock());
  // The attempt needs a second thread, because calling try_lock on a std::mutex the same thread
  // already holds is undefined.
  std::thread other([&] {
    // The same address waits; try_lock on its mutex must fail while held.
    EXPECT_FALSE(held.mutex()->try_lock());
  });
  other.join();
  // Must come before the next serialize, which would otherwise wait on a mutex held by this very
  // thread.
  held.unlock();
  auto again = th.serialize("10.0.0.1");
  EXPECT_TRUE(again.owns_lock());
}

}  // namespace
}  // namespace kessimbar::manager::vault
