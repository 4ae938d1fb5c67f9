// The manager API that the benchmark programs serve, set up as the daemon's start-up sets it:
// makeApiContext() loads (or, at the first run, makes) the manager identity of the instances root
// (KESSIMBAR_INSTANCES_ROOT) and gives a context holding it, its fingerprint and a server
// registry without the reservation sweep; a program adds the stores its measurement needs and
// then calls serveApi(), which installs this build's routes and serves them over HTTPS on an
// ephemeral port of 127.0.0.1. Failures are written to standard error as one line.
#pragma once

#include <cstddef>
#include <memory>

#include "manager/api/api.hpp"

namespace kessimbar::bench {

// nullptr when the identity can be neither loaded nor made ("identity: <reason>").
std::unique_ptr<manager::ApiContext> makeApiContext();

// The bound port, or 0 when no port could be bound; at most maxConnections at a time (by
// default the daemon's own limit).
int serveApi(manager::ApiContext& ctx,
             std::size_t maxConnections = manager::ApiListenOptions{}.maxConnections);

}  // namespace kessimbar::bench
