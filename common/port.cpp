#include "common/port.hpp"

#include <string>

#include <fmt/format.h>

#include "common/gotext.hpp"

namespace kessimbar::common {

Error portError(std::string_view shown) {
  return Error(fmt::format("port {} is not a TCP port ({}-{})", shown, kMinPort, kMaxPort));
}

Result<int> portFromNumber(std::int64_t n) {
  if (!validPort(n)) return fail(portError(std::to_string(n)));
  return static_cast<int>(n);
}

Result<int> parsePort(std::string_view text) {
  auto n = atoi(text);
  if (!n || !validPort(*n)) return fail(portError(text));
  return static_cast<int>(*n);
}

Result<int> portFromJSON(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxPort)) return fail(portError(std::to_string(u)));
    return portFromNumber(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return portFromNumber(v.get<std::int64_t>());
  std::string shown = json::compact(v);
  if (v.is_number_float() && shown.find_first_of(".eE") == std::string::npos) shown += ".0";
  return fail(portError(shown));
}

Result<std::optional<int>> optionalPortFromJSON(const json::Value& v) {
  if (v.is_null() || (v.is_number_integer() && v.get<std::int64_t>() == 0)) {
    return std::optional<int>();
  }
  auto port = portFromJSON(v);
  if (!port) return fail(port.error());
  return std::optional<int>(*port);
}

}  // namespace kessimbar::common
