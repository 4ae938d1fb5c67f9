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
//       is left unread, so the connection closes after the answer), 400 with the import's error,
//       which names the seed "(uploaded seed)", not the temporary file. The upload file is
//       removed on every path.
//     Success: 200 {"imported": ImportResult, "ok": true}.
//
//   GET /api/servers/<id>/export     handleInstanceExport: the instance's toolbox as a seed
//     - 404 "no toolbox for <id>" for an id that cannot name one folder of the instances root
//       (checked before any file is touched) and for a toolbox folder without toolbox.json;
//     - the download is named after the toolbox's own id, else the server id;
//     - mode (first query value) "seed" or absent/empty: the last commit (HEAD);
//     - mode "snapshot": the working tree as it is, uncommitted changes included and ignored
//       files left out, staged into a scratch index in "ks-snap-*" under the system temporary
//       folder (removed when the request ends), so the instance's own index, branches and
//       working tree stay untouched; the download is "<name>-snapshot.kpak". git missing or no
//       scratch folder: 500; "git add: <output>" / "git write-tree failed (is the toolbox a git
//       repo?)": 409;
//     - any other mode: 400 "mode must be seed or snapshot";
//     - a toolbox that is not a git repository of its own (requireOwnToolboxRepo): 409 with
//       that check's "the instance toolbox is not a git repo: ..." before either mode runs git,
//       so a repository around the instances root (a home folder kept in git) is never read
//       or written.
//     The zip itself and its errors are serveGitArchive's.
//
// The gate in front of the route table has checked the capabilities ("manage" for the import,
// "archive" for the export) already.
#pragma once

#include <cstdint>

#include "manager/api/api.hpp"
#include "manager/seeds/seed_import.hpp"

namespace kessimbar::manager {

// POST /api/toolboxes/import with the given size limit (tests cross it on small bodies).
void handleToolboxImport(ApiCall& c, std::uint64_t limit = kImportLimit);

// GET /api/servers/<serverId>/export.
void handleInstanceExport(ApiCall& c, const std::string& serverId);

// Installs the handlers above into ctx.routes.
void installSeedRoutes(ApiContext& ctx);

}  // namespace kessimbar::manager
