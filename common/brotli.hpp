// Decoding of the Brotli-compressed files that the build compiles into both programs
// (kessimbar_embed_file in cmake/embed.cmake).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace kessimbar::common {

// Decompresses a complete Brotli stream. Errors: "brotli: corrupt or truncated stream" (also
// for trailing bytes after the stream), "brotli: out of memory".
Result<std::string> brotliDecode(std::span<const std::uint8_t> compressed);

}  // namespace kessimbar::common
