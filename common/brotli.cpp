#include "common/brotli.hpp"

#include <brotli/decode.h>

namespace kessimbar::common {

Result<std::string> brotliDecode(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return fail("brotli: out of memory");
  std::string out;
  const std::uint8_t* next = compressed.data();
  std::size_t avail = compressed.size();
  BrotliDecoderResult r;
  do {
    std::uint8_t buf[16384];
    std::uint8_t* outNext = buf;
    std::size_t outAvail = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail, &next, &outAvail, &outNext, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - outAvail);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail != 0) {
    return fail("brotli: corrupt or truncated stream");
  }
  return out;
}

}  // namespace kessimbar::common
