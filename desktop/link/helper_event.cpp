#include "desktop/link/helper_event.hpp"

#include "desktop/link/strict_json.hpp"

namespace kessimbar::desktop::link {

common::Result<HelperEvent> parse_helper_event(std::string_view line) {
  auto node = json::parse_strict(line);
  if (!node) return std::unexpected(node.error());
  HelperEvent e;
  auto text = [](std::string& into) {
    return [&into](const json::Node& n) -> common::Status {
      auto v = json::as_string(n);
      if (!v) return std::unexpected(v.error());
      into = std::move(*v);
      return {};
    };
  };
  const json::Field fields[] = {
      {"event", true, true, text(e.event)},
      {"url", false, false, text(e.url)},
      {"fingerprint", false, false, text(e.fingerprint)},
  };
  if (auto st = json::read_record(*node, "HelperEvent", fields); !st) {
    return std::unexpected(st.error());
  }
  return e;
}

}  // namespace kessimbar::desktop::link
