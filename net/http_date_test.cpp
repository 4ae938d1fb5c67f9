/*
 * Checks the HTTP date text against an independently formatted clock reading, and that it changes
 * once the second has moved on.
 */
#include "net/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

std::string formatted(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The text is reused within a second: it must still follow the clock.
TEST(HttpDateTest, IsTheCurrentSecondInImfFixdate) {
  const std::regex imf(R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  std::string first;
  for (int round = 0; round < 2; ++round) {
    const std::time_t before = std::time(nullptr);
    const std::string date = httpDate();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(std::regex_match(date, imf)) << date;
    // The second may tick over between the two clock readings, so a match with either one is
    // accepted.
    EXPECT_TRUE(date == formatted(before) || date == formatted(after)) << date;
    if (round == 0) {
      first = date;
      // Sleeping longer than a full second makes the next round fall in a later second, past the
      // cached text.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    } else {
      EXPECT_NE(date, first);
    }
  }
}

}  // namespace
}  // namespace kessimbar::net
