#include "manager/archives/archive_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(ValidArchiveIDTest, FollowsTheRule) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "0", "tb1", "my-toolbox", "a-", std::string(64, 'z')}) {
    EXPECT_TRUE(validArchiveID(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "-a", "A", "aB", "a b", "a.b", "a_b", "..", "a/b", "a\\b",
                                std::string(65, 'z'), std::string("a\0b", 3), "é"}) {
    EXPECT_FALSE(validArchiveID(bad)) << bad;
  }
}

}  // namespace
}  // namespace kessimbar::manager
