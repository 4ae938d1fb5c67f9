#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

#include "common/gotext.hpp"
#include "platform/system_info.hpp"

namespace kessimbar::platform {

bool startedAsService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  const char* execPid = std::getenv("SYSTEMD_EXEC_PID");
  if (invocation == nullptr || *invocation == '\0' || execPid == nullptr) return false;
  auto pid = common::atoi(execPid);
  return pid && *pid == ::getpid();
}

bool runningAsSuperuser() { return ::geteuid() == 0; }

std::int64_t diskFreeGB(const std::string& path) {
  struct statvfs st {};
  if (path.empty() || path.find('\0') != std::string::npos) return 0;
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // blocks * block size / 2^30, split so the product cannot overflow on any real volume.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  const std::uint64_t gib = (blocks >> 30) * size + (((blocks & ((1u << 30) - 1)) * size) >> 30);
  return static_cast<std::int64_t>(gib);
}

}  // namespace kessimbar::platform
