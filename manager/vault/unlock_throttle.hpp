// The unlock throttle: slows down key guessing at the unlock route, per client address.
//
// Each address's consecutive failures are counted; from the second failure on, the address is
// locked out for 2 s * 2^(failures - 2), at most 300 s (the doubling is capped before it could
// overflow). An expired lockout keeps the count, so the next failure locks out for the next,
// longer step. A success forgets the address. Entries whose last failure lies more than one
// hour back are pruned whenever any address fails. Nothing is persisted.
//
// The three methods take the throttle's mutex for their whole run. `serialize` hands out a
// per-address lock the unlock route holds across check, unlock and record, so concurrent
// guesses from one address cannot all pass the check before the first failure is recorded.
// Times are passed in, so tests drive the throttle with their own clock.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kessimbar::manager::vault {

class UnlockThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  // The remaining lockout of the address: zero when none.
  Duration retryAfter(const std::string& addr, Clock::time_point now);
  void recordFailure(const std::string& addr, Clock::time_point now);
  void recordSuccess(const std::string& addr);

  // Holds the address's serialisation lock while alive.
  std::unique_lock<std::mutex> serialize(const std::string& addr);

  // The lockout after the given number of consecutive failures (zero for the first).
  static Duration lockoutFor(int fails);

  // Number of addresses with an entry (for tests and diagnostics).
  std::size_t size();

 private:
  struct Entry {
    int fails = 0;
    Clock::time_point until{};
    Clock::time_point lastSeen{};
  };
  std::mutex mu_;
  std::map<std::string, Entry> byIP_;

  // Striped by a hash of the address: one address always maps to the same mutex.
  std::array<std::mutex, 64> serial_;
};

// The client address of a remote address: the host part of "host:port" ("[::1]:5" -> "::1"),
// or the whole text when it cannot be split into host and port.
std::string clientAddress(std::string_view remoteAddr);

// The Retry-After header value: the whole seconds of the remaining time, plus one.
std::string retryAfterHeader(UnlockThrottle::Duration remaining);
// "too many failed unlock attempts — retry in 4s" (remaining time rounded to the second).
std::string throttleMessage(UnlockThrottle::Duration remaining);

}  // namespace kessimbar::manager::vault
