#include "platform/netif.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(NetInterfaceTest, ListsTheLoopbackInterfaceWithItsAddress) {
  auto ifaces = listInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  auto lo = std::find_if(ifaces->begin(), ifaces->end(),
                         [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(lo, ifaces->end());
  EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1"), lo->ipv4.end());
  // if_nametoindex returns 0 on failure, so a positive index shows the name was resolved.
  EXPECT_GT(lo->index, 0u);
  EXPECT_TRUE(std::is_sorted(
      ifaces->begin(), ifaces->end(),
      [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; }));
}

}  // namespace
}  // namespace kessimbar::platform
