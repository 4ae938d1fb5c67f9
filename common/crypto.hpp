// Small cryptographic helpers over OpenSSL: hex, SHA-256, HMAC-SHA256 and random bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::common {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);
std::string hexEncode(const Bytes& bytes);
// The value of one hexadecimal digit (either case), -1 for any other character.
int hexDigitValue(char c);
// Decodes hexadecimal text (either case); nullopt for an odd length or a non-hex character.
std::optional<Bytes> hexDecode(std::string_view hex);

// SHA-256 digest (32 raw bytes) and its lower-case hex form.
Bytes sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// HMAC-SHA256 of data under key (32 raw bytes).
Bytes hmacSha256(std::string_view key, std::string_view data);

// n bytes from the operating system's cryptographically secure source. A failure of the
// source is the error "rand: <source error>"; callers pass it on, since nothing that needs
// these bytes can go on without them.
Result<Bytes> randomBytes(std::size_t n);

// Overwrites a buffer so a secret does not linger in memory.
void wipe(void* p, std::size_t n);
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); }
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }

inline std::string_view asView(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kessimbar::common
