#include "common/request_signing.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/crypto.hpp"

namespace kessimbar::common {

std::string bodyHashHex(std::string_view body) { return sha256Hex(body); }

std::string canonicalRequest(std::string_view method, std::string_view requestURI,
                             std::int64_t timestampMs, std::string_view nonce,
                             std::string_view bodyHash) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", asciiUpper(method), requestURI, timestampMs, nonce,
                     bodyHash);
}

}  // namespace kessimbar::common
