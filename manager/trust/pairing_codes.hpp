// One-time pairing codes: short-lived codes that let a new client enrol its certificate.
//
// A code is 12 characters drawn uniformly with the system's cryptographic random source from
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (no I, L, O, U), written as three groups of four joined by
// "-" ("7K2M-QX9D-A4TR"). It lives 600 seconds and can be used once. Consume accepts the code
// trimmed of white space and in any letter case; the dashes must be there. A consumed code is
// gone whether or not it had expired. Memory only: the codes vanish with the process.
// At most kMaxOpenPairingCodes codes are kept: a Mint beyond that drops the oldest open code
// first, so a caller allowed to mint cannot grow the daemon without bound.
// Thread-safe: every method takes the store's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "manager/trust/authorized_keys.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::int64_t kPairingCodeLifetimeMs = 600 * 1000;
// A code is minted for one person to type on one device within ten minutes; pairing a whole
// room of devices by hand keeps a few dozen open at most. 256 is far beyond any such use, and
// bounds the table at a few tens of kilobytes however often a caller mints.
inline constexpr std::size_t kMaxOpenPairingCodes = 256;

// A fresh code in the "XXXX-XXXX-XXXX" form.
common::Result<std::string> newPairingCode();

struct MintedCode {
  std::string code;
  std::int64_t expiresAt = 0;  // Unix milliseconds
};

class PairingCodes {
 public:
  explicit PairingCodes(MillisClock clock = {}) : clock_(std::move(clock)) {}

  PairingCodes(const PairingCodes&) = delete;
  PairingCodes& operator=(const PairingCodes&) = delete;

  // Makes and stores a new code valid for 600 seconds; expired codes are dropped on the way,
  // and the oldest open codes when more than kMaxOpenPairingCodes would be kept.
  common::Result<MintedCode> Mint();

  // Uses a code: true when it was known and had not expired. A known code is removed either way.
  bool Consume(std::string_view code);

  // How many codes are stored (expired ones included until the next Mint or their Consume).
  std::size_t size() const;

 private:
  struct Open {
    std::int64_t expiresAt = 0;  // Unix milliseconds
    std::uint64_t minted = 0;    // mint order: the lowest is the oldest
  };

  void pruneLocked(std::int64_t now);
  void dropOldestLocked();
  std::int64_t now() const { return clock_ ? clock_() : unixMillisNow(); }

  mutable std::mutex mu_;
  MillisClock clock_;
  std::uint64_t minted_ = 0;
  std::map<std::string, Open, std::less<>> codes_;
};

}  // namespace kessimbar::manager
