// The hosted-archive routes under "/api/archives" and the "/git/" mount:
//
//   GET    /api/archives                       {"archives": [{"toolboxId","createdAt" (folder
//                                              mtime, ms),"role","flagBranch","upstreamUrl"}...]}
//   POST   /api/archives                       {"toolboxId","fromCheckout","role"} -> create
//   GET    /api/archives/<id>/rights           {"toolboxId","rights":{"read","push"}} (null lists
//                                              for a toolbox without rights)
//   POST   /api/archives/<id>/rights           {"fingerprint" (prefix, min 12),"mode","allow"}
//   POST   /api/archives/<id>/upstream         {"url","flagBranch","upstreamBranch",
//                                              "credentialSecret"} -> synthetic origin, publish
//   POST   /api/archives/<id>/publish          publish main to the flag branch
//   GET    /api/archives/<id>/upstream-status  the upstream status object
//   GET    /api/archives/<id>/seed             zip download of the archive's tree
//   DELETE /api/archives/<id>                  the archive folder and its rights
//
// Rows are matched in that order by method, prefix and final segment; anything else under the
// prefix answers 404 "Not found". The rights routes use the id as given; the others validate it
// (400 "invalid toolbox id %q") and need the archive (404 "no such archive").
//
// Outside input is held to what this machine's own user may do: `fromCheckout` (a local
// folder) and `credentialSecret` (a stored secret) are accepted only from loopback callers
// (403 otherwise); URLs and branch names beginning with "-" and branch names git refuses answer
// 400, callers on other machines may only name network URLs, and URL credentials are redacted
// in every answer and log line. A rights change or delete whose file write fails answers 500.
// A `fromCheckout` that checkHostableCheckout refuses (no toolbox.json, another id, no git
// repository of its own) answers 409 before the archive is created.
#pragma once

#include <string>

#include "manager/api/api.hpp"

namespace kessimbar::manager {

// Installs the "/api/archives" handler and the "/git/" mount into ctx.
void installArchiveRoutes(ApiContext& ctx);

// The tree a seed download packs: HEAD when it resolves to a tree (or git is missing), else
// refs/heads/main when that branch exists, else the full ref of the first branch whose name
// checkBranchName accepts, else HEAD.
std::string archiveTree(const std::string& repoDir);

}  // namespace kessimbar::manager
