#include "desktop/framework/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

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

}  // namespace KESSIMBAR_TEST_FILE_NS
}  // namespace kessimbar::desktop::framework
