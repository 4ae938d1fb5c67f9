#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace kessimbar::common {
namespace {

bool inAlphabet(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

TEST(GenerateID, LengthAndCharacters) {
  for (std::size_t n : {0u, 1u, 16u, 1000u}) {
    const std::string id = generateID(n);
    ASSERT_EQ(id.size(), n);
    for (char c : id) {
      EXPECT_TRUE(inAlphabet(c)) << "unexpected character " << int(c) << " in " << id;
    }
  }
}

TEST(GenerateID, IdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(generateID(16));
  EXPECT_EQ(seen.size(), 200u);
}

// Every character of the alphabet turns up, and none is far from its fair share. With 360,000
// draws each character is expected 10,000 times (standard deviation about 99); a generator that
// took byte % 36 without rejection would give each of the first 4 characters about 11,250. The
// bounds sit six deviations out, so a fair generator does not fail them by chance.
TEST(GenerateID, Uniform) {
  const std::string id = generateID(360000);
  std::array<int, 36> counts{};
  for (char c : id) {
    const auto pos = kIDAlphabet.find(c);
    ASSERT_NE(pos, std::string_view::npos);
    ++counts[pos];
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], 9400) << kIDAlphabet[i];
    EXPECT_LT(counts[i], 10600) << kIDAlphabet[i];
  }
}

}  // namespace
}  // namespace kessimbar::common
