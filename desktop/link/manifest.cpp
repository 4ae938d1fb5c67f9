#include "desktop/link/manifest.hpp"

#include "common/json.hpp"
#include "desktop/link/strict_json.hpp"

namespace kessimbar::desktop::link {

const std::string_view COMPANION_MANIFEST = R"({
  "name": "Kessimbar Manager",
  "commands": [
    "./kessimbar-manager",
    "~/.local/bin/kessimbar-manager",
    "/opt/kessimbar/manager/kessimbar-manager",
    "kessimbar-manager"
  ],
  "args": [
    "companion",
    "--announce-json"
  ]
}
)";

common::Result<Manifest> parse_manifest(std::string_view text) {
  auto node = json::parse_strict(text);
  if (!node) return std::unexpected(node.error());
  Manifest m;
  const json::Field fields[] = {
      {"name", true, true,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_string(n);
         if (!v) return std::unexpected(v.error());
         m.name = std::move(*v);
         return {};
       }},
      {"command", false, false,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_optional_string(n);
         if (!v) return std::unexpected(v.error());
         m.command = std::move(*v);
         return {};
       }},
      {"commands", false, false,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_string_list(n);
         if (!v) return std::unexpected(v.error());
         m.commands = std::move(*v);
         return {};
       }},
      {"args", false, false,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_string_list(n);
         if (!v) return std::unexpected(v.error());
         m.args = std::move(*v);
         return {};
       }},
  };
  if (auto st = json::read_record(*node, "Manifest", fields); !st) {
    return std::unexpected(st.error());
  }
  return m;
}

std::string write_manifest(const Manifest& m) {
  common::json::Value v = common::json::Value::object();
  v["name"] = m.name;
  v["command"] = common::json::orNull(m.command);
  v["commands"] = common::json::list(m.commands);
  v["args"] = common::json::list(m.args);
  return common::json::compact(v);
}

}  // namespace kessimbar::desktop::link
