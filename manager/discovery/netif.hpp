// The machine's network interfaces as LAN discovery sees them.
//
// The interfaces come from platform::listInterfaces. getLocalIPv4Addresses is the list a
// manager reports about itself: every IPv4 address (dotted decimal) of every interface that is
// up and not loopback, whatever its multicast capability; a failed enumeration gives none.
#pragma once

#include <string>
#include <vector>

#include "platform/netif.hpp"

namespace kessimbar::manager {

using platform::listInterfaces;
using platform::NetInterface;

// Whether the interface has at least one IPv4 address.
bool hasIPv4(const NetInterface& iface);

// The IPv4 addresses of the up, non-loopback interfaces, in interface then address order.
std::vector<std::string> localIPv4Addresses(const std::vector<NetInterface>& ifaces);
std::vector<std::string> getLocalIPv4Addresses();

}  // namespace kessimbar::manager
