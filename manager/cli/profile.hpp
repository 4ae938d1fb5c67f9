// The node profile: what this machine offers for running servers, as GET /api/profile answers
// it.
//
// BuildNodeProfile loads manager-config.json once and reads every other fact anew on each call
// (nothing is cached); it never fails:
//   name              resolveManagerName
//   os                "linux"
//   alwaysOnDeclared  the configuration's alwaysOn, omitted when absent
//   supervised        the service manager started this process as a service
//                     (platform::startedAsService); a daemon merely left to init is not
//   runningAsSu       the effective user is root
//   tunnelReady       cfAPIToken yields a non-empty token
//   diskFreeGb        platform::diskFreeGB of the instances root; 0 when the root cannot be
//                     resolved
//   hostname          hostnameOrUnknown
//   fitForServers     supervised, and the always-on flag when one is declared
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace kessimbar::manager {

struct NodeProfile {
  std::string Name;
  std::string OS;
  std::optional<bool> AlwaysOnDeclared;
  bool Supervised = false;
  bool RunningAsSU = false;
  bool TunnelReady = false;
  std::int64_t DiskFreeGB = 0;
  std::string Hostname;
  bool FitForServers = false;
};

// The record in field order: "name", "os", ["alwaysOnDeclared"], "supervised", "runningAsSu",
// "tunnelReady", "diskFreeGb", "hostname", "fitForServers".
common::json::Value toJSON(const NodeProfile& p);

// supervised, and when an always-on flag is declared, that flag too.
bool fitForServers(bool supervised, std::optional<bool> alwaysOnDeclared);

NodeProfile BuildNodeProfile();

}  // namespace kessimbar::manager
