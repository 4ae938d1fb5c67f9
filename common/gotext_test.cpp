#include "common/gotext.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;

TEST(GotextDecodeRune, FollowsUtf8Rules) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},                // é
      {"\xE2\x80\xA8", 0x2028, 3},          // line separator
      {"\xF0\x9F\x98\x80", 0x1F600, 4},     // emoji
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},    // highest rune
      {"\xEF\xBF\xBD", kRuneError, 3},      // an encoded U+FFFD is a valid 3-byte rune
      {"\xFF", kRuneError, 1},              // never a lead byte
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x9F\xBF", kRuneError, 1},      // overlong 3-byte form
      {"\xF0\x8F\xBF\xBF", kRuneError, 1},  // overlong 4-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xED\x9F\xBF", 0xD7FF, 3},          // just below the surrogates
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xE2\x82"
       "a",
       kRuneError, 1},  // continuation missing
  };
  for (const Case& c : cases) {
    const DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << goQuote(c.in);
    EXPECT_EQ(d.size, c.size) << goQuote(c.in);
  }
  // Decoding at an offset, and past the end.
  const std::string s = "a\xC3\xA9z";
  EXPECT_EQ(decodeRune(s, 1).rune, char32_t{0xE9});
  EXPECT_EQ(decodeRune(s, 3).rune, U'z');
  EXPECT_EQ(decodeRune(s, 4).size, 0u);
  EXPECT_EQ(decodeRune(s, 2).size, 1u);  // middle of é
}

TEST(GotextFindInvalidUtf8, NamesTheFirstBrokenSequence) {
  struct Case {
    std::string in;
    bool valid;
    std::size_t index = 0;
    std::size_t length = 0;
  };
  const Case cases[] = {
      {"", true},
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"ab\xFF", false, 2, 1},            // never starts a sequence
      {"\xC0\x80", false, 0, 1},          // overlong lead byte
      {"\xED\xA0\x80", false, 0, 1},      // surrogate: second byte out of range
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"x\xE2\x82"
       "A",
       false, 1, 2},  // broken at the third byte
      {"\xF0\x9F\x98"
       "A",
       false, 0, 3},  // broken at the fourth byte
      {"\xE0"
       "A",
       false, 0, 1},                // broken, although the text ends there
      {"ok\xE2\x82", false, 2, 0},  // well-formed so far, cut short
      {"\xF0\x9F", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = findInvalidUtf8(c.in);
    ASSERT_EQ(!got.has_value(), c.valid) << goQuote(c.in);
    if (!got) continue;
    EXPECT_EQ(got->index, c.index) << goQuote(c.in);
    EXPECT_EQ(got->length, c.length) << goQuote(c.in);
  }
}

TEST(GotextDecodeRune, LastRuneAndCount) {
  EXPECT_EQ(decodeLastRune("a\xC3\xA9").rune, char32_t{0xE9});
  EXPECT_EQ(decodeLastRune("a\xC3\xA9").size, 2u);
  EXPECT_EQ(decodeLastRune("\xE3\x80\x80\x80").size, 1u);  // stray continuation after a rune
  EXPECT_EQ(decodeLastRune("\xE3\x80\x80\x80").rune, kRuneError);
  EXPECT_EQ(decodeLastRune("\x80\x80\x80\x80\x80").size, 1u);
  EXPECT_EQ(decodeLastRune("").size, 0u);

  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(runeCount("\xE2\x82"), 2u);  // every invalid byte is one rune
  EXPECT_EQ(runeCount("\xF0\x9F\x98\x80\xFF"), 2u);
}

