// The environment given to child processes.
//
// Every child the programs start gets its environment from buildChildEnv: the base environment
// (normally ours), minus the secret-bearing variables KESSIMBAR_MASTER_KEY,
// KESSIMBAR_SECRET_VALUE and CLOUDFLARE_API_TOKEN, with PATH replaced by the child search path,
// then with the caller's extra variables applied. The order is fixed: the secrets are dropped
// first and the extras applied last, so a caller that must hand one of those variables to a
// particular child (say, a vault key) does so deliberately through `extra`. Each name appears
// once in the result (the last value wins), so no child sees two values for one name.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kessimbar::platform {

// Environment variables by name.
using EnvMap = std::map<std::string, std::string>;

// The variables buildChildEnv never passes on from the base environment.
inline constexpr std::array<std::string_view, 3> kChildEnvDroppedNames = {
    "KESSIMBAR_MASTER_KEY", "KESSIMBAR_SECRET_VALUE", "CLOUDFLARE_API_TOKEN"};

// Reads "NAME=value" entries into a map. An entry without "=" or with an empty name is skipped;
// for a name given more than once the last entry wins.
EnvMap parseEnvEntries(const std::vector<std::string>& entries);

// This process's environment (`environ`), read as parseEnvEntries does.
EnvMap currentEnvironment();

// The child environment as "NAME=value" strings, ready for execve, in ascending name order:
//   1. start from `base`;
//   2. drop kChildEnvDroppedNames;
//   3. set PATH to `pathValue`;
//   4. apply `extra` (each entry replaces or adds; it may re-add a dropped name or replace PATH).
// Names that are empty or hold "=" or a NUL byte cannot be expressed in an environment and are
// left out, from `base` and `extra` alike.
std::vector<std::string> buildChildEnv(const EnvMap& base, const std::string& pathValue,
                                       const EnvMap& extra = {});

}  // namespace kessimbar::platform
