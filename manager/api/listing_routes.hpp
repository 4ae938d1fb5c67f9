// The API's listing, profile and run-mode routes, and the seed library's delete route:
//
//   GET    /api/my-servers              {"serverIds": [...]|null} — every listed registry id for
//                                       a loopback caller, the ids bound to the caller's key
//                                       (ascending) for a key holder; null when there are none
//   GET    /api/toolboxes               {"toolboxes": [{"id","name","source"}...]} (listToolboxes
//                                       over the context's toolboxes root)
//   DELETE /api/toolboxes/library/<id>  removeLibraryToolbox; any error 404 with its text
//   POST   /api/toolboxes               always 410 (toolbox creation moved elsewhere); the body
//                                       is not read
//   GET    /api/profile                 the NodeProfile record
//   GET    /api/service                 {"mode","modes","os":"linux","ostrelInstalled"}
//   POST   /api/service                 {"mode"} -> setRunMode; its error 409; success
//                                       {"mode": the mode now in force, "ok": true}
//
// Capabilities are enforced by the gate in front of the route table; these handlers only do
// their own work. Map-built answers list their keys in ascending order.
#pragma once

#include "manager/api/api.hpp"

namespace kessimbar::manager {

// Installs the handlers above into ctx.routes.
void installListingRoutes(ApiContext& ctx);

}  // namespace kessimbar::manager
