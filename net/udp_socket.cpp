/*
 * Wraps an IPv4 datagram socket whose waits can be cut short from elsewhere. Next to the socket it
 * holds an eventfd; wait polls both, and interrupt makes the eventfd readable. receive loops over
 * wait and a non-blocking read until a datagram, the deadline, an interrupt or an error ends it,
 * while pause waits on the eventfd alone.
 */
#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/gotext.hpp"

namespace kessimbar::net {

using common::Error;
using common::Result;

namespace {

std::optional<in_addr> parseIPv4(std::string_view text) {
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // takes dotted IPv4 addresses only, no host names.
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a;
}

UdpPeer peerOf(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return {buf, ntohs(sa.sin_port)};
}

sockaddr_in endpoint(in_addr addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

bool isIPv4Address(std::string_view text) { return parseIPv4(text).has_value(); }

std::string UdpPeer::text() const { return fmt::format("{}:{}", address, port); }

UdpSocket::UdpSocket(platform::OwnedFd sock, platform::OwnedFd wake)
    : sock_(std::move(sock)), wake_(std::move(wake)) {}

Result<UdpSocket> UdpSocket::bindIPv4(std::uint16_t port) {
  const std::string where = fmt::format("listen udp4 0.0.0.0:{}", port);
  platform::OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return common::failWrap(where, Error::fromErrno("socket", errno));
  const sockaddr_in sa = endpoint(in_addr{htonl(INADDR_ANY)}, port);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return common::failWrap(where, Error::fromErrno("bind", errno));
  }
  // The counter starts at 0, so nothing is readable until interrupt adds to it. No code here reads
  // it back, so after one interrupt later polls also find it readable.
  platform::OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return common::fail(Error::fromErrno("eventfd", errno));
  return UdpSocket(std::move(sock), std::move(wake));
}

// Gives the port the kernel chose after a bind to port 0, or 0 when the lookup fails.
std::uint16_t UdpSocket::localPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

common::Status UdpSocket::joinGroup(const std::string& group, unsigned interfaceIndex) {
  auto addr = parseIPv4(group);
  if (!addr) return common::failf("invalid multicast group {}", common::goQuote(group));
  ip_mreqn req{};
  req.imr_multiaddr = *addr;
  req.imr_address.s_addr = htonl(INADDR_ANY);
  // Index 0 leaves the choice of interface to the kernel.
  req.imr_ifindex = static_cast<int>(interfaceIndex);
  if (::setsockopt(sock_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
    return common::fail(Error::fromErrno("setsockopt", errno));
  }
  return {};
}

common::Status UdpSocket::sendTo(const UdpPeer& to, std::string_view payload) {
  auto addr = parseIPv4(to.address);
  if (!addr) return common::failf("invalid address {}", common::goQuote(to.address));
  const sockaddr_in sa = endpoint(*addr, to.port);
  if (::sendto(sock_.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    const int err = errno;
    return common::fail(Error(Error::errnoText(err), err));
  }
  return {};
}

UdpSocket::Wake UdpSocket::wait(std::optional<std::chrono::milliseconds> timeout,
                                bool watchSocket) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  // The eventfd comes first, so that a count of 1 leaves the socket out of the poll.
  pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {sock_.get(), POLLIN, 0}};
  for (;;) {
    int ms = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, cutting down would poll for 0 ms and time out early. A
      // timeout of zero or less returns TimedOut without polling.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Wake::TimedOut;
      ms = static_cast<int>(left.count());
    }
    const int rc = ::poll(fds, watchSocket ? 2 : 1, ms);
    // A signal restarts the poll with only the time that is left.
    if (rc < 0 && errno == EINTR) continue;
    // Tested before the socket, so an interrupt wins over a datagram that is already waiting.
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) return Wake::Interrupted;
    // Error events on the socket also land here; the read that follows in receive then reports the
    // error.
    if (rc > 0) return Wake::Readable;
    if (rc == 0) return Wake::TimedOut;
    return Wake::Failed;
  }
}

Result<std::optional<Datagram>> UdpSocket::receive(
    std::size_t maxSize, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  // A datagram longer than maxSize is cut to that size, and the kernel drops the rest.
  std::string buf(maxSize, '\0');
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left->count() <= 0) return std::nullopt;
    }
    switch (wait(left, true)) {
      case Wake::Readable:
        break;
      case Wake::Failed: {
        const int err = errno;
        return common::fail(Error(Error::errnoText(err), err));
      }
      case Wake::Interrupted:
      case Wake::TimedOut:
        return std::nullopt;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Readiness may be gone by the time of the read, for instance after a bad checksum. A blocking
    // call would then ignore both the deadline and interrupts, so this one returns and the loop
    // waits again.
    const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      return common::fail(Error(Error::errnoText(err), err));
    }
    // Zero bytes is a valid empty datagram, not an end of stream.
    buf.resize(static_cast<std::size_t>(n));
    return Datagram{std::move(buf), peerOf(from)};
  }
}

// True means the pause was cut short, false that it ran out or polling failed.
bool UdpSocket::pause(std::chrono::milliseconds duration) {
  return wait(duration, false) == Wake::Interrupted;
}

void UdpSocket::interrupt() {
  const std::uint64_t one = 1;
  // The write can be refused when the counter is full, but the eventfd is readable then anyway, so
  // the result is not needed.
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace kessimbar::net
