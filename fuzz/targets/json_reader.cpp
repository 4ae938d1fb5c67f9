// The JSON reader: any text either fails to parse or parses to a value that the writer writes
// and the reader reads back to an equal value (numbers compare by value: a float -0 is written
// "-0", which reads back as the integer 0), and whose written form then stays the same.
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
  if (!again || *again != *v) std::abort();
  const std::string rewritten = json::compact(*again);
  auto third = json::parse(rewritten);
  if (!third || json::compact(*third) != rewritten) std::abort();
  (void)json::indented(*v, true);
}

}  // namespace kessimbar::fuzz
