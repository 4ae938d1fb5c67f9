// Where the manager keeps its state and where shipped content lies.
//
// The instances root holds all persistent manager state: KESSIMBAR_INSTANCES_ROOT made absolute,
// else "Kessimbar" in the roaming application data folder (~/.local/share/Kessimbar by default).
// The bundle folder ships beside the executable ("bundle", or KESSIMBAR_BUNDLE_DIR made
// absolute) with an optional "server.tar.gz" and an optional "toolboxes" folder.
// Every function computes its answer anew on each call and creates nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

common::Result<std::string> resolveInstancesRoot();
// The file in the instances root that a running daemon holds locked (manager/daemon.hpp). It
// is the daemon's, not an instance: a file, never a folder, and its leading dot is in no
// generated server id, so the listings of instances (which take folders only) pass it over;
// uninstall --purge removes it with the root.
inline constexpr std::string_view kDaemonLockFile = ".daemon.lock";
// <instances root>/<parts...>, joined as filepath.Join does; the root's error when there is none.
// Parts that come from outside are checked by the caller first.
common::Result<std::string> instancesRootPath(std::initializer_list<std::string_view> parts);

// "" when the executable's own path cannot be determined.
std::string resolveBundleDir();
// The bundle's "server.tar.gz" when it exists and is not a directory, else "".
std::string bundledServerTarball();
// The bundle's "toolboxes" when it is an existing directory, else "".
std::string bundledToolboxesRoot();
// Whether `source` lies strictly below the bundle's toolboxes folder.
bool isBundledToolbox(std::string_view source);

}  // namespace kessimbar::manager
