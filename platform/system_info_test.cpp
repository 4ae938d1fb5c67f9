#include "platform/system_info.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(SystemInfoTest, DiskFreeIsWholeGibibytesAndZeroForUnreadablePaths) {
  EXPECT_EQ(diskFreeGB(""), 0);
  EXPECT_EQ(diskFreeGB(std::string("/\0tmp", 5)), 0);
  EXPECT_EQ(diskFreeGB("/no/such/folder/anywhere"), 0);

  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  const auto expected = static_cast<std::int64_t>(static_cast<long double>(st.f_bavail) *
                                                  st.f_frsize / (1024.0L * 1024 * 1024));
  EXPECT_NEAR(static_cast<double>(diskFreeGB("/")), static_cast<double>(expected), 1.0);
}

}  // namespace
}  // namespace kessimbar::platform
