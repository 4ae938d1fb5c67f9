// A UDP IPv4 socket for exchanging datagrams on the local network.
//
// The socket is bound to 0.0.0.0 on a given port (0: one the kernel picks), can join multicast
// groups on chosen interfaces, sends datagrams to any IPv4 address and waits for incoming ones
// with or without a time-out. A waiting receive can be interrupted from another thread: that
// is how the owner of a task serving the socket stops it. The descriptors are close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace kessimbar::net {

// True when `text` is an IPv4 address in dotted decimal.
bool isIPv4Address(std::string_view text);

// An IPv4 address (dotted decimal) and a port.
struct UdpPeer {
  std::string address;
  std::uint16_t port = 0;

  // "<address>:<port>"
  std::string text() const;
};

struct Datagram {
  std::string payload;
  UdpPeer from;
};

class UdpSocket {
 public:
  // A socket bound to 0.0.0.0:<port>. Errors: "listen udp4 0.0.0.0:<port>: bind: <errno text>"
  // (or "...: socket: ..."), "eventfd: <errno text>".
  static common::Result<UdpSocket> bindIPv4(std::uint16_t port);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // The bound port; 0 when the system cannot tell it.
  std::uint16_t localPort() const;

  // Joins the multicast group on the interface with that index. Errors: "invalid multicast
  // group %q", "setsockopt: <errno text>".
  common::Status joinGroup(const std::string& group, unsigned interfaceIndex);

  // Sends one datagram. Errors: "invalid address %q"; a failed send carries the errno text alone.
  common::Status sendTo(const UdpPeer& to, std::string_view payload);

  // Waits for the next datagram, for at most `timeout` (nullopt: no limit), and returns it with
  // at most `maxSize` bytes (a longer one is cut). nullopt when the time-out passed or the
  // socket was interrupted. A failed receive carries the errno text alone.
  common::Result<std::optional<Datagram>> receive(
      std::size_t maxSize, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Waits `duration` unless the socket is interrupted first; true when it was interrupted.
  bool pause(std::chrono::milliseconds duration);

  // Wakes every current and later receive() and pause() at once. Safe from any thread while
  // the socket exists.
  void interrupt();

 private:
  UdpSocket(platform::OwnedFd sock, platform::OwnedFd wake);

  // Waits until the socket is readable, the socket is interrupted or the time-out passes; with
  // `watchSocket` false only an interruption or the time-out ends the wait. Failed: poll failed
  // (its errno is left in errno).
  enum class Wake { Readable, Interrupted, TimedOut, Failed };
  Wake wait(std::optional<std::chrono::milliseconds> timeout, bool watchSocket);

  platform::OwnedFd sock_;
  platform::OwnedFd wake_;  // eventfd: readable once interrupt() was called
};

}  // namespace kessimbar::net
