#include "net/udp_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

using std::chrono::milliseconds;

TEST(UdpSocketTest, ExchangesDatagramsAndNamesTheSender) {
  auto a = UdpSocket::bindIPv4(0);
  auto b = UdpSocket::bindIPv4(0);
  ASSERT_TRUE(a && b);
  ASSERT_GT(a->localPort(), 0);

  ASSERT_TRUE(b->sendTo({"127.0.0.1", a->localPort()}, "hello there"));
  auto got = a->receive(5, milliseconds(5000));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->payload, "hello");  // cut at the buffer size
  EXPECT_EQ((*got)->from.address, "127.0.0.1");
  EXPECT_EQ((*got)->from.port, b->localPort());
  EXPECT_EQ((*got)->from.text(), "127.0.0.1:" + std::to_string(b->localPort()));

  // Nothing more arrives: the time-out ends the wait without an error.
  got = a->receive(64, milliseconds(20));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(UdpSocketTest, InterruptWakesWaitsNowAndLater) {
  auto s = UdpSocket::bindIPv4(0);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->pause(milliseconds(1)));
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    s->interrupt();
  });
  auto got = s->receive(64);  // no time-out: only the interruption ends it
  stopper.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(s->pause(milliseconds(60'000)));
}

TEST(UdpSocketTest, Errors) {
  auto first = UdpSocket::bindIPv4(0);
  ASSERT_TRUE(first);
  const auto port = first->localPort();
  auto second = UdpSocket::bindIPv4(port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen udp4 0.0.0.0:" + std::to_string(port) + ": bind: address already in use");

  EXPECT_EQ(first->sendTo({"host.example", 1}, "x").error().message(),
            "invalid address \"host.example\"");
  EXPECT_EQ(first->joinGroup("239.255.0", 1).error().message(),
            "invalid multicast group \"239.255.0\"");
  EXPECT_TRUE(isIPv4Address("239.255.0.42"));
  EXPECT_FALSE(isIPv4Address("::1"));
}

}  // namespace
}  // namespace kessimbar::net
