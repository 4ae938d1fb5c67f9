#include "manager/discovery/netif.hpp"

namespace kessimbar::manager {

bool hasIPv4(const NetInterface& iface) { return !iface.ipv4.empty(); }

std::vector<std::string> localIPv4Addresses(const std::vector<NetInterface>& ifaces) {
  std::vector<std::string> out;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    out.insert(out.end(), iface.ipv4.begin(), iface.ipv4.end());
  }
  return out;
}

std::vector<std::string> getLocalIPv4Addresses() {
  auto ifaces = listInterfaces();
  if (!ifaces) return {};
  return localIPv4Addresses(*ifaces);
}

}  // namespace kessimbar::manager
