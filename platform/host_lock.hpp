// A lock for a whole host, shared by every user: the abstract Unix socket address "\0<name>",
// which one socket at a time can hold.
//
// Its scope is the network namespace, the scope of the host's TCP ports, so it is the lock for
// work that decides from those ports (a daemon that takes one of a fixed set of ports after
// checking that no other daemon answers on them): processes of every user that see the same
// ports meet on it, and those of another namespace (a container, a test's private network) do
// not. It has no file: nothing to create, no permission that could shut another user out, no
// leftover. The kernel lets go of it when the descriptor is closed or the process ends, and it
// is close-on-exec, so no program this process starts holds it. Any local process may take the
// name, as any local process may take the ports themselves: holders wait for it only a bounded
// time.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kessimbar::platform {

// Takes the lock without waiting; held until the descriptor is dropped. Errors: "host lock
// <name>: ..." (errno EADDRINUSE when another process holds it).
common::Result<common::OwnedFd> tryHostLock(std::string_view name);

}  // namespace kessimbar::platform
