// The request signer and the canonical request.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "desktop/link/signing.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Signing, CanonicalTextOfALowerCaseMethodAndEmptyBody) {
  const std::string c =
      canonical_request("get", "/api/x?y=1", 1712345678901, "n0", body_hash_hex(""));
  EXPECT_EQ(c, std::string("GET\n/api/x?y=1\n1712345678901\nn0\n") + kEmptyHash);
  // Only a-z are upper-cased; other bytes stay as they are.
  EXPECT_EQ(canonical_request("p\xc3\xa9st", "/", 1, "n", "h"), "P\xc3\xa9ST\n/\n1\nn\nh");
}

TEST(Signing, HeadersAreAnHmacOverTheCanonicalText) {
  const auto fixed = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1712345678901));
  };
  auto headers = request_signer_hook("key", "post", "/p", "body", fixed);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].first, "X-Kessimbar-Auth");
  EXPECT_EQ(headers[1],
            (std::pair<std::string, std::string>{"X-Kessimbar-Timestamp", "1712345678901"}));
  EXPECT_EQ(headers[2].first, "X-Kessimbar-Nonce");
  const std::string& nonce = headers[2].second;
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string canonical =
      "POST\n/p\n1712345678901\n" + nonce + "\n" + common::sha256Hex("body");
  EXPECT_EQ(headers[0].second, common::hexEncode(common::hmacSha256("key", canonical)));

  // The same request twice: other nonces, other signatures.
  auto again = request_signer_hook("key", "post", "/p", "body", fixed);
  EXPECT_NE(again[2].second, nonce);
  EXPECT_NE(again[0].second, headers[0].second);
}

TEST(Signing, AKeyLongerThanABlockIsHashedFirst) {
  // RFC 4231 test case 6: a 131-byte key over a 54-byte text, on the HMAC the signer uses.
  const std::string longKey(131, '\xaa');
  EXPECT_EQ(common::hexEncode(common::hmacSha256(
                longKey, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The signature under that key over the canonical text "GET\n/\n5\nn\n<empty hash>",
  // computed with another HMAC implementation.
  EXPECT_EQ(hmac_sha256_hex(longKey, "GET", "/", 5, "n", ""),
            "e33d81f72c5b8c1684e4cb05a2b74ec0c1cb7434147b71bd8f26c237ad39d3c2");
}

TEST(Signing, ClockBeforeTheEpochIsFatalForTheCall) {
  const auto before = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  };
  try {
    (void)sign_request("k", "GET", "/", "", before);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "system clock before unix epoch");
  }
}

}  // namespace
}  // namespace kessimbar::desktop::link
