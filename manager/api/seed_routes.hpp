// The seed routes: importing a seed into the library, and exporting an instance's toolbox.
//
//   POST /api/toolboxes/import      handleToolboxImport
//     - Content-Type beginning with "application/json" (exact, case-sensitive): the body is
//       {"path": <absolute path of a .kpak on this machine>}; loopback callers only (a remote
//       caller could otherwise make the daemon read any file it can reach), 403 otherwise. A
//       bad body or a relative path: 400 "path (absolute, to a .kpak file) is required"; an
//       import error: 400 with its text.
//     - any other type: the body is the seed itself. It is streamed into ".upload-*.kpak.tmp"
//       in the library root (created 0700) with at most limit + 1 bytes read: 500 when the
//       library root or the temporary file cannot be made, 400 when the body cannot be read or
//       stored, 413 "seed exceeds the 200MB import limit" over the limit (the rest of the body
//       is left unread, so the connection closes after the answer), 400 with the import's error.
//       The upload file is removed on every path.
//     Success: 200 {"imported": ImportResult, "ok": true}.
//
// The gate in front of the route table has checked the "manage" capability already.
#pragma once

#include <cstdint>

#include "manager/api/api.hpp"
#include "manager/seeds/seed_import.hpp"

namespace kessimbar::manager {

// POST /api/toolboxes/import with the given size limit (tests cross it on small bodies).
void handleToolboxImport(ApiCall& c, std::uint64_t limit = kImportLimit);

// Installs the handlers above into ctx.routes.
void installSeedRoutes(ApiContext& ctx);

}  // namespace kessimbar::manager
