// The companion's first output line (`Announce`: host, port, optional token) and the debug form
// in which a bad line is shown in the launcher's error text. Pure over text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::desktop::link {

struct Announce {
  std::string host;
  std::uint16_t port = 0;
  std::string token;  // empty when the line has none
};

// Object {"host","port","token"?} or array [host, port, token?]; errors are the strict
// reader's texts ("missing field `host`", "duplicate field `port`", "trailing characters",
// "invalid length 0, expected struct Announce with 3 elements", ... " at line L column C").
common::Result<Announce> parse_announce(std::string_view line);

// The line in double quotes with `"` and `\` escaped, \t \r \n \0 for those characters, and
// \u{hex} for other control characters and characters that do not print. `line` is UTF-8.
std::string debug_line(std::string_view line);

}  // namespace kessimbar::desktop::link
