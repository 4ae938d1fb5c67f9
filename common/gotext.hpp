// Go-compatible text formatting.
//
// The programs' messages, logs and listings must read byte for byte the way a Go program prints
// them. This module reproduces the Go formatting the programs rely on:
//   - goQuote: `%q` of a string (strconv.Quote): escapes, \xNN for control characters and
//     invalid UTF-8, \uNNNN / \UNNNNNNNN for other non-printable runes (unicode.IsPrint, Unicode
//     15.0), printable runes kept as UTF-8;
//   - formatList: `%v` of a slice of integers, booleans or strings ("[1 2 3]", "[a b]", "[]");
//   - formatDuration: time.Duration.String ("0s", "1.5s", "1m30s", "1µs");
//   - formatRFC3339 / formatRFC3339Nano: time.Format with RFC3339 / RFC3339Nano, in UTC or in
//     the local zone (TZ honoured through localtime_r); a zero offset is written as "Z";
//   - padRight / padLeft: `%-Ns` / `%Ns`, counting runes (each invalid byte is one), never
//     truncating;
//   - trimSpace: strings.TrimSpace with Unicode white space;
//   - atoi / atoiErr: strconv.Atoi, with its error texts;
//   - decodeRune / decodeLastRune / appendRune / runeCount: the utf8 package's decoding rules
//     (overlong forms, surrogates and values above U+10FFFF are invalid: U+FFFD of size 1);
//     findInvalidUtf8: the first place where a text stops being valid UTF-8 by those rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace kessimbar::common {

// U+FFFD, what decoding yields for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t size = 0;  // bytes consumed; 0 only at or past the end of the text
};

// Decodes the rune starting at byte `pos` of `s` (utf8.DecodeRuneInString of s[pos:]).
// Invalid or truncated encodings give {U+FFFD, 1}; pos at or past the end gives {U+FFFD, 0}.
DecodedRune decodeRune(std::string_view s, std::size_t pos = 0);

// Decodes the last rune of `s` (utf8.DecodeLastRuneInString); {U+FFFD, 0} for an empty text.
DecodedRune decodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of `r`; surrogates and values above U+10FFFF become U+FFFD.
void appendRune(std::string& out, char32_t r);

// Where `s` stops being valid UTF-8 under decodeRune's rules: the byte index of the first
// sequence that does not decode and the length of that invalid sequence (1 for a byte that
// starts none, else the bytes up to the first one that breaks it); length 0 when the text
// merely ends inside a sequence that was well-formed so far. nullopt for valid UTF-8.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> findInvalidUtf8(std::string_view s);

// Number of runes in `s`; every byte of an invalid encoding counts as one rune.
std::size_t runeCount(std::string_view s);

// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrint(char32_t r);

// unicode.IsSpace: the Unicode White_Space characters.
bool isSpace(char32_t r);

// `%q` of a string.
std::string goQuote(std::string_view s);

// `%v` of a slice: elements separated by one space inside brackets, strings unquoted.
template <class T>
std::string formatList(const std::vector<T>& items) {
  static_assert(std::is_same_v<T, bool> ||
                    (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                     !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                     !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>) ||
                    std::is_convertible_v<const T&, std::string_view>,
                "formatList supports integers, booleans and strings");
  std::string out = "[";
  bool first = true;
  for (const T& item : items) {
    if (!first) out += ' ';
    first = false;
    if constexpr (std::is_same_v<T, bool>) {
      out += item ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      fmt::format_to(std::back_inserter(out), "{}", item);
    } else {
      out += std::string_view(item);
    }
  }
  out += ']';
  return out;
}

// time.Duration.String.
std::string formatDuration(std::chrono::nanoseconds d);

// "2026-12-17T04:47:33Z" (utc) or "2026-12-17T05:47:33+01:00" (local zone); whole seconds.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc);

// As formatRFC3339 with the fraction of the second after a dot, trailing zeros removed
// (no dot when the fraction is zero): "2026-12-17T04:47:33.5Z".
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc);

// `%-<width>s`: `s` followed by spaces up to `width` runes.
std::string padRight(std::string_view s, std::size_t width);
// `%<width>s`: spaces up to `width` runes, then `s`.
std::string padLeft(std::string_view s, std::size_t width);

// strings.TrimSpace: `s` without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

// strconv.Atoi: an optional sign then decimal digits, within the range of a 64-bit integer.
std::optional<long long> atoi(std::string_view s);

// strconv.Atoi with its error texts: `strconv.Atoi: parsing "x": invalid syntax` and
// `strconv.Atoi: parsing "x": value out of range` (the input quoted with goQuote).
Result<long long> atoiErr(std::string_view s);

}  // namespace kessimbar::common
