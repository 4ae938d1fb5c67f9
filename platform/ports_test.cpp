#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/process.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

sockaddr_in ipv4(in_addr_t host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

TEST(PortInUseTest, ListenersAreTakenLingeringConnectionsAreNot) {
  // A server that listened with SO_REUSEADDR, as node and Go servers do.
  OwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4(INADDR_LOOPBACK, 0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(portInUse(port));

  // Leave the port's accepted connection in TIME_WAIT by closing the server side first.
  OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  OwnedFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  listener.reset();
  accepted.reset();
  char buf[1];
  (void)::read(client.get(), buf, 1);  // see the FIN
  client.reset();
  // The old connection lingers: a bind without SO_REUSEADDR is still refused ...
  OwnedFd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = ipv4(INADDR_ANY, port);
  EXPECT_NE(::bind(plain.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  plain.reset();
  // ... but a new server could listen, so the port counts as free.
  EXPECT_FALSE(portInUse(port));

  EXPECT_TRUE(portInUse(0));
  EXPECT_TRUE(portInUse(70000));
}

}  // namespace
}  // namespace kessimbar::platform
