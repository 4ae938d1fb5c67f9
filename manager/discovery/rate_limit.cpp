#include "manager/discovery/rate_limit.hpp"

#include <algorithm>
#include <utility>

namespace kessimbar::manager {

using SteadyClock = std::chrono::steady_clock;

namespace {

double refill(double tokens, SteadyClock::time_point last, double burst, double perSecond,
              SteadyClock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - last).count();
  if (elapsed <= 0) return tokens;
  return std::min(burst, tokens + elapsed * perSecond);
}

}  // namespace

bool DiscoveryRateLimiter::Bucket::take(double burst, double perSecond,
                                        SteadyClock::time_point now) {
  tokens = refill(tokens, last, burst, perSecond, now);
  last = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

bool DiscoveryRateLimiter::Bucket::full(double burst, double perSecond,
                                        SteadyClock::time_point now) const {
  return refill(tokens, last, burst, perSecond, now) >= burst;
}

DiscoveryRateLimiter::DiscoveryRateLimiter(DiscoveryLimits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)) {
  global_.tokens = limits_.globalReplyBurst;
  global_.last = now();
}

SteadyClock::time_point DiscoveryRateLimiter::now() const {
  return clock_ ? clock_() : SteadyClock::now();
}

DiscoveryRateLimiter::Source* DiscoveryRateLimiter::entry(const std::string& source,
                                                          SteadyClock::time_point t) {
  if (auto it = sources_.find(source); it != sources_.end()) return &it->second;
  if (sources_.size() >= limits_.maxSources) {
    // Forget sources whose buckets have refilled completely: they are indistinguishable from
    // new ones. A source with withheld log lines is kept until they are reported.
    std::erase_if(sources_, [&](const auto& kv) {
      const Source& s = kv.second;
      return s.suppressedLogs == 0 &&
             s.replies.full(limits_.replyBurst, limits_.repliesPerSecond, t) &&
             s.logs.full(limits_.logBurst, limits_.logLinesPerSecond, t);
    });
    if (sources_.size() >= limits_.maxSources) return nullptr;
  }
  Source fresh;
  fresh.replies.tokens = limits_.replyBurst;
  fresh.replies.last = t;
  fresh.logs.tokens = limits_.logBurst;
  fresh.logs.last = t;
  return &sources_.emplace(source, fresh).first->second;
}

bool DiscoveryRateLimiter::allowReply(const std::string& source) {
  const auto t = now();
  Source* s = entry(source, t);
  if (s == nullptr) return false;
  if (!s->replies.take(limits_.replyBurst, limits_.repliesPerSecond, t)) return false;
  return global_.take(limits_.globalReplyBurst, limits_.globalRepliesPerSecond, t);
}

bool DiscoveryRateLimiter::allowLog(const std::string& source, std::uint64_t& suppressed) {
  const auto t = now();
  Source* s = entry(source, t);
  if (s == nullptr) return false;
  if (!s->logs.take(limits_.logBurst, limits_.logLinesPerSecond, t)) {
    ++s->suppressedLogs;
    return false;
  }
  suppressed = std::exchange(s->suppressedLogs, 0);
  return true;
}

}  // namespace kessimbar::manager
