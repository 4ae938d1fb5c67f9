// Starting the manager daemon from another role (the companion's Start button, its
// "with-manager" start-up and its mode route).
//
// startDaemonDetached: this executable (selfExe) with no arguments, detached — a session of its
// own, never our child or zombie — with our environment and working folder, standard input
// /dev/null, and standard output and error appended to the manager's log (managerLogPath: the
// per-user folder, opened without following a symbolic link, created 0644). It holds no other
// descriptor of ours: a companion's standard output pipe must end when the companion does.
// Returns the daemon process's pid. Errors: selfExe's, the log folder's, "open <log>: ...", or
// the start's.
#pragma once

#include "common/error.hpp"

namespace kessimbar::manager {

common::Result<int> startDaemonDetached();

}  // namespace kessimbar::manager
