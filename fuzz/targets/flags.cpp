// The flag parser over any argument list (arguments separated by NUL bytes).
#include <sstream>
#include <string>
#include <vector>

#include "common/flags.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= data.size()) {
    const std::size_t nul = data.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? data.size() : nul;
    args.emplace_back(data.substr(start, end - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::ostringstream out;
  common::FlagSet fs("fuzz", out);
  fs.stringFlag("server", "", "server id");
  fs.boolFlag("yes", false, "assume yes");
  fs.intFlag("n", 50, "lines");
  (void)fs.parse(args);
  for (std::size_t i = 0; i < fs.nArg(); ++i) (void)fs.arg(i);
}

}  // namespace kessimbar::fuzz
