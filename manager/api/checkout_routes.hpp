// The checkout routes under "/api/checkouts" and the points listing GET /api/points.
//
// handleCheckouts (POST only; rows in this order, exact paths, first match wins):
//   /api/checkouts             {"toolboxId","peer","url","dir"} clone and register: a peer with
//                              a toolbox id clones that peer's archive, else a url clones the
//                              URL, else a toolbox id alone clones this manager's own archive
//   /api/checkouts/adopt       {"path"} register an existing clone
//   /api/checkouts/adopt-scan  {"dir"} adopt every clone directly inside dir
//   /api/checkouts/pull|push   {"path"} git pull / push in a registered checkout
//   /api/checkouts/pack        {"path","out"} export a registered checkout into a seed file
//   /api/checkouts/forget      {"path"} unregister (files untouched)
// Anything else 404 "Not found". Without a checkout registry every route answers 503
// "checkout registry unavailable" first. A url beginning with "-" answers 400, and a caller on
// another machine may only name network URLs; URL credentials are redacted in answers.
//
// handlePoints lists the device's toolbox points: "instances" (server instances, private ones
// excluded), "checkouts" (registered checkouts, verified now, by addedAt) and "origins" (hosted
// archives by id). It never fails: a missing store or unreadable source leaves its part empty.
// It holds no store lock while it runs git or reads files.
#pragma once

#include "manager/api/api.hpp"

namespace kessimbar::manager {

void handleCheckouts(ApiCall& c);
void handlePoints(ApiCall& c);

// Installs both handlers into ctx.routes.
void installCheckoutRoutes(ApiContext& ctx);

}  // namespace kessimbar::manager
