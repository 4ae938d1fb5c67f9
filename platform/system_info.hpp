// Facts about this process and the machine it runs on, read afresh on every call.
#pragma once

#include <cstdint>
#include <string>

namespace kessimbar::platform {

// True when this process's parent is init (pid 1): a service manager started it, or it was
// left to init when its parent ended.
bool parentIsInit();

// True when this process runs with the superuser's effective user id.
bool runningAsSuperuser();

// The space available to this user on the volume that holds `path`, in whole gibibytes
// (rounded down); 0 when the path holds a NUL byte or the volume cannot be queried.
std::int64_t diskFreeGB(const std::string& path);

}  // namespace kessimbar::platform
