/*
 * Answers by trying: it binds and listens on a throwaway socket, which closes on return. The
 * result describes that moment only and reserves nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/ports.hpp"
#include "platform/process.hpp"

namespace kessimbar::platform {

bool portInUse(int port) {
  if (port <= 0 || port > 65535) return true;
  const OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Failing to get a socket counts as taken, like other probe failures.
  if (!fd) return true;
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
         ::listen(fd.get(), 1) != 0;
}

}  // namespace kessimbar::platform
