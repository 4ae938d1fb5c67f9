/*
 * Tests the code format, single use, expiry and the cap on open codes. Time comes from an injected
 * clock: a lambda reads a local variable, so a test moves time by changing that variable and never
 * sleeps. Assertions on size() tell a code that was removed from one that was merely refused.
 */
#include "manager/trust/pairing_codes.hpp"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(PairingCodesTest, CodeFormatAndAlphabet) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    auto code = newPairingCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 14u) << *code;
    EXPECT_EQ((*code)[4], '-');
    // The second group ends at 9, not 8, because the first dash takes a position.
    EXPECT_EQ((*code)[9], '-');
    for (std::size_t k = 0; k < code->size(); ++k) {
      if (k == 4 || k == 9) continue;
      EXPECT_NE(kPairingAlphabet.find((*code)[k]), std::string_view::npos) << *code;
      letters.insert((*code)[k]);
    }
    seen.insert(*code);
  }
  // Twelve characters of five bits give 60 random bits, so a repeat among 200 codes has odds of
  // about 2 in 10^14.
  EXPECT_EQ(seen.size(), 200u);
  // 2,400 draws cover the whole 32-character alphabet (missing one has odds below 1e-30).
  EXPECT_EQ(letters.size(), 32u);
}

TEST(PairingCodesTest, ConsumeNormalisesCaseAndSpaceOnlyAndIsSingleUse) {
  std::int64_t now = 1'000'000;
  PairingCodes codes([&] { return now; });
  auto minted = codes.Mint();
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->expiresAt, now + 600'000);
  std::string typed = minted->code;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string noDashes = minted->code;
  std::erase(noDashes, '-');
  // This refusal finds no entry and removes nothing, so the correct form still works on the next
  // line.
  EXPECT_FALSE(codes.Consume(noDashes));
  EXPECT_TRUE(codes.Consume("  " + typed + "\t\n"));
  EXPECT_FALSE(codes.Consume(minted->code));
  EXPECT_FALSE(codes.Consume(""));
}

TEST(PairingCodesTest, ExpiryAndPruning) {
  std::int64_t now = 1'000'000;
  PairingCodes codes([&] { return now; });
  auto first = codes.Mint();
  auto second = codes.Mint();
  ASSERT_TRUE(first && second);

  // Minted at 1,000,000, both codes expire at 1,600,000, which is exactly the time now.
  now += 600'000;  // the last valid millisecond
  EXPECT_TRUE(codes.Consume(first->code));
  now += 1;
  EXPECT_FALSE(codes.Consume(second->code));
  EXPECT_EQ(codes.size(), 0u);  // the expired code is gone after its refusal

  auto stale = codes.Mint();
  ASSERT_TRUE(stale);
  // The stale code was minted at 1,600,001 and expires at 2,200,001; the clock now reads
  // 2,200,002.
  now += 600'001;
  auto fresh = codes.Mint();  // drops the expired one
  ASSERT_TRUE(fresh);
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_FALSE(codes.Consume(stale->code));
  EXPECT_TRUE(codes.Consume(fresh->code));
}

TEST(PairingCodesTest, OpenCodesAreCappedAndTheOldestGoFirst) {
  // All minted in one millisecond, so only the mint order tells the oldest.
  PairingCodes codes([] { return std::int64_t{1'000'000}; });
  std::vector<std::string> minted;
  // With a cap of 256 this mints 259 codes, so indices 0 to 2 are pushed out and index 3 is the
  // oldest left.
  for (std::size_t i = 0; i < kMaxOpenPairingCodes + 3; ++i) minted.push_back(codes.Mint()->code);
  EXPECT_EQ(codes.size(), kMaxOpenPairingCodes);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(codes.Consume(minted[i])) << i;
  EXPECT_TRUE(codes.Consume(minted[3]));
  EXPECT_TRUE(codes.Consume(minted.back()));

  // A consumed code frees its place: the next mint drops nothing.
  EXPECT_EQ(codes.size(), kMaxOpenPairingCodes - 2);
  const std::string next = codes.Mint()->code;
  EXPECT_EQ(codes.size(), kMaxOpenPairingCodes - 1);
  // Index 4 was the oldest code still open, so it would have been the one dropped.
  EXPECT_TRUE(codes.Consume(minted[4]));
  EXPECT_TRUE(codes.Consume(next));
}

}  // namespace
}  // namespace kessimbar::manager
