// The canonical form of a signed request, shared by the manager (its own outgoing probes) and
// the desktop's request signer: five parts joined by "\n" with none after the last — the
// method with only a-z upper-cased, the request path as sent, the timestamp in Unix
// milliseconds (decimal), the nonce, and the lower-case hex SHA-256 of the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kessimbar::common {

// Lower-case hex SHA-256 of the body (of empty input for an empty body).
std::string bodyHashHex(std::string_view body);

std::string canonicalRequest(std::string_view method, std::string_view requestURI,
                             std::int64_t timestampMs, std::string_view nonce,
                             std::string_view bodyHash);

}  // namespace kessimbar::common
