// The server tarball extractor: any bytes either unpack below the destination or fail; nothing
// is written outside it.
#include "fuzz/fuzz_target.hpp"
#include "fuzz/targets/extract_guard.hpp"
#include "manager/core/sources.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  static ExtractGuard guard;
  const std::string tarball = guard.writeArchive(data, "server.tar.gz");
  (void)manager::extractTarball(tarball, guard.dest());
  guard.checkAndReset("server.tar.gz");
}

}  // namespace kessimbar::fuzz
