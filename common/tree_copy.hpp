// Folders made below a root and trees copied without following symbolic links.
//
// mkdirBelow creates a folder and its missing parents below a root, refusing to pass through
// anything that is not a real folder. copyFile and copyDir copy files and trees; a symbolic link
// is recreated with the same text, never followed, so a copy cannot reach outside its source or
// write outside its destination through a link. None of them logs or keeps state.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.hpp"

namespace kessimbar::common {

// Creates `target` and its missing parents below `root` with `mode`, refusing to pass through
// anything that is not a real folder: a symbolic link on the way is the error
// "mkdir <path>: too many levels of symbolic links" (ELOOP), another kind of entry
// "mkdir <path>: not a directory" (ENOTDIR). root must exist; target must equal root or lie
// below it (both clean).
Status mkdirBelow(const std::string& root, const std::string& target, mode_t mode);

// Copies a tree without following symbolic links (folders get their mode | 0700).
Status copyDir(const std::string& source, const std::string& dest);
// Copies one file: parents created 0755, destination created or truncated with the source's
// permission bits; a symbolic link at either end is refused (ELOOP).
Status copyFile(const std::string& source, const std::string& dest);

}  // namespace kessimbar::common
