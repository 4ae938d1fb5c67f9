// Test helper: collects the process-wide log while alive (and restores standard error after).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace kessimbar::testing {

class LogCapture {
 public:
  LogCapture() { common::log::setSink(&LogCapture::sink, this); }
  ~LogCapture() { common::log::setSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->text_ += line;
  }
  std::mutex mu_;
  std::string text_;
};

}  // namespace kessimbar::testing
