#include "desktop/link/log_facade.hpp"

#include <memory>
#include <mutex>

namespace kessimbar::desktop::link {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogSink>& sinkSlot() {
  static std::shared_ptr<const LogSink> slot;
  return slot;
}

}  // namespace

void log_record(LogLevel level, std::string_view target, std::string message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (!sink || !*sink) return;
  (*sink)(LogRecord{level, std::string(target), std::move(message)});
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = sinkSlot();
  sinkSlot() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  return previous ? *previous : LogSink{};
}

}  // namespace kessimbar::desktop::link
