// The machine's network interfaces.
//
// listInterfaces enumerates the interfaces in the system's order (ascending interface index)
// with their flags and their IPv4 addresses in the order the system lists them (IPv4-mapped
// IPv6 addresses included, written as dotted decimal); addresses of an alias label ("eth0:1")
// belong to the base interface. A failed enumeration is "route ip+net: <errno text>".
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::platform {

struct NetInterface {
  unsigned index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<std::string> ipv4;  // dotted decimal

  bool operator==(const NetInterface&) const = default;
};

common::Result<std::vector<NetInterface>> listInterfaces();

}  // namespace kessimbar::platform
