// The two places code runs in the desktop application:
//  - the main thread, which runs the GLib/GTK main loop; every GTK and WebKit call happens
//    there. postToMain() queues a function for it from any thread and never waits.
//  - the Runtime: a few worker threads for asynchronous work (commands that run as tasks,
//    loopback servers, child-process readers). Each worker runs an io_context of its own, so a
//    task and every handler of the I/O objects it created stay on one thread: no hand-off
//    between threads per operation, and what one task's handlers share needs no strand.
//    executor() hands out the workers' executors in turn, spreading tasks over the threads;
//    workers() lists them all, for servers that place each connection on a worker themselves.
//
// An exception that escapes a function run on the main thread through postToMain() is handed
// to the panic handler installed by the running application (which ends the application with
// exit code 101); without one it terminates the process.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kessimbar::desktop::framework {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The next worker's executor, in turn.
  asio::any_io_executor executor();
  // Every worker's executor, each served by exactly one thread.
  std::vector<asio::any_io_executor> workers() const;
  // Stops the io_contexts, joins the worker threads and destroys every handler still pending,
  // with the coroutine frames it owns (idempotent). Those frames often hold App handles, and
  // the App holds this runtime: without this, a task that was still waiting (an accept loop, a
  // pipe reader) would keep the whole application alive after it ended. The caller keeps its
  // own App handle while calling, so no frame destroyed here drops the last one. Work posted
  // afterwards is never run.
  //
  // Called on one of the workers (the last App handle dropped inside a handler there), the
  // stop cannot join that thread, and the thread still runs its context once the handler
  // returns: the joins and the destruction of the pending handlers then happen on a thread of
  // their own, which holds the workers until every worker thread has ended, so no context is
  // freed while its thread still uses it, even when this Runtime is destroyed at once.
  void stop();

 private:
  // One worker's io_context (run by one thread, so told so), whose pending handlers can be
  // destroyed before it is.
  class Context : public asio::io_context {
   public:
    Context() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  struct Worker {
    Context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{
        asio::make_work_guard(io)};
    std::thread thread;
  };
  // Shared with the thread that finishes a stop made on a worker.
  std::vector<std::shared_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

// Queues fn on the main loop (the default GLib main context) and returns at once.
void postToMain(std::function<void()> fn);
// True on the thread that owns the default GLib main context (or acquired it first).
bool isMainThread();
// Records the thread calling it as the main thread.
void markMainThread();

// The panic handler: called on the main thread with an exception that escaped a main-thread
// callback. Installed by the running application; nullptr restores the default (terminate).
using PanicHandler = std::function<void(std::exception_ptr)>;
void setPanicHandler(PanicHandler handler);
// Runs fn, passing an escaping exception to the panic handler. For every C callback the
// framework gives to GTK or WebKit, since exceptions cannot cross C frames.
void guardMain(const std::function<void()>& fn) noexcept;

}  // namespace kessimbar::desktop::framework
