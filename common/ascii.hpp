// ASCII case folding for protocol text: header names and values, schemes, host names, hex
// fingerprints. Only 'A'..'Z' change; every other byte (UTF-8 included) stays as it is,
// whatever the process locale says (std::tolower would follow a locale a GUI toolkit set).
// hasControlChar tells texts holding an ASCII control character (NUL to 0x1f, and DEL).
#pragma once

#include <string>
#include <string_view>

namespace kessimbar::common {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

constexpr bool isControlChar(char c) {
  return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
}

constexpr bool hasControlChar(std::string_view s) {
  for (char c : s) {
    if (isControlChar(c)) return true;
  }
  return false;
}

}  // namespace kessimbar::common
