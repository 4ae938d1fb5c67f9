// The companion's event lines after its announce (`HelperEvent`: event, url, fingerprint).
// Pure over text.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::desktop::link {

struct HelperEvent {
  std::string event;
  std::string url;          // empty when absent
  std::string fingerprint;  // empty when absent
};

// One object ({"event", "url"?, "fingerprint"?}, strings only, each at most once, other members
// skipped) or an array of one to three strings in that order; anything else is an error.
common::Result<HelperEvent> parse_helper_event(std::string_view line);

}  // namespace kessimbar::desktop::link
