// The streams a command handler reads and writes. Handlers take their arguments and these
// streams and return the exit status (0 success, 1 failure, 2 usage error), so tests run them
// in-process.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace kessimbar::manager::cli {

struct CliIO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Args = std::vector<std::string>;
using Handler = int (*)(const Args& args, CliIO& io);

}  // namespace kessimbar::manager::cli
