#include "common/words/nickname.hpp"

#include <cstdint>
#include <vector>

#include "common/crypto.hpp"

namespace kessimbar::common::words {
namespace {

constexpr std::size_t kWordCount = 2048;
constexpr std::size_t kDigits = 10;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The built-in list split on white space; computed on the first call (a function-local static
// is initialised exactly once even when threads race for it).
const std::vector<std::string_view>& bip39Words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    out.reserve(kWordCount);
    std::size_t i = 0;
    const std::size_t n = bip39Raw.size();
    while (i < n) {
      while (i < n && isSpace(bip39Raw[i])) ++i;
      const std::size_t start = i;
      while (i < n && !isSpace(bip39Raw[i])) ++i;
      if (i > start) out.push_back(bip39Raw.substr(start, i - start));
    }
    return out;
  }();
  return words;
}

}  // namespace

std::string Nickname(std::string_view fingerprint) {
  if (fingerprint.size() < kDigits) return "";
  const auto& list = bip39Words();
  if (list.size() != kWordCount) return "";

  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kDigits; ++i) {
    const int d = hexDigitValue(fingerprint[i]);
    if (d < 0) return "";
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }

  constexpr std::uint64_t kMask = 0x7FF;  // 11 bits: one word index
  const std::string_view a = list[(v >> 29) & kMask];
  const std::string_view b = list[(v >> 18) & kMask];
  const std::string_view c = list[(v >> 7) & kMask];

  std::string out;
  out.reserve(a.size() + b.size() + c.size() + 2);
  out.append(a).append("-").append(b).append("-").append(c);
  return out;
}

}  // namespace kessimbar::common::words
