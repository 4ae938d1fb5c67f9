// Facts about this process and the machine it runs on, read afresh on every call.
#pragma once

#include <cstdint>
#include <string>

namespace kessimbar::platform {

// True when the service manager started this very process as a service, the one case in which
// something watches it and can start it again: systemd sets INVOCATION_ID for the processes of
// its units and SYSTEMD_EXEC_PID to the pid it started, so both must be set and the second must
// be our own pid. A daemon that was merely left to init (detached by the companion, run with
// nohup or setsid) has pid 1 as its parent too, but nothing supervises it; and a process that
// inherited the two variables from a service it was started by has another pid.
bool startedAsService();

// True when this process runs with the superuser's effective user id.
bool runningAsSuperuser();

// The space available to this user on the volume that holds `path`, in whole gibibytes
// (rounded down); 0 when the path holds a NUL byte or the volume cannot be queried.
std::int64_t diskFreeGB(const std::string& path);

}  // namespace kessimbar::platform