TEST(GotextAppendRune, EncodesAndReplacesInvalid) {
  for (char32_t r : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    appendRune(out, r);
    const DecodedRune d = decodeRune(out);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, out.size());
  }
  std::string out;
  appendRune(out, 0xD800);
  appendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(GotextQuote, MatchesStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each offending byte as \xNN.
      {"\xFF", R"("\xff")"},
      {"a\xC0\x80z", R"("a\xc0\x80z")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable non-ASCII runes are kept as they are.
      {"\xC3\xA9", "\"\xC3\xA9\""},                                  // é
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},  // 日本
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                  // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                          // a real U+FFFD is printable
      // Non-printable runes from U+0080 up use \u or \U.
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space
      {"\xC2\xAD", R"("\u00ad")"},              // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero-width space (format)
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xE2\x80\xAE", R"("\u202e")"},          // right-to-left override
      {"\xE3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // byte order mark
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xEF\xBF\xBE", R"("\ufffe")"},          // noncharacter
      {"\xF0\x9D\x85\xB3", R"("\U0001d173")"},  // musical format character
      {"\xF3\xA0\x87\xB0", R"("\U000e01f0")"},  // unassigned, plane 14
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"id\t\xC3\xA9\xE2\x80\xA8\xFF", "\"id\\t\xC3\xA9\\u2028\\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

TEST(GotextIsPrint, CategoryBoundaries) {
  EXPECT_TRUE(isPrint(U' '));
  EXPECT_TRUE(isPrint(U'~'));
  EXPECT_FALSE(isPrint(0x1F));
  EXPECT_FALSE(isPrint(0x9F));
  EXPECT_TRUE(isPrint(0xA1));
  EXPECT_TRUE(isPrint(0x0300));   // combining mark
  EXPECT_TRUE(isPrint(0x4E00));   // CJK ideograph
  EXPECT_TRUE(isPrint(0x20AC));   // euro sign (symbol)
  EXPECT_FALSE(isPrint(0x2060));  // word joiner
  EXPECT_FALSE(isPrint(0xD800));
  EXPECT_FALSE(isPrint(0xF8FF));
  EXPECT_TRUE(isPrint(0xF900));
  EXPECT_TRUE(isPrint(0x20000));  // CJK extension B
  EXPECT_FALSE(isPrint(0xE0001));
  EXPECT_FALSE(isPrint(0xF0000));
  EXPECT_FALSE(isPrint(0x110000));
}

TEST(GotextFormatList, DefaultFormOfSlices) {
  EXPECT_EQ(formatList(std::vector<int>{41250, 43800, 46900}), "[41250 43800 46900]");
  EXPECT_EQ(formatList(std::vector<int>{-1, 0}), "[-1 0]");
  EXPECT_EQ(formatList(std::vector<int>{}), "[]");
  EXPECT_EQ(formatList(std::vector<long long>{std::numeric_limits<long long>::min()}),
            "[-9223372036854775808]");
  EXPECT_EQ(formatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(formatList(std::vector<std::string>{"two words", ""}), "[two words ]");
  EXPECT_EQ(formatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(formatList(std::vector<std::string_view>{"x"}), "[x]");
  EXPECT_EQ(formatList(std::vector<bool>{true, false}), "[true false]");
}

TEST(GotextFormatDuration, MatchesDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {2ns, "2ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"},
      {500ms, "500ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000001us, "1.000001s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-2ns, "-2ns"},
      {50h, "50h0m0s"},
      {std::chrono::nanoseconds(std::numeric_limits<long long>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<long long>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

// 2026-12-17T04:47:33Z plus `extra`.
std::chrono::system_clock::time_point sampleTime(std::chrono::nanoseconds extra = 0ns) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 17} + 4h + 47min + 33s + extra;
}

// Sets TZ for the test and restores the previous value afterwards.
class GotextRFC3339 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(GotextRFC3339, Utc) {
  setZone("CET-1");  // the local zone must not matter for UTC
  EXPECT_EQ(formatRFC3339(sampleTime(), true), "2026-12-17T04:47:33Z");
  EXPECT_EQ(formatRFC3339(sampleTime(999ms), true), "2026-12-17T04:47:33Z");
  EXPECT_EQ(formatRFC3339Nano(sampleTime(), true), "2026-12-17T04:47:33Z");
  EXPECT_EQ(formatRFC3339Nano(sampleTime(500ms), true), "2026-12-17T04:47:33.5Z");
  EXPECT_EQ(formatRFC3339Nano(sampleTime(123456789ns), true), "2026-12-17T04:47:33.123456789Z");
  EXPECT_EQ(formatRFC3339Nano(sampleTime(1ns), true), "2026-12-17T04:47:33.000000001Z");
  EXPECT_EQ(formatRFC3339Nano(sampleTime(120us), true), "2026-12-17T04:47:33.00012Z");
  // Before the epoch the second is rounded down, not toward zero.
  const auto beforeEpoch = std::chrono::system_clock::time_point(-500ms);
  EXPECT_EQ(formatRFC3339(beforeEpoch, true), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339Nano(beforeEpoch, true), "1969-12-31T23:59:59.5Z");
}

TEST_F(GotextRFC3339, LocalZone) {
  setZone("CET-1");
  EXPECT_EQ(formatRFC3339(sampleTime(), false), "2026-12-17T05:47:33+01:00");
  EXPECT_EQ(formatRFC3339Nano(sampleTime(250ms), false), "2026-12-17T05:47:33.25+01:00");
  setZone("<-0330>3:30");
  EXPECT_EQ(formatRFC3339(sampleTime(), false), "2026-12-17T01:17:33-03:30");
  setZone("<+0545>-5:45");
  EXPECT_EQ(formatRFC3339(sampleTime(), false), "2026-12-17T10:32:33+05:45");
  // A local zone at offset zero is written as Z, as for UTC.
  setZone("GMT0");
  EXPECT_EQ(formatRFC3339(sampleTime(), false), "2026-12-17T04:47:33Z");
}

TEST(GotextPad, CountsRunesAndNeverTruncates) {
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  EXPECT_EQ(padLeft("ab", 5), "   ab");
  EXPECT_EQ(padRight("\xC3\xA9", 3), "\xC3\xA9  ");  // é is one rune
  EXPECT_EQ(padLeft("\xE6\x97\xA5\xE6\x9C\xAC", 5), "   \xE6\x97\xA5\xE6\x9C\xAC");  // 日本
  EXPECT_EQ(padRight("\xE6\x97\xA5\xE6\x9C\xAC", 2), "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(padRight("\xFF\xFE", 3), "\xFF\xFE ");  // each invalid byte is one rune
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padLeft("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("", 2), "  ");
  EXPECT_EQ(padLeft("x", 0), "x");
}

TEST(GotextTrimSpace, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nline\r\n", "line"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                              // U+00A0 ... U+3000
      {"\xC2\x85\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F", "x"},      // U+0085 U+2029 / U+202F U+205F
      {"\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},              // U+1680 U+2000 / U+200A
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {" \xFF ", "\xFF"},                                          // invalid bytes stay
      {" \xE3\x80\x80\x80", "\x80"},                // a stray byte after U+3000 stays
      {"x\xE3\x80\x80\x80 ", "x\xE3\x80\x80\x80"},  // ... also at the end
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << goQuote(c.in);
}

TEST(GotextAtoi, ParsesLikeStrconvAtoi) {
  struct Case {
    std::string in;
    std::optional<long long> value;
    std::string error;  // when no value
  };
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"-0", 0, ""},
      {"-42", -42, ""},
      {"007", 7, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"", std::nullopt, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"+", std::nullopt, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {" 1", std::nullopt, R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1 ", std::nullopt, R"(strconv.Atoi: parsing "1 ": invalid syntax)"},
      {"1_0", std::nullopt, R"(strconv.Atoi: parsing "1_0": invalid syntax)"},
      {"0x1f", std::nullopt, R"(strconv.Atoi: parsing "0x1f": invalid syntax)"},
      {"+-1", std::nullopt, R"(strconv.Atoi: parsing "+-1": invalid syntax)"},
      {"x\n", std::nullopt, R"(strconv.Atoi: parsing "x\n": invalid syntax)"},
      {"9223372036854775808", std::nullopt,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", std::nullopt,
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"18446744073709551616", std::nullopt,
       R"(strconv.Atoi: parsing "18446744073709551616": value out of range)"},
      // Overflow is reported as soon as the digits exceed 64 bits, before a later bad character;
      // within 64 bits the bad character wins.
      {"99999999999999999999x", std::nullopt,
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"9223372036854775808x", std::nullopt,
       R"(strconv.Atoi: parsing "9223372036854775808x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    const Result<long long> r = atoiErr(c.in);
    EXPECT_EQ(atoi(c.in), c.value) << goQuote(c.in);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << goQuote(c.in) << ": " << r.error().message();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << goQuote(c.in);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kessimbar::common
