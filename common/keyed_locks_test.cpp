#include "common/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(KeyedLocksTest, AKeyLeavesNoEntryOnceNobodyHoldsIt) {
  KeyedLocks locks;
  for (int i = 0; i < 1000; ++i) {
    auto held = locks.lock("server-" + std::to_string(i));
    EXPECT_TRUE(held.owns_lock());
    EXPECT_EQ(locks.size(), 1u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

// Whether another thread gets the key's lock at once (it lets go straight away). A mutex is
// never tried again by the thread that holds it.
bool freeElsewhere(KeyedLocks& locks, const std::string& key) {
  return std::async(std::launch::async, [&] { return locks.tryLock(key).owns_lock(); }).get();
}

// Holds a key's lock on a thread of its own until release().
class HolderThread {
 public:
  HolderThread(KeyedLocks& locks, std::string key)
      : thread_([this, &locks, key = std::move(key)] {
          auto held = locks.lock(key);
          taken_.set_value();
          release_.get_future().wait();
        }) {
    taken_.get_future().wait();
  }
  ~HolderThread() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> taken_, release_;
  std::thread thread_;
};

TEST(KeyedLocksTest, EqualKeysExcludeEachOtherAndOthersDoNot) {
  KeyedLocks locks;
  auto held = locks.lock("a");
  EXPECT_FALSE(freeElsewhere(locks, "a"));
  EXPECT_TRUE(freeElsewhere(locks, "b"));
  EXPECT_EQ(locks.size(), 1u);
}

TEST(KeyedLocksTest, ABoundedWaitGivesUpWhileHeldAndTakesAFreedLock) {
  KeyedLocks locks;
  HolderThread holder(locks, "a");
  auto waiting = locks.tryLock("a");
  EXPECT_FALSE(waiting.try_lock_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(waiting.owns_lock());
  holder.release();
  EXPECT_TRUE(waiting.try_lock_for(std::chrono::seconds(10)));
  EXPECT_TRUE(waiting.owns_lock());
}

TEST(KeyedLocksTest, AWaiterKeepsTheEntryItsHolderLeaves) {
  KeyedLocks locks;
  HolderThread holder(locks, "a");
  auto waiting = locks.tryLock("a");
  ASSERT_FALSE(waiting.owns_lock());
  holder.release();  // the holder ends while the other still waits
  EXPECT_EQ(locks.size(), 1u);
  waiting.lock();
  // A newcomer meets the waiter's mutex, not a fresh one.
  EXPECT_FALSE(freeElsewhere(locks, "a"));
  waiting.unlock();
  EXPECT_TRUE(freeElsewhere(locks, "a"));
}

TEST(KeyedLocksTest, ThreadsHoldingAndWaitingOnFewKeysStayExclusive) {
  KeyedLocks locks;
  std::array<int, 3> counters{};  // each guarded by the lock of its key only
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int k = (t + i) % 3;
        auto held = locks.lock("key-" + std::to_string(k));
        const int seen = counters[k];
        std::this_thread::yield();
        counters[k] = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters[0] + counters[1] + counters[2], 6 * 2000);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace kessimbar::common
