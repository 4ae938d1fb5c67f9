// Rate limits of the LAN discovery responder.
//
// A discovery request is one small unauthenticated datagram and its reply is some twenty times
// larger, so an unlimited responder could be used to flood a third party (with a forged source
// address) or to flood the daemon's log. The limiter keeps token buckets per source IP address:
// one for replies and one for log lines, plus one global bucket for replies. A source that is
// out of reply tokens gets no reply; a source out of log tokens gets no log line, and the number
// of lines it lost is reported with its next line. The table of sources is bounded: idle
// sources are dropped when it is full, and while it stays full new sources get no reply.
// Not thread-safe: the responder's one task owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace kessimbar::manager {

struct DiscoveryLimits {
  double replyBurst = 10;          // replies a source may get at once
  double repliesPerSecond = 2;     // steady replies per source
  double logBurst = 5;             // log lines about one source at once
  double logLinesPerSecond = 0.1;  // steady: one line every ten seconds
  double globalReplyBurst = 200;   // replies to all sources together
  double globalRepliesPerSecond = 100;
  std::size_t maxSources = 1024;
};

class DiscoveryRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DiscoveryRateLimiter(DiscoveryLimits limits = {}, Clock clock = {});

  // Whether a reply may be sent to `source` now (consumes a token when it may).
  bool allowReply(const std::string& source);

  // Whether a log line about `source` may be written now; on true, `suppressed` receives the
  // number of lines withheld since the last one that was written (and the count restarts).
  bool allowLog(const std::string& source, std::uint64_t& suppressed);

  std::size_t trackedSources() const { return sources_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
    bool take(double burst, double perSecond, std::chrono::steady_clock::time_point now);
    bool full(double burst, double perSecond, std::chrono::steady_clock::time_point now) const;
  };
  struct Source {
    Bucket replies;
    Bucket logs;
    std::uint64_t suppressedLogs = 0;
  };

  // The entry for a source, created when there is room; nullptr when the table is full.
  Source* entry(const std::string& source, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point now() const;

  DiscoveryLimits limits_;
  Clock clock_;
  Bucket global_;
  std::unordered_map<std::string, Source> sources_;
};

}  // namespace kessimbar::manager
