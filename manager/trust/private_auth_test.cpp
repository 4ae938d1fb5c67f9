/*
 * Checks request signing at three levels: the canonical text against literal strings, the HMAC
 * against the openssl command, and the finished headers by signing again with the values they
 * carry. Nonce and time differ on each run, so the header test reads them back and does not expect
 * fixed values.
 */
#include "manager/trust/private_auth.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <string>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace http = boost::beast::http;

constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// HMAC-SHA256 computed by the openssl command line tool over a file.
std::string opensslHmac(const std::string& keyHex, const std::string& file) {
  // The key goes in as hexadecimal because its random bytes may not be printable or may include
  // zero.
  const std::string cmd = "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + keyHex + " " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  // The digest follows the last "= " of the output. Without that separator the whole output is
  // returned, so a failed comparison shows what the tool said.
  auto eq = out.rfind("= ");
  return eq == std::string::npos ? out : common::trimSpace(out.substr(eq + 2));
}

TEST(PrivateAuth, CanonicalRequest) {
  EXPECT_EQ(canonicalRequest("GET", "/health", 1700000000123, "00112233445566778899aabbccddeeff",
                             bodyHashHex("")),
            std::string("GET\n/health\n1700000000123\n00112233445566778899aabbccddeeff\n") +
                std::string(kEmptyHash));
  // A lower-case method comes out in upper case, while the nonce and body hash are copied as
  // given.
  EXPECT_EQ(canonicalRequest("post", "/health?x=1", 5, "n", "h"), "POST\n/health?x=1\n5\nn\nh");
  EXPECT_EQ(bodyHashHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PrivateAuth, SignatureMatchesOpenSSL) {
  if (!common::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl command not installed";
  testing::TempDir tmp;
  const common::Bytes key = common::randomBytes(32).value();
  const std::string body = "{\"a\":1}";
  // Both sides use canonicalRequest, so this test covers the HMAC and the order of the arguments;
  // the literal strings above cover the layout.
  const std::string canonical =
      canonicalRequest("put", "/api/x?y=%20z", 1712345678901, "abcd", bodyHashHex(body));
  ASSERT_TRUE(common::writeFileMode(tmp / "canon", canonical, 0600));
  const std::string sig =
      signRequest(common::asView(key), "put", "/api/x?y=%20z", 1712345678901, "abcd", body);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig, opensslHmac(common::hexEncode(key), tmp / "canon"));
}

TEST(PrivateAuth, SignAndSetHeadersReplacesAndIsConsistent) {
  const std::string key(32, 'k');
  http::request<http::string_body> req{http::verb::get, "/health?x=1", 11};
  req.set("X-Kessimbar-Nonce", "old");
  // Two inserts leave two fields of one name, which signing must reduce to one.
  req.insert("X-Kessimbar-Auth", "old1");
  req.insert("X-Kessimbar-Auth", "old2");
  ASSERT_TRUE(signAndSetHeaders(req, req.method_string(), req.target(), key, ""));

  EXPECT_EQ(std::distance(req.equal_range("X-Kessimbar-Auth").first,
                          req.equal_range("X-Kessimbar-Auth").second),
            1);
  const std::string nonce(req["X-Kessimbar-Nonce"]);
  const std::string ts(req["X-Kessimbar-Timestamp"]);
  const std::string auth(req["X-Kessimbar-Auth"]);
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(common::hexDecode(nonce));
  // Decoding and encoding again yields lower case, so equality fails if the nonce has an
  // upper-case digit.
  EXPECT_EQ(nonce, common::hexEncode(common::hexDecode(nonce).value()));  // lower case
  auto tsValue = common::atoi(ts);
  ASSERT_TRUE(tsValue);
  // The bound tells milliseconds from seconds: a present-day time in seconds has only ten digits.
  EXPECT_GT(*tsValue, 1700000000000LL);
  EXPECT_EQ(std::to_string(*tsValue), ts);
  // Only values taken from the headers go in, as a verifier would do it.
  EXPECT_EQ(auth, signRequest(key, "GET", "/health?x=1", *tsValue, nonce, ""));

  // Two signatures use different nonces; an empty target is signed as "/".
  http::fields other;
  // Plain fields with no request around them are enough, and "get" is signed as "GET".
  ASSERT_TRUE(signAndSetHeaders(other, "get", "", key, "body"));
  EXPECT_NE(std::string(other["X-Kessimbar-Nonce"]), nonce);
  EXPECT_EQ(std::string(other["X-Kessimbar-Auth"]),
            signRequest(key, "GET", "/", *common::atoi(std::string(other["X-Kessimbar-Timestamp"])),
                        std::string(other["X-Kessimbar-Nonce"]), "body"));
}

}  // namespace
}  // namespace kessimbar::manager
