#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, NamesWhatItRefuses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v!", "Invalid symbol 33, offset 4."},
      {"Zg=x", "Invalid symbol 61, offset 2."},
      {"Zm9", "Invalid padding"},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
  };
  for (auto [input, message] : cases) {
    auto decoded = base64Decode(input);
    ASSERT_FALSE(decoded) << input;
    EXPECT_EQ(decoded.error().message(), message) << input;
  }
}

TEST(Base64, LenientTailIgnoresBitsAfterTheLastByte) {
  auto decoded = base64Decode("Zh==", Base64Tail::Lenient);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "f");
}

}  // namespace
}  // namespace kessimbar::common
