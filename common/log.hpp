// The process-wide logger: plain text lines on standard error.
//
// Every line begins with the local date and time ("2026/12/17 04:47:33 "); the daemon switches
// on microseconds ("2026/12/17 04:47:33.123456 "). A line feed is added when the message lacks
// one. Lines from several threads never interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kessimbar::common::log {

// Adds six decimals of the second to each line's time (daemon mode).
void setMicroseconds(bool on);

// Writes one line.
void print(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  print(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: the sink receives each finished line (with its prefix and line feed)
// instead of standard error. Pass nullptr to restore standard error.
using Sink = void (*)(std::string_view line, void* context);
void setSink(Sink sink, void* context);

}  // namespace kessimbar::common::log
