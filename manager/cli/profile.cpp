#include "manager/cli/profile.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include "manager/cli/manager_config.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/tunnels/cf_token.hpp"
#include "platform/runtime.hpp"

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

std::int64_t diskFreeGB(const std::string& path) {
  struct statvfs st {};
  if (path.empty() || path.find('\0') != std::string::npos) return 0;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // blocks * block size / 2^30, split so the product cannot overflow on any real volume.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  const std::uint64_t gib = (blocks >> 30) * size + (((blocks & ((1u << 30) - 1)) * size) >> 30);
  return static_cast<std::int64_t>(gib);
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
  p.Supervised = ::getppid() == 1;
  p.RunningAsSU = ::geteuid() == 0;
  auto token = cfAPIToken();
  p.TunnelReady = token && !token->empty();
  if (auto root = resolveInstancesRoot()) p.DiskFreeGB = diskFreeGB(*root);
  p.Hostname = platform::hostnameOrUnknown();
  p.FitForServers = fitForServers(p.Supervised, p.AlwaysOnDeclared);
  return p;
}

}  // namespace kessimbar::manager
