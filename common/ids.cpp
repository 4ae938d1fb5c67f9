#include "common/ids.hpp"

#include "common/ascii.hpp"
#include "common/crypto.hpp"

namespace kessimbar::common {

bool validPathID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (hasControlChar(id)) return false;
  return id.find_first_of("/\\") == std::string_view::npos;
}

Status checkPathID(std::string_view id, std::string_view what) {
  if (!validPathID(id)) return failf("invalid {} id", what);
  return {};
}

Result<std::string> generateID(std::size_t n) {
  // A random byte maps to a character by its remainder modulo 36. Only bytes below 252
  // (7 x 36) are used, so every character is equally likely; the rest are drawn again.
  constexpr unsigned kAlphabetSize = kIDAlphabet.size();
  constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
  static_assert(kLimit == 252);

  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // About 1.6% of bytes are rejected; a few spare bytes usually finish in one draw.
    const std::size_t want = n - out.size();
    auto buf = randomBytes(want + want / 16 + 4);
    if (!buf) return fail(buf.error());
    for (std::uint8_t b : *buf) {
      if (b >= kLimit) continue;
      out.push_back(kIDAlphabet[b % kAlphabetSize]);
      if (out.size() == n) break;
    }
    wipe(*buf);
  }
  return out;
}

}  // namespace kessimbar::common
