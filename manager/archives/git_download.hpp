// Zip downloads of a repository's tree (seed downloads and instance exports).
//
// serveGitArchive writes `git archive --format=zip` of a tree-ish as an attachment
// "<name>.kpak" (the name reduced to letters, digits, ".", "_" and "-", so it can neither end
// the quoted file name nor split the header). The zip goes through a temporary file
// "ks-export-*.kpak" in $TMPDIR (else /tmp) that is removed on every path. The answer carries
// Content-Length (the file's size), so a copy that fails half-way leaves a short body that the
// client detects instead of a complete-looking zip. Errors are JSON {"error": ...}: 500 for the
// temporary file, a missing git or an unreadable result; 409 "git archive: <git's output>"
// when git fails (for example a repository without commits).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http_handler.hpp"

namespace kessimbar::manager {

// `extraEnv` ("NAME=value") is applied after git's environment.
void serveGitArchive(net::ResponseWriter& w, const std::string& repoDir,
                     const std::string& treeish, const std::string& downloadName,
                     const std::vector<std::string>& extraEnv);

std::string sanitizeDownloadName(std::string_view name);

}  // namespace kessimbar::manager
