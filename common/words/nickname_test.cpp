#include "common/words/nickname.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"

namespace kessimbar::common::words {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(NicknameWordList, IsTheStandardEnglishList) {
  EXPECT_EQ(bip39Raw.size(), 13116u);
  EXPECT_EQ(sha256Hex(bip39Raw),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");

  // Every word is followed by exactly one line feed.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bip39Raw.size(); ++i) {
    if (bip39Raw[i] == '\n') {
      ASSERT_GT(i, start) << "empty line at byte " << i;
      words.push_back(bip39Raw.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, bip39Raw.size()) << "text after the last line feed";
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1024], "length");
  EXPECT_EQ(words.back(), "zoo");
}

struct Vector {
  const char* fingerprint;
  const char* nickname;
};

TEST(Nickname, KnownFingerprints) {
  const Vector cases[] = {
      {"0000000000", "abandon-abandon-abandon"},
      {"ffffffffff", "zoo-zoo-zoo"},
      {"FFFFFFFFFF", "zoo-zoo-zoo"},
      {"0123456789abcdef", "abuse-boss-fly"},
      {"0123456789ABCDEF", "abuse-boss-fly"},
      {"fedcba9876", "yard-total-plastic"},
      {"FeDcBa9876", "yard-total-plastic"},
      // One bit on each side of every word boundary (bits 39, 29 | 28, 18 | 17, 7).
      {"8000000000", "length-abandon-abandon"},
      {"0020000000", "ability-abandon-abandon"},
      {"0010000000", "abandon-length-abandon"},
      {"0000040000", "abandon-ability-abandon"},
      {"0000020000", "abandon-abandon-length"},
      {"0000000080", "abandon-abandon-ability"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Nickname(c.fingerprint), c.nickname) << c.fingerprint;
  }
}

TEST(Nickname, IgnoresLowBitsAndLaterDigits) {
  // Bits 6..0 of the 40-bit value: the last digit and the low three bits of the ninth.
  EXPECT_EQ(Nickname("000000007f"), "abandon-abandon-abandon");
  EXPECT_EQ(Nickname("012345678f"), "abuse-boss-fly");
  EXPECT_EQ(Nickname("0123456780"), "abuse-boss-fly");
  // Anything after the tenth character, hex or not, is never looked at.
  EXPECT_EQ(Nickname("0123456789"), "abuse-boss-fly");
  EXPECT_EQ(Nickname("0123456789g"), "abuse-boss-fly");
  EXPECT_EQ(Nickname("0123456789 zz:!"), "abuse-boss-fly");
  EXPECT_EQ(Nickname("0123456789" + std::string(54, 'f')), "abuse-boss-fly");
}

TEST(Nickname, NoNicknameForShortOrNonHexInput) {
  const char* cases[] = {
      "",           "0",          "012345678",  // fewer than 10 characters
      "g123456789", "012345678g", "01234 6789",  " 0123456789",
      "0x23456789", "01234-6789", "012345678\n",
  };
  for (const char* fp : cases) {
    EXPECT_EQ(Nickname(fp), "") << '"' << fp << '"';
  }
  // An embedded NUL is not a hex digit either.
  EXPECT_EQ(Nickname(std::string_view("01234\0"
                                      "6789",
                                      10)),
            "");
}

}  // namespace
}  // namespace kessimbar::common::words
