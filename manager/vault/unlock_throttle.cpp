/*
 * Keeps a count and a lockout end per client address, and turns remaining times into the texts of
 * the answer. A caller takes the lock from serialize first, asks retryAfter, and after the attempt
 * calls recordFailure or recordSuccess. The map has its own mutex, separate from the striped ones,
 * so waiting for a slow attempt does not block calls for other addresses.
 */
#include "manager/vault/unlock_throttle.hpp"

#include <functional>
#include <limits>

#include "common/gotext.hpp"

namespace kessimbar::manager::vault {

namespace {

using namespace std::chrono_literals;

constexpr auto kBaseLockout = 2s;
constexpr auto kMaxLockout = 300s;
constexpr auto kPruneAfter = 1h;

}  // namespace

UnlockThrottle::Duration UnlockThrottle::lockoutFor(int fails) {
  if (fails < 2) return Duration::zero();
  // 2 s * 2^8 already exceeds the cap, so larger exponents are never computed.
  const int exp = fails - 2;
  if (exp >= 8) return kMaxLockout;
  // Nine failures give exponent 7 and 256 s; ten give exponent 8 and were already answered with
  // the cap above.
  Duration d = kBaseLockout * (1 << exp);
  return d > kMaxLockout ? Duration(kMaxLockout) : d;
}

UnlockThrottle::Duration UnlockThrottle::retryAfter(const std::string& addr,
                                                    Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = byIP_.find(addr);
  // The end itself counts as free, so the result is never negative.
  if (it == byIP_.end() || now >= it->second.until) return Duration::zero();
  return it->second.until - now;
}

void UnlockThrottle::recordFailure(const std::string& addr, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = byIP_.begin(); it != byIP_.end();) {
    // Pruning runs before the lookup below, so a failing address whose own entry is stale starts
    // again at one. An entry exactly one hour old stays.
    it = now - it->second.lastSeen > kPruneAfter ? byIP_.erase(it) : std::next(it);
  }
  Entry& e = byIP_[addr];
  // The count stops at the largest int, since overflowing a signed integer is undefined.
  if (e.fails < std::numeric_limits<int>::max()) ++e.fails;
  e.lastSeen = now;
  if (e.fails >= 2) e.until = now + lockoutFor(e.fails);
}

void UnlockThrottle::recordSuccess(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  byIP_.erase(addr);
}

std::unique_lock<std::mutex> UnlockThrottle::serialize(const std::string& addr) {
  // The lock moves out to the caller, who keeps it by keeping the object. Two addresses may hash
  // to the same of the 64 mutexes and then wait for each other.
  return std::unique_lock<std::mutex>(serial_[std::hash<std::string>{}(addr) % serial_.size()]);
}

std::size_t UnlockThrottle::size() {
  std::lock_guard<std::mutex> g(mu_);
  return byIP_.size();
}

std::string clientAddress(std::string_view remoteAddr) {
  // Go's net.SplitHostPort: "[host]:port" or "host:port" with exactly one colon.
  std::string_view s = remoteAddr;
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  std::string_view host = s.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // The bracket must close right before the last colon. For "[::1]" that colon lies inside the
    // brackets, so the host part is "[:" and the whole text is returned.
    if (close != host.size() - 1) return std::string(remoteAddr);
    host = host.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::string(remoteAddr);
    return std::string(host);
  }
  // A bare "::1" leaves ":" as its host part and is returned whole.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::string(remoteAddr);
  if (s.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return std::string(remoteAddr);
  }
  return std::string(host);
}

std::string retryAfterHeader(UnlockThrottle::Duration remaining) {
  // The division drops the fraction, so adding one puts the retry after the end of the lockout:
  // 1200 ms gives 2, and exactly 2 s gives 3.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  return std::to_string(secs + 1);
}

std::string throttleMessage(UnlockThrottle::Duration remaining) {
  // Halves round away from zero, as Go's Duration.Round does.
  auto rounded = std::chrono::floor<std::chrono::seconds>(remaining + 500ms);
  return "too many failed unlock attempts \u2014 retry in " +
         common::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(rounded));
}

}  // namespace kessimbar::manager::vault
