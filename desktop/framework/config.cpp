#include "desktop/framework/config.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kessimbar::desktop::framework {

namespace {

bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool validIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

common::Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return common::failf("invalid version {}: {}", text, why);
  };
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!validIdentifiers(v.build)) return bad("bad build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!validIdentifiers(v.pre)) return bad("bad pre-release");
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if ((i < 2) != (dot != std::string_view::npos)) return bad("expected MAJOR.MINOR.PATCH");
    std::string_view n =
        core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    if (!parseNumber(n, *parts[i])) return bad("expected MAJOR.MINOR.PATCH");
    start = dot + 1;
  }
  return v;
}

std::string SemVer::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace kessimbar::desktop::framework
