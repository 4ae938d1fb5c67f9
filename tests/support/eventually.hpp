// Waiting in tests for what another thread or process brings about. The time-out bounds the
// wait so that a broken build fails the test instead of hanging until the test runner's own
// time-out; it is never a measure of speed, so pick it generously.
#pragma once

#include <chrono>
#include <thread>

namespace kessimbar::testing {

// Runs step() between checks of done() until done() holds (true) or `timeout` has passed
// (false).
template <class Done, class Step>
bool eventuallyWith(Done&& done, std::chrono::milliseconds timeout, Step&& step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    step();
  }
  return true;
}

// Checks done() every `poll` until it holds (true) or `timeout` has passed (false).
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  return eventuallyWith(done, timeout, [poll] { std::this_thread::sleep_for(poll); });
}

}  // namespace kessimbar::testing
