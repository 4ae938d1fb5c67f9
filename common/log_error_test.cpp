/*
 * Checks how errors are wrapped and worded, and what a log line looks like when a sink takes it
 * instead of standard error.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(ErrorTest, WrappingKeepsTheCauseAndItsErrno) {
  Error base = Error::fromErrno("open /x", ENOENT);
  EXPECT_EQ(base.message(), "open /x: no such file or directory");
  // Both wraps keep ENOENT within reach of isNotExist(), while cause() goes back a single layer,
  // to the "copy" error.
  Error wrapped = Error::wrap("launch", Error::wrap("copy", base));
  EXPECT_EQ(wrapped.message(), "launch: copy: open /x: no such file or directory");
  EXPECT_TRUE(wrapped.isNotExist());
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "copy: open /x: no such file or directory");
  EXPECT_FALSE(Error("plain").isNotExist());

  Result<int> r = failf("gzip {}: {}", "/t.tar.gz", "bad header");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "gzip /t.tar.gz: bad header");
}

// capture() appends to the vector this points at, so it must be set before setSink() installs
// capture().
std::vector<std::string>* gLines = nullptr;
void capture(std::string_view line, void*) { gLines->emplace_back(line); }

TEST(LogTest, PrefixHasDateTimeAndOptionalMicroseconds) {
  std::vector<std::string> lines;
  gLines = &lines;
  log::setSink(&capture, nullptr);
  log::print("plain");
  log::setMicroseconds(true);
  log::printf("restore: {} (continuing)\n", "boom");
  log::setMicroseconds(false);
  // The sink is process-wide and lines ends with this test, so a later print() must not reach
  // capture().
  log::setSink(nullptr, nullptr);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} restore: boom \(continuing\)\n)")))
      << lines[1];
}

}  // namespace
}  // namespace kessimbar::common
