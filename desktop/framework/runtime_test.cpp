#include "desktop/framework/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "tests/support/eventually.hpp"

namespace kessimbar::desktop::framework {
namespace KESSIMBAR_TEST_FILE_NS {

// The thread that runs a function posted to ex.
std::thread::id threadOf(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> where;
  asio::post(ex, [&] { where.set_value(std::this_thread::get_id()); });
  return where.get_future().get();
}

TEST(Runtime, EachWorkerIsOneThreadAndTasksTakeTurns) {
  Runtime rt(3);
  const auto workers = rt.workers();
  ASSERT_EQ(workers.size(), 3u);
  std::set<std::thread::id> threads;
  for (const auto& w : workers) {
    // A worker's handlers always run on the same thread, and no other worker uses it.
    const auto id = threadOf(w);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(threadOf(w), id);
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // executor() hands the workers out in turn.
  std::set<std::thread::id> used;
  for (int i = 0; i < 3; ++i) used.insert(threadOf(rt.executor()));
  EXPECT_EQ(used, threads);
}

TEST(Runtime, StopDestroysWhatEveryWorkerStillHolds) {
  auto held = std::make_shared<int>(1);
  {
    Runtime rt(2);
    // A waiting handler on each worker owns a reference; stop() must free both.
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    for (const auto& w : rt.workers()) {
      timers.push_back(std::make_unique<asio::steady_timer>(w, std::chrono::hours(1)));
      timers.back()->async_wait([held](const boost::system::error_code&) {});
    }
    EXPECT_EQ(held.use_count(), 3);
    rt.stop();
    EXPECT_EQ(held.use_count(), 1);
    bool ran = false;
    asio::post(rt.executor(), [&] { ran = true; });
    rt.stop();  // idempotent
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(held.use_count(), 1);
}

// The threads of this process (the entries of /proc/self/task).
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The last owner lets go inside a handler on one of the runtime's own workers (the App's last
// handle dropped there): that thread still runs its context after the handler returns, so the
// context must outlive it. Once every worker has ended, the handlers still pending are destroyed
// all the same. Under AddressSanitizer, freeing the running context shows as a use after free.
TEST(Runtime, TheLastOwnerMayLetGoOnAWorker) {
  const std::size_t before = threadCount();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto rt = std::make_shared<Runtime>(2);
  const auto workers = rt->workers();
  // A handler still waiting on the other worker owns a reference.
  auto timer = std::make_shared<asio::steady_timer>(workers[1], std::chrono::hours(1));
  timer->async_wait([held, timer](const boost::system::error_code&) {});
  held.reset();

  std::promise<void> released;
  asio::post(workers[0], [rt = std::move(rt), &released]() mutable {
    rt.reset();  // the runtime's destructor runs here, on its own worker
    released.set_value();
  });
  timer.reset();
  released.get_future().get();

  EXPECT_TRUE(testing::eventually([&] { return threadCount() == before && watch.expired(); },
                                  std::chrono::seconds(20)));
}

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::desktop::framework
