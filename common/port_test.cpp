#include "common/port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

// The value of a parse, or the text shown in its refusal.
template <class R>
std::string outcome(const R& r) {
  if (r) return std::to_string(*r);
  const std::string& m = r.error().message();
  const std::string tail = " is not a TCP port (1-65535)";
  EXPECT_TRUE(m.starts_with("port ") && m.ends_with(tail)) << m;
  return "refused: " + m.substr(5, m.size() - 5 - tail.size());
}

TEST(PortTest, TextIsReadAsTypedAndNeverCut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1"},
      {"65535", "65535"},
      {"+443", "443"},
      {"0", "refused: 0"},
      {"65536", "refused: 65536"},
      {"4294967739", "refused: 4294967739"},  // 443 once cut to 16 or 32 bits
      {"99999999999999999999", "refused: 99999999999999999999"},
      {"1e3", "refused: 1e3"},
      {" 80", "refused:  80"},
      {"0x50", "refused: 0x50"},
      {"", "refused: "},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(parsePort(text)), want) << text;
}

TEST(PortTest, JsonMustBeAnIntegerInRange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"41250", "41250"},
      {"65536", "refused: 65536"},
      {"-1", "refused: -1"},
      {"18446744073709551615", "refused: 18446744073709551615"},
      {"1e3", "refused: 1000.0"},
      {"80.5", "refused: 80.5"},
      {"99999999999999999999", "refused: 100000000000000000000.0"},
      {R"("80")", R"(refused: "80")"},
      {"null", "refused: null"},
      {"{}", "refused: {}"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(outcome(portFromJSON(json::parse(text).value())), want) << text;
  }
  EXPECT_EQ(optionalPortFromJSON(json::Value()).value(), std::nullopt);
  EXPECT_EQ(optionalPortFromJSON(json::Value(80)).value(), 80);
  // 0 is the zero value a client writes for a port it does not give.
  EXPECT_EQ(optionalPortFromJSON(json::Value(0)).value(), std::nullopt);
  EXPECT_FALSE(optionalPortFromJSON(json::Value(-1)).has_value());
}

}  // namespace
}  // namespace kessimbar::common
