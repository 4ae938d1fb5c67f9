// Well-known folders and the executable's own location.
//
// Linux stand-ins for the folders the programs were first written against:
//   roaming application data  -> $APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share
//   local application data    -> $LOCALAPPDATA, else as roaming
//   ProgramData               -> $ProgramData; else /var/lib for the superuser; else
//                                $XDG_STATE_HOME, else $HOME/.local/state (a daemon run by a
//                                user must read the machine data its user provisioned)
//   ProgramFiles              -> $ProgramFiles, else /opt
//   temporary folder for logs -> a per-user folder "kessimbar-<uid>" (0700, owned by us) under
//                                $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp
//   system temporary folder   -> $TMPDIR, else /tmp
// Nothing is cached: each call reads the environment anew.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::platform {

// The value of an environment variable, "" when unset.
std::string getEnv(std::string_view name);

// Absolute path of the running executable (/proc/self/exe), or an error. Once the file we run
// from has been replaced or removed (an upgrade in place), the kernel names it
// "<path> (deleted)": the path is then given without that suffix, where an upgrade has put the
// new executable (nothing may be there).
common::Result<std::string> executablePath();
// The directory of the running executable, "" when it cannot be determined.
std::string executableDir();

// Remembers the path this program was started from; main calls it first, with argv[0], before
// anything changes the working directory. That path is argv[0] made absolute against the
// working directory when it holds a "/", else the first executable of that name on PATH (as
// the exec family looks it up); it is kept only when it is the very file that runs now, so an
// argv[0] that names something else is ignored. A later call replaces it.
void rememberStartPath(std::string_view argv0);
// The path to start this program by (to register or run it): the remembered start path while
// a regular file is there — after an upgrade that renamed the running file away, that is the
// new file put in its place — else executablePath(). Symbolic links are not resolved.
common::Result<std::string> programPath();

// The user's home directory: $HOME; an error when it is unset or empty.
common::Result<std::string> homeDir();

// The roaming application data folder (see above); an error only when no variable names it
// and the home directory is unknown.
common::Result<std::string> roamingAppDataDir();
common::Result<std::string> localAppDataDir();
// The machine-wide data folder (see above); "" only for a user whose home directory is unknown.
std::string programDataDir();
std::string programFilesDir();

// The system temporary folder, as programs conventionally find it: $TMPDIR, else /tmp.
std::string systemTempDir();

// The per-user folder for log files that would otherwise go to the shared temporary folder.
// Created 0700 when missing; refused when it exists but is not a directory owned by this user,
// or when it is a symbolic link. Its mode is put back to 0700 when it drifted.
common::Result<std::string> userTempDir();
// The path userTempDir uses, computed without creating or checking anything.
std::string userTempDirPath();

}  // namespace kessimbar::platform
