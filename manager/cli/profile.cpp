#include "manager/cli/profile.hpp"

#include "manager/cli/manager_config.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/tunnels/cf_token.hpp"
#include "platform/runtime.hpp"
#include "platform/system_info.hpp"

namespace kessimbar::manager {

common::json::Value toJSON(const NodeProfile& p) {
  common::json::Value v = common::json::Value::object();
  v["name"] = p.Name;
  v["os"] = p.OS;
  if (p.AlwaysOnDeclared) v["alwaysOnDeclared"] = *p.AlwaysOnDeclared;
  v["supervised"] = p.Supervised;
  v["runningAsSu"] = p.RunningAsSU;
  v["tunnelReady"] = p.TunnelReady;
  v["diskFreeGb"] = p.DiskFreeGB;
  v["hostname"] = p.Hostname;
  v["fitForServers"] = p.FitForServers;
  return v;
}

bool fitForServers(bool supervised, std::optional<bool> alwaysOnDeclared) {
  return supervised && alwaysOnDeclared.value_or(true);
}

NodeProfile BuildNodeProfile() {
  const ManagerConfig cfg = loadManagerConfig();
  NodeProfile p;
  p.Name = resolveManagerName();
  p.OS = "linux";
  p.AlwaysOnDeclared = cfg.AlwaysOn;
  p.Supervised = platform::startedAsService();
  p.RunningAsSU = platform::runningAsSuperuser();
  auto token = cfAPIToken();
  p.TunnelReady = token && !token->empty();
  if (auto root = resolveInstancesRoot()) p.DiskFreeGB = platform::diskFreeGB(*root);
  p.Hostname = platform::hostnameOrUnknown();
  p.FitForServers = fitForServers(p.Supervised, p.AlwaysOnDeclared);
  return p;
}

}  // namespace kessimbar::manager
