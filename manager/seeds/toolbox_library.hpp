// The seed library: imported seeds kept in "toolbox-library" under the instances root, one file
// "<toolbox id>.kpak" per toolbox. A launch by toolbox id takes the library's seed before anything
// under the toolboxes root. This module is the read side: where the library is, which seed an id
// names, and the launchable rows it offers. It keeps no state; every call reads the disk anew.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kessimbar::manager {

// One launchable toolbox row; library rows have source "library".
struct ToolboxInfo {
  std::string id;
  std::string name;
  std::string source;
};
// {"id":..., "name":..., "source":...} in field order.
common::json::Value toJSON(const ToolboxInfo& info);

// <instances root>/toolbox-library, or the instances-root error.
common::Result<std::string> toolboxLibraryRoot();

// The library seed of `toolboxId` when it exists as a file (not a folder), else "". An id that
// fails validArchiveID gives "" without touching the disk (ids read from instance files reach
// here too, so a crafted id can never name a path outside the library).
std::string libraryToolboxPath(const std::string& toolboxId);

// The library's seeds in ascending file-name order: every entry that is not a folder and whose
// name ends in ".kpak"; the id is the file name less ".kpak" (whatever the manifest says), the
// name the manifest's non-empty name, else the id. A missing or unreadable library gives no rows.
std::vector<ToolboxInfo> listLibraryToolboxes();

// Deletes the library seed of `toolboxId`. Errors: "invalid toolbox id %q" for an id that fails
// validArchiveID (checked before any path is built), "no library seed for <id>" when there is no
// such file, "remove <path>: <system error>" when the deletion fails.
common::Status removeLibraryToolbox(const std::string& toolboxId);

}  // namespace kessimbar::manager
