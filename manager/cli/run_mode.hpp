// Run modes: who starts the manager daemon on this machine, and the login registration.
//
//   "manual"        the user starts it (or the companion start page's Start button);
//   "with-manager"  the companion starts it while the desktop application is open;
//   "login"         the daemon starts when this user signs in, through the XDG autostart
//                   entry "KessimbarManager.desktop" (platform/autostart.hpp) whose Exec is
//                   this executable with no arguments;
//   "on-demand", "always"  listed, never selectable here ("always" needs a system service
//                   that this build does not install).
//
// The stored mode is `runMode` of manager-config.json; the autostart entry wins over it:
// serviceRunMode reads "login" whenever a valid entry exists, else "with-manager" when the
// stored mode says exactly that, else "manual". setRunMode validates, changes the registration
// first ("login" writes the entry, "manual"/"with-manager" remove it) and then stores the mode,
// keeping the configuration's other fields; a failed step returns its error and the later steps
// do not run (a failed save leaves the registration changed). No lock: the last writer wins.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/seeds/seed_export.hpp"

namespace kessimbar::manager {

// The autostart entry's id.
inline constexpr std::string_view kLoginEntryName = "KessimbarManager";

// The five options in display order (manual, with-manager, on-demand, login, always); each an
// object with "available", "id", "label", "reason" (keys ascending).
common::json::Value runModeOptions();

// Errors: "mode must be one of manual, with-manager, login, always (on-demand coming soon)";
// for "always": "always-on service is macOS-only for now (Windows service / systemd system unit
// coming soon)"; the registration's and the configuration save's errors unchanged.
common::Status setRunMode(std::string_view mode);

// "login", "with-manager" or "manual" (see above).
std::string serviceRunMode();

// Writes the autostart entry for selfExe(); an existing entry is replaced.
common::Status loginRegister();
// Removes the entry; a missing one is success.
common::Status loginUnregister();
// Whether a valid entry exists.
bool loginRegistered();

// The absolute path to start this program by: the path it was started from while a file is
// there, so after an upgrade that renamed or replaced the running file, the new one; else the
// running executable's own path (platform::programPath). Error "stat <path>: ..." when nothing
// is there any more.
common::Result<std::string> selfExe();

// The daemon's log file when the companion starts it: "kessimbar-manager.log" in the per-user
// temporary folder (platform::userTempDir, created 0700 when missing; its error when refused).
common::Result<std::string> managerLogPath();

// kOstrelDownloadURL (seeds/seed_export.hpp) names the sibling application's download page when
// it is not installed.

// The installed sibling application: "Kessimbar/Ostrel/KessimbarOstrel" under the local
// application data folder, else under the program files folder; the first whose status can be
// read (a directory of that name counts). "" when neither exists.
std::string ostrelAppPath();

// Starts ostrelAppPath() detached (own session, never our zombie), with no arguments, /dev/null
// for its three streams and the child environment (secrets dropped, PATH = childPATH()).
// Errors: "Kessimbar Ostrel isn't installed on this machine — get it at <kOstrelDownloadURL>";
// "could not launch Ostrel: <start error>".
common::Status openOstrelApp();

// Whether the sibling authoring application is installed: the folder Kessimbar/Ostrel in the
// local application data folder exists, or "kessimbar-ostrel" is found on our PATH.
bool ostrelInstalledOnMachine();

}  // namespace kessimbar::manager
