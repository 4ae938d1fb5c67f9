// Small readers and the one writer of an instance's own files, shared by the API's server
// routes, the listings, the points listing and export.
//
//   readInstanceToolboxIdentity  "id" and "name" of <root>/<serverId>/toolbox/toolbox.json
//   readInstanceRole             "role" of <root>/<serverId>/server/config.json ("" when absent)
//   writeInstanceRole            sets "role" in that config.json, keeping every other key
//   instanceSeededFrom           the "id" inside "seededFrom" of the toolbox.json ("" when absent)
//
// <root> is the instances root (resolveInstancesRoot); its error comes back unchanged. Every
// function refuses a server id that could not name one folder directly under the root
// ("invalid server id") before any file is touched. Files are decoded the way a typed reader
// would: keys matched without regard to case, keys of no interest ignored, a member of the
// wrong type or text that is not one JSON value is an error.
//
// writeInstanceRole takes instanceConfigLock (lifecycle.hpp) of the instance for its whole
// read-modify-write, like every other writer of config.json, and replaces the file atomically
// (sorted keys, two-space indentation, final line feed, mode 0644).
//
// The role is one of kServerRoles or none; roleProtection ranks how strongly a role protects a
// server against remote callers (an unlabelled server counts like "staging": only "test" may be
// replaced or destroyed by a remote caller, and "live" ranks above both).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

inline constexpr std::array<std::string_view, 3> kServerRoles = {"test", "staging", "live"};

// Whether role is exactly one of kServerRoles.
bool validServerRole(std::string_view role);

// 0 for "test", 1 for "staging" and for any other text (no role), 2 for "live".
int roleProtection(std::string_view role);

struct InstanceToolboxIdentity {
  std::string id;
  std::string name;
};

common::Result<InstanceToolboxIdentity> readInstanceToolboxIdentity(const std::string& serverId);

common::Result<std::string> readInstanceRole(const std::string& serverId);

// Errors: "invalid server id"; the root's error; "read instance config: %w";
// "parse instance config: %w" (also for JSON that is not an object); the write error.
common::Status writeInstanceRole(const std::string& serverId, const std::string& role);

common::Result<std::string> instanceSeededFrom(const std::string& serverId);

}  // namespace kessimbar::manager
