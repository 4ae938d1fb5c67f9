// The machine's network interfaces as LAN discovery sees them.
//
// listInterfaces enumerates the interfaces in the system's order (ascending interface index)
// with their flags and their IPv4 addresses in the order the system lists them; addresses of an
// alias label ("eth0:1") belong to the base interface. getLocalIPv4Addresses is the list a
// manager reports about itself: every IPv4 address (dotted decimal) of every interface that is
// up and not loopback, whatever its multicast capability; a failed enumeration gives none.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::manager {

struct NetInterface {
  unsigned index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<std::string> ipv4;  // dotted decimal, IPv4-mapped IPv6 addresses included

  bool operator==(const NetInterface&) const = default;
};

common::Result<std::vector<NetInterface>> listInterfaces();

// Whether the interface has at least one IPv4 address.
bool hasIPv4(const NetInterface& iface);

// The IPv4 addresses of the up, non-loopback interfaces, in interface then address order.
std::vector<std::string> localIPv4Addresses(const std::vector<NetInterface>& ifaces);
std::vector<std::string> getLocalIPv4Addresses();

}  // namespace kessimbar::manager
