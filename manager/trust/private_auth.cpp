/*
 * Builds the three signing headers for a request to a private server. signAndSetHeaders draws a
 * nonce, reads the clock once, normalises the target and hands the same values to signRequest that
 * it then puts in the headers. A receiver can therefore rebuild the signed text from the request
 * alone, given the key.
 */
#include "manager/trust/private_auth.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "common/openssl_error.hpp"

namespace kessimbar::manager {

std::string signRequest(std::string_view key, std::string_view method, std::string_view requestURI,
                        std::int64_t timestampMs, std::string_view nonce, std::string_view body) {
  const std::string canonical =
      canonicalRequest(method, requestURI, timestampMs, nonce, bodyHashHex(body));
  return common::hexEncode(common::hmacSha256(key, canonical));
}

common::Result<std::string> generateNonceHex() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    return common::fail(common::opensslError("random source failed"));
  }
  // The explicit length keeps zero bytes, which random data may contain.
  return common::hexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

common::Status signAndSetHeaders(boost::beast::http::fields& headers, std::string_view method,
                                 std::string_view target, std::string_view key,
                                 std::string_view body) {
  // The only step that can report an error comes before any header is changed.
  auto nonce = generateNonceHex();
  if (!nonce) return common::failWrap("nonce", nonce.error());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::string uri;
  // So "" becomes "/", "?x=1" becomes "/?x=1", and "/a?x=1" stays as it is.
  if (target.empty() || target.front() == '?') uri = "/";
  uri += target;
  const std::string sig = signRequest(key, method, uri, now, *nonce, body);
  // Beast's set drops all earlier fields of that name, where insert would add another.
  headers.set(kAuthHeader, sig);
  headers.set(kTimestampHeader, std::to_string(now));
  headers.set(kNonceHeader, *nonce);
  return {};
}

}  // namespace kessimbar::manager
