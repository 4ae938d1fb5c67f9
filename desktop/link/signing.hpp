// The request signer a loopback proxy may carry: HMAC-SHA256 under a key text over the
// canonical request (common/request_signing.hpp), with a fresh 16-byte nonce and the time of
// signing. A clock before the Unix epoch throws std::runtime_error("system clock before unix
// epoch"): that ends the proxy connection being served, not the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kessimbar::desktop::link {

struct Signature {
  std::string signature;  // 64 lower-case hex characters
  std::string timestamp;  // Unix milliseconds, decimal
  std::string nonce;      // 32 lower-case hex characters
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

std::string body_hash_hex(std::string_view body);
std::string canonical_request(std::string_view method, std::string_view path,
                              std::int64_t timestamp, std::string_view nonce,
                              std::string_view bodyHash);
std::string hmac_sha256_hex(std::string_view key, std::string_view method, std::string_view path,
                            std::int64_t timestamp, std::string_view nonce, std::string_view body);
// `clock` defaults to the system clock.
Signature sign_request(std::string_view key, std::string_view method, std::string_view path,
                       std::string_view body, const Clock& clock = {});

// The three headers in order: X-Kessimbar-Auth, X-Kessimbar-Timestamp, X-Kessimbar-Nonce.
std::vector<std::pair<std::string, std::string>> request_signer_hook(const std::string& key,
                                                                     std::string_view method,
                                                                     std::string_view path,
                                                                     std::string_view body,
                                                                     const Clock& clock = {});

}  // namespace kessimbar::desktop::link
