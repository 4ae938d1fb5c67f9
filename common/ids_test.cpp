#include "common/ids.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "tests/support/failing_random.hpp"

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

bool inAlphabet(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

TEST(GenerateID, LengthAndCharacters) {
  for (std::size_t n : {0u, 1u, 16u, 1000u}) {
    const std::string id = generateID(n).value();
    ASSERT_EQ(id.size(), n);
    for (char c : id) {
      EXPECT_TRUE(inAlphabet(c)) << "unexpected character " << int(c) << " in " << id;
    }
  }
}

TEST(GenerateID, IdsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(generateID(16).value());
  EXPECT_EQ(seen.size(), 200u);
}

// Every character of the alphabet turns up, and none is far from its fair share. With 360,000
// draws each character is expected 10,000 times (standard deviation about 99); a generator that
// took byte % 36 without rejection would give each of the first 4 characters about 11,250. The
// bounds sit six deviations out, so a fair generator does not fail them by chance.
TEST(GenerateID, Uniform) {
  const std::string id = generateID(360000).value();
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

// A broken random source is an error for the caller to report, not the end of the process.
TEST(GenerateID, RandomSourceFailureIsAnError) {
  testing::FailingRandomSource broken;
  auto bytes = randomBytes(16);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().message().starts_with("rand: ")) << bytes.error().message();
  auto id = generateID(16);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), bytes.error().message());
}

TEST(PathID, RefusesUnsafeIDs) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"a", true},     {"server-1.x_y", true}, {"..a", true},    {".a", true},     {"a..", true},
      {"a b", true},   {"caf\xc3\xa9", true},  {"", false},      {".", false},     {"..", false},
      {"a/b", false},  {"/a", false},          {"a\\b", false},  {"a\0b"s, false}, {"a\nb", false},
      {"a\tb", false}, {"\x1f", false},        {"a\x7f", false},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(validPathID(id), ok) << ::testing::PrintToString(id);
    auto st = checkPathID(id, "server");
    EXPECT_EQ(st.has_value(), ok) << ::testing::PrintToString(id);
    if (!ok) {
      EXPECT_EQ(st.error().message(), "invalid server id");
    }
  }
  EXPECT_EQ(checkPathID("a/b", "toolbox").error().message(), "invalid toolbox id");
}

}  // namespace
}  // namespace kessimbar::common
