#include "net/loopback.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(Loopback, OriginsOfThisMachineOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:5173", true},
      {"https://localhost", true},
      {"HTTP://LOCALHOST:80", true},
      {"http://127.8.9.10", true},
      {"http://[::1]:8080", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"https://evil.example", false},
      {"null", false},
      {"file://", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example:80", false},
      {"http://user@127.0.0.1", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:8x", false},
      {"http://[::1", false},
      {"http://[::2]", false},
      {"http://10.0.0.1", false},
      {"ws://127.0.0.1", false},
  };
  for (auto [origin, loopback] : cases) EXPECT_EQ(isLoopbackOrigin(origin), loopback) << origin;
}

TEST(Loopback, HostNames) {
  EXPECT_TRUE(isLoopbackHost("LocalHost"));
  EXPECT_TRUE(isLoopbackHost("127.255.0.1"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_TRUE(isLoopbackHost("[::1]"));
  EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(isLoopbackHost(""));
  EXPECT_FALSE(isLoopbackHost("localhost."));
  // An address literal only: no names, no brackets.
  EXPECT_TRUE(isLoopbackIP("::ffff:127.0.0.9"));
  EXPECT_FALSE(isLoopbackIP("localhost"));
  EXPECT_FALSE(isLoopbackIP("[::1]"));
}

}  // namespace
}  // namespace kessimbar::net
