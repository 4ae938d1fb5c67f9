// Base64 with the standard alphabet and "=" padding.
//
// base64Encode writes the padded form. base64Decode takes exactly that form (no white space:
// callers strip line breaks first) and names what it refused: "Invalid symbol %d, offset %d."
// (the byte value and its offset), "Invalid padding" (a length that is not a multiple of four,
// or a single symbol in the last group), and — only with strict trailing bits — "Invalid last
// symbol %d, offset %d." when the last symbol carries bits that encode nothing. PEM readers of
// certificates written elsewhere use the lenient form; fingerprint pins use the strict one.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::common {

enum class Base64Tail { Strict, Lenient };

std::string base64Encode(std::string_view in);
Result<std::string> base64Decode(std::string_view in, Base64Tail tail = Base64Tail::Strict);

}  // namespace kessimbar::common
