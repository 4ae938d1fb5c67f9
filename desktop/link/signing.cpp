#include "desktop/link/signing.hpp"

#include <stdexcept>

#include "common/crypto.hpp"
#include "common/request_signing.hpp"

namespace kessimbar::desktop::link {

std::string body_hash_hex(std::string_view body) { return common::bodyHashHex(body); }

std::string canonical_request(std::string_view method, std::string_view path,
                              std::int64_t timestamp, std::string_view nonce,
                              std::string_view bodyHash) {
  return common::canonicalRequest(method, path, timestamp, nonce, bodyHash);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view method, std::string_view path,
                            std::int64_t timestamp, std::string_view nonce, std::string_view body) {
  const std::string canonical =
      canonical_request(method, path, timestamp, nonce, body_hash_hex(body));
  return common::hexEncode(common::hmacSha256(key, canonical));
}

Signature sign_request(std::string_view key, std::string_view method, std::string_view path,
                       std::string_view body, const Clock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  if (sinceEpoch < std::chrono::system_clock::duration::zero()) {
    throw std::runtime_error("system clock before unix epoch");
  }
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  auto random = common::randomBytes(16);
  // Without random bytes no nonce can be made, and a request must not go out unsigned.
  if (!random) throw std::runtime_error(random.error().message());
  std::string nonce = common::hexEncode(*random);
  std::string signature = hmac_sha256_hex(key, method, path, ms, nonce, body);
  return Signature{std::move(signature), std::to_string(ms), std::move(nonce)};
}

std::vector<std::pair<std::string, std::string>> request_signer_hook(const std::string& key,
                                                                     std::string_view method,
                                                                     std::string_view path,
                                                                     std::string_view body,
                                                                     const Clock& clock) {
  Signature s = sign_request(key, method, path, body, clock);
  return {{"X-Kessimbar-Auth", std::move(s.signature)},
          {"X-Kessimbar-Timestamp", std::move(s.timestamp)},
          {"X-Kessimbar-Nonce", std::move(s.nonce)}};
}

}  // namespace kessimbar::desktop::link
