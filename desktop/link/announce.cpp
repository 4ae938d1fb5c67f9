#include "desktop/link/announce.hpp"

#include <fmt/format.h>

#include "desktop/link/strict_json.hpp"

namespace kessimbar::desktop::link {

common::Result<Announce> parse_announce(std::string_view line) {
  auto node = json::parse_strict(line);
  if (!node) return std::unexpected(node.error());
  Announce a;
  const json::Field fields[] = {
      {"host", true, true,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_string(n);
         if (!v) return std::unexpected(v.error());
         a.host = std::move(*v);
         return {};
       }},
      {"port", true, true,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_u16(n);
         if (!v) return std::unexpected(v.error());
         a.port = *v;
         return {};
       }},
      {"token", false, false,
       [&](const json::Node& n) -> common::Status {
         auto v = json::as_string(n);
         if (!v) return std::unexpected(v.error());
         a.token = std::move(*v);
         return {};
       }},
  };
  if (auto st = json::read_record(*node, "Announce", fields); !st) {
    return std::unexpected(st.error());
  }
  return a;
}

namespace {

// Code points shown escaped although they are not control characters: format characters and
// separators that print nothing.
bool nonPrinting(char32_t c) {
  return (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 ||
         (c & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string debug_line(std::string_view line) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > line.size()) len = line.size() - i;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || nonPrinting(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(line.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kessimbar::desktop::link
