// Test support: an io_context served by worker threads (IoRuntime), or one io_context per
// worker thread as the desktop runtime has them (WorkerRuntime), for tests of asynchronous
// servers. stop() ends the workers and may be called before the objects whose callbacks run on
// them go away; the io_contexts live until the runtime is destroyed. Header-only.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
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

struct WorkerRuntime {
  struct Worker {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;

  explicit WorkerRuntime(int count = 2) {
    for (int i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
    for (auto& w : workers) w->thread = std::thread([io = &w->ioc] { io->run(); });
  }
  WorkerRuntime(const WorkerRuntime&) = delete;
  WorkerRuntime& operator=(const WorkerRuntime&) = delete;
  std::vector<boost::asio::any_io_executor> executors() const {
    std::vector<boost::asio::any_io_executor> out;
    for (const auto& w : workers) out.emplace_back(w->ioc.get_executor());
    return out;
  }
  void stop() {
    for (auto& w : workers) {
      w->guard.reset();
      w->ioc.stop();
    }
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }
  ~WorkerRuntime() { stop(); }
};

}  // namespace kessimbar::testing
