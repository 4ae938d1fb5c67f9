// The write side of the seed library: importing a seed file under its manifest's toolbox id.
//
// importKpakFile reads the seed's manifest first (the source must be a seed with a valid
// toolbox id), then copies at most limit + 1 bytes of it into a fresh ".import-*.kpak.tmp" in
// the library root (created 0700) and renames that over "<id>.kpak". A source larger than the
// limit is recognised by the one byte too many, without reading it whole. Whatever fails, the
// temporary file is removed and the library seed is only ever changed by the final rename, so
// a failed import leaves the library as it was. Two imports of one id race only at the rename;
// the last one wins.
//
// copyAtMost is the bounded copy both the import and the upload route use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

// The largest seed the library takes (200 MiB); exactly this many bytes are accepted.
inline constexpr std::uint64_t kImportLimit = 209715200;

// "seed exceeds the 200MB import limit"
std::string importLimitMessage();

// The outcome of one import.
struct ImportResult {
  std::string toolboxId;
  std::string name;  // the manifest's name, possibly empty
  std::string path;  // the library file
  bool replaced = false;
  // The entry of the same id under the toolboxes root that the library seed now hides from
  // launches ("<root>/<id>", else "<root>/<id>.kpak"); "" when there is none.
  std::string shadows;
};
// {"toolboxId","name","path","replaced"[,"shadows"]} in field order; an empty shadows is left out.
common::json::Value toJSON(const ImportResult& r);

// A source of bytes: up to n bytes into buf, 0 at the end.
using ByteSource = std::function<common::Result<std::size_t>(char* buf, std::size_t n)>;

// Copies from `read` into `fd` until the source ends or `max` bytes have been copied, and
// returns the number copied. Nothing beyond `max` is read. Errors: the source's, or
// "write <what>: ...".
common::Result<std::uint64_t> copyAtMost(const ByteSource& read, int fd, std::uint64_t max,
                                         const std::string& what);

// Imports the seed at `source` into the library. Errors, in the order checked: the error of
// readKpakManifest unchanged (every member name is checked as unpacking would place it, so a
// seed that could never be unpacked is refused here); "the seed's toolbox.json has no id —
// repack it (Ostrel `pack`) or add the id"; "the seed's toolbox id %q is not a valid toolbox
// id"; the library root's and its creation's; the temporary file's; "open <source>: ..."; the
// copy's, else the temporary file's close error; importLimitMessage() for a source over `limit`
// bytes; the rename's. Errors name the source as `shownAs` (the path when empty), so an upload
// held in a temporary file is not named by that file.
common::Result<ImportResult> importKpakFile(const std::string& source,
                                            std::uint64_t limit = kImportLimit,
                                            const std::string& shownAs = {});

}  // namespace kessimbar::manager
