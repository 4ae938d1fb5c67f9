// The JSON reader: any text either fails to parse or parses to a value that the writer writes
// and the reader reads back to the same value.
#include <cstdlib>

#include "common/json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  namespace json = common::json;
  (void)json::parseFirst(data);
  auto v = json::parse(data);
  if (!v) return;
  const std::string written = json::compact(*v);
  auto again = json::parse(written);
  if (!again || json::compact(*again) != written) std::abort();
  (void)json::indented(*v, true);
}

}  // namespace kessimbar::fuzz
