/*
 * Converts between "NAME=value" strings and a map sorted by name, and builds a child's environment
 * by editing a copy of such a map. Both readers feed addEntry, so they split and skip entries
 * alike, while buildChildEnv checks names only as it writes the strings out.
 */
#include "platform/child_env.hpp"

#include <unistd.h>

namespace kessimbar::platform {

namespace {

bool validEnvName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void addEntry(EnvMap& env, std::string_view entry) {
  // The first "=" ends the name, so "B=x=y" gives name "B" and value "x=y".
  const auto eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
}

}  // namespace

EnvMap parseEnvEntries(const std::vector<std::string>& entries) {
  EnvMap env;
  for (const auto& entry : entries) addEntry(env, entry);
  return env;
}

EnvMap currentEnvironment() {
  EnvMap env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) addEntry(env, *p);
  return env;
}

std::vector<std::string> buildChildEnv(const EnvMap& base, const std::string& pathValue,
                                       const EnvMap& extra) {
  EnvMap env = base;
  for (std::string_view name : kChildEnvDroppedNames) env.erase(std::string(name));
  env.insert_or_assign("PATH", pathValue);
  for (const auto& [name, value] : extra) env.insert_or_assign(name, value);

  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) {
    // Callers can put any name in either map. Name "A=B" with value "c" would come out as "A=B=c"
    // and be read back as name "A".
    if (!validEnvName(name)) continue;
    out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace kessimbar::platform
