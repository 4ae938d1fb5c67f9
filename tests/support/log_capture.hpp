// Test helper: collects the process-wide log while alive, line by line. On destruction the log
// goes back to standard error and back to whole-second time stamps (the daemon switches on
// microseconds for the process).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "tests/support/eventually.hpp"

namespace kessimbar::testing {

class LogCapture {
 public:
  LogCapture() { common::log::setSink(&LogCapture::sink, this); }
  ~LogCapture() {
    common::log::setSink(nullptr, nullptr);
    common::log::setMicroseconds(false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, each with its prefix and line feed.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
  }
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // How many lines hold the text.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Waits until a line holds the text, for code that logs after the effect a test observes.
  // Gives up after a minute.
  bool waitFor(std::string_view needle) const {
    return eventually([&] { return contains(needle); }, std::chrono::minutes(1));
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kessimbar::testing
