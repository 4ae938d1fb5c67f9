// The companion's start page (served at "/"): start_page.html with start_page_logic.js inlined,
// compiled in compressed at build time and decoded once on first use.
#pragma once

#include <string_view>

namespace kessimbar::manager::companion {

// The page's bytes, exactly as built.
std::string_view companionStartPage();

}  // namespace kessimbar::manager::companion
