/*
 * Mints, stores and redeems one-time pairing codes in a map guarded by one mutex. Mint draws the
 * code before taking the lock, then prunes, inserts and enforces the cap in one locked step.
 * Consume normalises the typed text and removes the entry before judging its age, so two threads
 * cannot both redeem one code.
 */
#include "manager/trust/pairing_codes.hpp"

#include <algorithm>
#include <utility>

#include "common/crypto.hpp"
#include "common/gotext.hpp"

namespace kessimbar::manager {

common::Result<std::string> newPairingCode() {
  // 256 is a multiple of 32, so the low five bits of a uniform byte are uniform over the
  // alphabet. A failure of the system source is the error.
  auto drawn = common::randomBytes(12);
  if (!drawn) return common::fail(drawn.error());
  common::Bytes& raw = *drawn;
  std::string code;
  code.reserve(14);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The dashes go before draws 4 and 8, which puts them at positions 4 and 9 of the text.
    if (i == 4 || i == 8) code.push_back('-');
    // For example, byte 231 is 7 * 32 + 7, so it selects index 7, the character '7'.
    code.push_back(kPairingAlphabet[raw[i] & 31U]);
  }
  common::wipe(raw);
  return code;
}

common::Result<MintedCode> PairingCodes::Mint() {
  auto code = newPairingCode();
  if (!code) return common::fail(code.error());
  const std::int64_t t = now();
  MintedCode minted{std::move(*code), t + kPairingCodeLifetimeMs};
  std::lock_guard lock(mu_);
  pruneLocked(t);
  // The new entry has the highest mint number, so the trimming below cannot pick it.
  codes_.insert_or_assign(minted.code, Open{minted.expiresAt, ++minted_});
  while (codes_.size() > kMaxOpenPairingCodes) dropOldestLocked();
  return minted;
}

bool PairingCodes::Consume(std::string_view code) {
  std::string key = common::trimSpace(code);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::lock_guard lock(mu_);
  auto it = codes_.find(key);
  if (it == codes_.end()) return false;
  // Copied first, because erase invalidates the iterator.
  const std::int64_t expiresAt = it->second.expiresAt;
  codes_.erase(it);
  return expiresAt >= now();
}

std::size_t PairingCodes::size() const {
  std::lock_guard lock(mu_);
  return codes_.size();
}

void PairingCodes::pruneLocked(std::int64_t now) {
  // Strictly less: a code in its last valid millisecond stays, in line with the >= in Consume.
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.expiresAt < now; });
}

void PairingCodes::dropOldestLocked() {
  auto oldest = std::min_element(codes_.begin(), codes_.end(), [](const auto& a, const auto& b) {
    return a.second.minted < b.second.minted;
  });
  if (oldest != codes_.end()) codes_.erase(oldest);
}

}  // namespace kessimbar::manager
