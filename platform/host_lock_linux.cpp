/*
 * Binds a new stream socket to the abstract address and returns its descriptor; owning that
 * descriptor is holding the lock, so neither listen nor accept is needed.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/host_lock.hpp"

namespace kessimbar::platform {

common::Result<common::OwnedFd> tryHostLock(std::string_view name) {
  const std::string what = "host lock " + std::string(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The abstract namespace: a leading NUL, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) {
    return common::fail(common::Error::fromErrno(what, EINVAL));
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length ends with the name's last byte. Passing sizeof addr would make the zero padding
  // part of the abstract name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  common::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::fail(common::Error::fromErrno(what, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return common::fail(common::Error::fromErrno(what, errno));
  }
  return fd;
}

}  // namespace kessimbar::platform
