// The desktop's strict JSON reader and the records read with it from files another program may
// have written: the companion manifest, the trust store and the manager cache. Every error of
// the reader names where reading stopped; a manifest that reads must read the same again after
// it is written out.
#include <cstdlib>
#include <string_view>

#include "desktop/link/manifest.hpp"
#include "desktop/link/stores.hpp"
#include "desktop/link/strict_json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  auto node = desktop::link::json::parse_strict(data);
  if (!node && node.error().message().find(" at line ") == std::string::npos) std::abort();
  (void)desktop::link::parse_trust_store(data);
  (void)desktop::link::parse_manager_cache(data);
  if (auto m = desktop::link::parse_manifest(data)) {
    auto again = desktop::link::parse_manifest(desktop::link::write_manifest(*m));
    if (!again || !(*again == *m)) std::abort();
  }
}

}  // namespace kessimbar::fuzz
