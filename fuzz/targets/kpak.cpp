// The seed (ZIP) reader: reading the manifest and unpacking any bytes never crashes, and never
// writes outside the destination folder.
#include "manager/seeds/kpak.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/targets/extract_guard.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  static ExtractGuard guard;
  const std::string seed = guard.writeArchive(data, "seed.kpak");
  (void)manager::readKpakManifest(seed);
  (void)manager::extractKpak(seed, guard.dest());
  guard.checkAndReset("seed.kpak");
}

}  // namespace kessimbar::fuzz
