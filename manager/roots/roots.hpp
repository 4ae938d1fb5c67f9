// The daemon's toolboxes root and server source, resolved once at start-up.
//
// Toolboxes root: TOOLBOXES_ROOT made absolute; else "../../toolboxes" from the executable's
// folder when that folder exists (a development layout); else the bundle's toolboxes; else
// "toolboxes" when the executable's path is unknown; else the development path anyway.
// Server source: KESSIMBAR_SERVER_SOURCE made absolute; else the bundle's server tarball; else
// "server" when the executable's path is unknown; else "../../server" from the executable.
// Neither ever fails.
#pragma once

#include <string>

namespace kessimbar::manager {

std::string resolveToolboxesRoot();
std::string resolveServerSource();

}  // namespace kessimbar::manager
