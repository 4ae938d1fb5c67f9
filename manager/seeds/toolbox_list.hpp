// The launchable toolboxes the launch picker offers (the web console and the setup wizard).
//
// listToolboxes lists the seed library's rows first (source "library", in the library's order),
// then the toolboxes root's entries in ascending name order (source "root"):
//   - a folder whose toolbox.json can be read: id = the folder name, name = the file's "name"
//     when it parses and is non-empty, else the folder name; folders without a readable
//     toolbox.json are left out;
//   - a file "<id>.kpak": name = its manifest's non-empty name, else the id;
//   - anything else is left out.
// A root entry whose id a library seed already has is hidden by that seed (only library ids
// hide: a root seed and a root folder of one id both appear). An unreadable root gives the
// library rows alone. It never fails and keeps no state.
#pragma once

#include <string>
#include <vector>

#include "manager/seeds/toolbox_library.hpp"

namespace kessimbar::manager {

// The rows over the toolboxes root that resolveToolboxesRoot() names.
std::vector<ToolboxInfo> listToolboxes();
// The rows over the given toolboxes root (the daemon passes the root it resolved at start-up).
std::vector<ToolboxInfo> listToolboxesIn(const std::string& toolboxesRoot);

}  // namespace kessimbar::manager
