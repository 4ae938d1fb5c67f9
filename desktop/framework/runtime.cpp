#include "desktop/framework/runtime.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>

#include "common/log.hpp"

namespace kessimbar::desktop::framework {

namespace {
// Each pass destroys what the one before posted; a coroutine nests at most a few others.
constexpr int kShutdownPasses = 3;
}  // namespace

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_shared<Worker>());
  // Every context exists before any thread starts: a task may reach any worker at once.
  for (auto& w : workers_) w->thread = std::thread([io = &w->io] { io->run(); });
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io.get_executor();
}

std::vector<asio::any_io_executor> Runtime::workers() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(workers_.size());
  for (const auto& w : workers_) out.emplace_back(w->io.get_executor());
  return out;
}

namespace {

// Joins every worker thread, then destroys the handlers still pending. With every worker joined
// no handler runs any more. A handler of one context may own I/O objects of another, so none is
// destroyed while a thread could still run. Destroying a waiting coroutine posts the destruction
// of its frame to the coroutine's own context, which may have been shut down earlier in the same
// pass; the later passes destroy what was posted so (a frame that holds the application would
// otherwise keep it, and this runtime, alive for good).
template <class Workers>
void joinAndDrain(const Workers& workers) {
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (int pass = 0; pass < kShutdownPasses; ++pass) {
    for (auto& w : workers) w->io.shutdown();
  }
}

}  // namespace

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
  }
  const auto self = std::this_thread::get_id();
  const bool onWorker = std::any_of(workers_.begin(), workers_.end(),
                                    [&](const auto& w) { return w->thread.get_id() == self; });
  if (onWorker) {
    // This thread cannot join itself, and its context must outlive the handler it is running:
    // another thread waits for every worker to end and only then lets the workers go.
    std::thread([workers = workers_] { joinAndDrain(workers); }).detach();
    return;
  }
  joinAndDrain(workers_);
}

namespace {

std::mutex panicMu;
PanicHandler panicHandler;
std::thread::id mainThreadId;

gboolean runPosted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  guardMain(*fn);
  return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void postToMain(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runPosted, new std::function<void()>(std::move(fn)), deletePosted);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

void markMainThread() { mainThreadId = std::this_thread::get_id(); }

bool isMainThread() { return std::this_thread::get_id() == mainThreadId; }

void setPanicHandler(PanicHandler handler) {
  std::lock_guard lock(panicMu);
  panicHandler = std::move(handler);
}

void guardMain(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    PanicHandler h;
    {
      std::lock_guard lock(panicMu);
      h = panicHandler;
    }
    if (!h) std::terminate();
    h(std::current_exception());
  }
}

}  // namespace kessimbar::desktop::framework
