// LAN discovery: how managers on one local network find each other.
//
// Every daemon runs a responder: a UDP socket bound to 0.0.0.0 on the first free discovery port
// (41234, 43782, 46891), a member of the multicast group 239.255.0.42 on every interface that is
// up, not loopback, multicast-capable and has an IPv4 address. It answers the datagram
// "KESSIMBAR_DISCOVER" (surrounding white space ignored, case-sensitive) with its DiscoveryInfo
// as compact JSON, sent back to the requester alone; anything else is ignored silently. The
// name and the addresses in the reply are read afresh for every request. Replies and log lines
// are rate-limited per source address (DiscoveryRateLimiter).
//
// The probe side multicasts the request to the group on each discovery port and collects the
// replies until a time-out: records that do not parse, are not of type "manager", carry no or
// this manager's own fingerprint, or repeat a fingerprint already heard are dropped; the
// sender's address is put first in each record's addresses.
//
// Discovery says only where other managers are; trust comes from TLS pinning and pairing.
// Ports, group and interface enumeration are options so tests run on ephemeral ports and in
// their own network namespaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/discovery/netif.hpp"
#include "manager/discovery/rate_limit.hpp"

namespace kessimbar::manager {

inline const std::vector<std::uint16_t> kDiscoveryPorts = {41234, 43782, 46891};
inline constexpr std::string_view kDiscoveryGroup = "239.255.0.42";
inline constexpr std::string_view kDiscoveryRequest = "KESSIMBAR_DISCOVER";
inline constexpr std::size_t kDiscoveryBufferSize = 8192;

struct DiscoveryInfo {
  std::string type = "manager";
  std::string name = "Kessimbar Manager";
  std::string version;
  std::string scheme = "https";
  int httpPort = 0;
  std::string fingerprint;
  std::string nickname;
  std::string os = "linux";
  std::string hostname;                               // the display name
  std::optional<std::vector<std::string>> addresses;  // null when there is none
  int discoveryPort = 0;
  std::string machineHost;

  bool operator==(const DiscoveryInfo&) const = default;
};

// The JSON record, keys in field order.
common::json::Value toJSON(const DiscoveryInfo& info);
// Decodes a reply (a whole JSON document; keys matched without regard to case).
common::Result<DiscoveryInfo> parseDiscoveryInfo(std::string_view text);

// Where the fields that follow the machine come from; defaults: resolveManagerName and
// getLocalIPv4Addresses.
struct DiscoverySources {
  std::function<std::string()> managerName;
  std::function<std::vector<std::string>()> localAddresses;
};

// The record for this manager: constants, version, ports, fingerprint and its nickname, the
// display name, the current IPv4 addresses (null when none) and the host name.
DiscoveryInfo BuildDiscoveryInfo(int apiPort, int discoveryPort, std::string_view fingerprint,
                                 const DiscoverySources& sources = {});

struct DiscoveryOptions {
  std::vector<std::uint16_t> ports = kDiscoveryPorts;  // tried in order; 0 = any free port
  std::string group{kDiscoveryGroup};
  // The interfaces to join the group on; default listInterfaces().
  std::function<common::Result<std::vector<NetInterface>>()> interfaces;
  DiscoverySources sources;
  DiscoveryLimits limits;
  DiscoveryRateLimiter::Clock limiterClock;  // default steady_clock
};

// The running responder. Destroying it stops its task and closes its socket.
class DiscoveryResponder {
 public:
  // Binds, joins and starts answering. Errors: "could not bind any discovery port: [p1 p2 p3]"
  // or the interface enumeration's error.
  static common::Result<std::unique_ptr<DiscoveryResponder>> start(int apiPort,
                                                                   std::string fingerprint,
                                                                   DiscoveryOptions options = {});
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  int port() const;
  int joinedInterfaces() const;

  struct Impl;

 private:
  explicit DiscoveryResponder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The daemon's responder, kept for the life of the process; returns the bound port.
common::Result<int> startDiscoveryListener(int apiPort, std::string_view fingerprint,
                                           DiscoveryOptions options = {});

struct ProbeOptions {
  std::vector<std::uint16_t> ports = kDiscoveryPorts;
  std::string destination{kDiscoveryGroup};  // the group, or a unicast address in tests
};

// Asks the network for managers and collects the replies that arrive within `timeout`, in
// arrival order. Only a failure to open the socket is an error.
common::Result<std::vector<DiscoveryInfo>> probeLANManagers(std::chrono::milliseconds timeout,
                                                            std::string_view ownFingerprint,
                                                            const ProbeOptions& options = {});

}  // namespace kessimbar::manager
