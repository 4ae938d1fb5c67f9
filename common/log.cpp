/*
 * Builds each log line and hands it on under one mutex, which also guards the microsecond switch
 * and the sink, so every line sees one consistent setting.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace kessimbar::common::log {

namespace {
std::mutex gMutex;
bool gMicro = false;
Sink gSink = nullptr;
void* gSinkContext = nullptr;

std::string prefix(bool micro) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  if (micro) {
    // The remainder keeps the part below one second: 12.000345 s gives 345, printed as 000345.
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  }
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

void setMicroseconds(bool on) {
  std::lock_guard lock(gMutex);
  gMicro = on;
}

void setSink(Sink sink, void* context) {
  std::lock_guard lock(gMutex);
  gSink = sink;
  gSinkContext = context;
}

void print(std::string_view message) {
  std::lock_guard lock(gMutex);
  std::string line = prefix(gMicro);
  line.append(message);
  // The prefix is never empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  if (gSink != nullptr) {
    // The sink runs with gMutex held, so it must not call print(), setSink() or setMicroseconds()
    // itself.
    gSink(line, gSinkContext);
    return;
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kessimbar::common::log
