// One-time pairing codes: short-lived codes that let a new client enrol its certificate.
//
// A code is 12 characters drawn uniformly with the system's cryptographic random source from
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (no I, L, O, U), written as three groups of four joined by
// "-" ("7K2M-QX9D-A4TR"). It lives 600 seconds and can be used once. Consume accepts the code
// trimmed of white space and in any letter case; the dashes must be there. A consumed code is
// gone whether or not it had expired. Memory only: the codes vanish with the process.
// Thread-safe: every method takes the store's mutex.
#pragma once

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

  // Makes and stores a new code valid for 600 seconds; expired codes are dropped on the way.
  common::Result<MintedCode> Mint();

  // Uses a code: true when it was known and had not expired. A known code is removed either way.
  bool Consume(std::string_view code);

  // How many codes are stored (expired ones included until the next Mint or their Consume).
  std::size_t size() const;

 private:
  void pruneLocked(std::int64_t now);
  std::int64_t now() const { return clock_ ? clock_() : unixMillisNow(); }

  mutable std::mutex mu_;
  MillisClock clock_;
  std::map<std::string, std::int64_t, std::less<>> codes_;
};

}  // namespace kessimbar::manager
