// TCP ports that come from outside: request bodies, command lines and stored files.
//
// A port is an integer from 1 to 65535. Each port is checked where it enters, by one of the
// parsers below, and never cut to 16 bits: anything else is refused with the one text
//   port <value> is not a TCP port (1-65535)
// where <value> is what was given: the text as typed ("port 1e3 ...", "port 65536 ..."), or a
// JSON value in its compact form ("port \"80\" ...", "port true ..."); a JSON number with a
// fraction or an exponent, or one past 64 bits, is not an integer and shows with ".0" when its
// value is whole ("port 1000.0 ..." for 1e3), so the text never names a valid-looking port.
// The caller answers the refusal as its own usage error: 400, exit status 2, or a stored record
// skipped with a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::common {

inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;

// Whether n is a TCP port (1..65535).
constexpr bool validPort(std::int64_t n) { return n >= kMinPort && n <= kMaxPort; }

// The refusal "port <shown> is not a TCP port (1-65535)".
Error portError(std::string_view shown);

// An integer that must be a port.
Result<int> portFromNumber(std::int64_t n);
// Decimal text (an optional sign, then digits: strconv.Atoi's form) that must be a port.
Result<int> parsePort(std::string_view text);
// A JSON value that must be an integer port.
Result<int> portFromJSON(const json::Value& v);
// An optional JSON port: null (an absent key) or the integer 0 (the zero value a client writes
// for a port it does not give) gives nullopt, anything else portFromJSON.
Result<std::optional<int>> optionalPortFromJSON(const json::Value& v);

}  // namespace kessimbar::common
