// Test support: an io_context served by worker threads, for tests of asynchronous servers.
// stop() ends the workers and may be called before the objects whose callbacks run on them go
// away; the io_context lives until the runtime is destroyed. Header-only. (Tests that want one
// io_context per worker thread use the desktop's own runtime.)
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace kessimbar::testing {

struct IoRuntime {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      ioc.get_executor()};
  std::vector<std::thread> threads;

  explicit IoRuntime(int workers = 2) {
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  void stop() {
    guard.reset();
    ioc.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  ~IoRuntime() { stop(); }
};

}  // namespace kessimbar::testing
