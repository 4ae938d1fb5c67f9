// A network namespace of the test's own.
//
// enterNetworkNamespace(ipSteps, why) moves the calling process into a fresh network namespace,
// moves the namespace's ephemeral port range to 49152-65535 and runs each `ip` step (e.g.
// {"link", "set", "lo", "up"}). Anything but `entered` comes with the reason in `why`:
// `unavailable` when no namespace can be made here (callers skip), `setupFailed` when the
// namespace was made but setting it up failed.
//
// The port range matters because the daemons listen on fixed ports (41250, 43800, 46900; the
// companion on 47000) inside the default ephemeral range 32768-60999. A test that polls such a
// port before anything listens there (or the daemon's own probe for a running manager) can be
// given that very port as its source port: the connection then meets itself (TCP simultaneous
// open), holds the port, and the daemon's bind fails with "address already in use".
#pragma once

#include <sched.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kessimbar::testing {

enum class NetworkNamespace { entered, unavailable, setupFailed };

inline NetworkNamespace enterNetworkNamespace(const std::vector<std::vector<std::string>>& ipSteps,
                                  std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = "cannot create a network namespace";
    return NetworkNamespace::unavailable;
  }
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "49152 65535\n";
    range.close();
    if (!range) {
      why = "cannot set the namespace's ephemeral port range";
      return NetworkNamespace::setupFailed;
    }
  }
  for (const auto& step : ipSteps) {
    platform::SpawnOptions o;
    o.program = "ip";
    o.args = step;
    auto run = platform::runCombined(o);
    if (!run || !run->status.success()) {
      why = "ip";
      for (const auto& arg : step) why += " " + arg;
      why += ": " + (run ? run->out : run.error().message());
      return NetworkNamespace::setupFailed;
    }
  }
  return NetworkNamespace::entered;
}

}  // namespace kessimbar::testing
