/*
 * Folds the flat list from getifaddrs, where one interface can appear several times, into one
 * record per base name, then orders the records by index.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/netif.hpp"

namespace kessimbar::platform {

namespace {

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

common::Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return common::fail(common::Error::fromErrno("route ip+net", errno));
  std::vector<NetInterface> out;
  // Finds or creates the record for a name. The reference points into the vector and may dangle
  // after the next insertion, so each loop turn fetches its own.
  auto entryFor = [&out](std::string_view name) -> NetInterface& {
    for (auto& iface : out) {
      if (iface.name == name) return iface;
    }
    NetInterface iface;
    iface.name = name;
    iface.index = ::if_nametoindex(iface.name.c_str());
    out.push_back(std::move(iface));
    return out.back();
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string_view label = a->ifa_name;
    const bool alias = label.find(':') != std::string_view::npos;
    NetInterface& iface = entryFor(label.substr(0, label.find(':')));
    // An alias entry can create the base record but leaves its flags alone; "eth0:1" adds its
    // address to "eth0".
    if (!alias) {
      iface.up = (a->ifa_flags & IFF_UP) != 0;
      iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      iface.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    }
    // An entry without an address still counts: its interface is already recorded, with flags.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      iface.ipv4.push_back(dotted(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<unsigned char*>(&v4.s_addr));
        iface.ipv4.push_back(dotted(v4));
      }
    }
  }
  ::freeifaddrs(list);
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace kessimbar::platform
