// Request signing toward private servers.
//
// The manager signs its requests to a private server with the server's vault key, which both
// sides share. Three headers are set (replacing earlier values):
//   X-Kessimbar-Auth       lower-case hex HMAC-SHA256 of the canonical request (64 characters)
//   X-Kessimbar-Timestamp  signing time in Unix milliseconds, decimal
//   X-Kessimbar-Nonce      32 lower-case hex characters of 16 fresh random bytes
// The canonical request is five lines joined by "\n" (none after the last): the method in upper
// case, the request URI as sent (escaped path, "/" when empty, then "?" and the raw query when
// there is one), the timestamp, the nonce, and the hex SHA-256 of the body. Nothing in the
// manager verifies these headers; the private server does. No state is kept.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/request_signing.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kAuthHeader = "X-Kessimbar-Auth";
inline constexpr std::string_view kTimestampHeader = "X-Kessimbar-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Kessimbar-Nonce";

// The canonical form is the one the desktop's signer uses too.
using common::bodyHashHex;
using common::canonicalRequest;

// Lower-case hex HMAC-SHA256 under `key` of the canonical request of these values.
std::string signRequest(std::string_view key, std::string_view method, std::string_view requestURI,
                        std::int64_t timestampMs, std::string_view nonce, std::string_view body);

// 16 random bytes as 32 lower-case hex characters; an error when the random source fails.
common::Result<std::string> generateNonceHex();

// Signs a request with `method` and `target` (its request URI; an empty target or one that
// starts with "?" is signed with a leading "/") at the current time and sets the three headers
// on `headers` (a Beast request, whose header derives from fields, can be passed directly).
// Fails only with "nonce: <cause>", leaving the headers untouched.
common::Status signAndSetHeaders(boost::beast::http::fields& headers, std::string_view method,
                                 std::string_view target, std::string_view key,
                                 std::string_view body);

}  // namespace kessimbar::manager
