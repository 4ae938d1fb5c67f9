// Random identifiers.
//
// generateID(n) returns n characters drawn independently and uniformly from
// "0123456789abcdefghijklmnopqrstuvwxyz" using the operating system's cryptographically secure
// random source. Server ids and fresh toolbox ids are generateID(16). A failure of the random
// source ends the process (no identifier can be made without it). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kessimbar::common {

// The identifier alphabet: digits then lower-case letters.
inline constexpr std::string_view kIDAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string generateID(std::size_t n);

}  // namespace kessimbar::common
