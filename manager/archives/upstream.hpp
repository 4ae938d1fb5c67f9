// Publishing a hosted archive to an outside upstream repository ("synthetic-origin").
//
// setArchiveUpstream points the archive's git remote "upstream" at a URL and records the flag
// branch (the upstream branch that receives the archive's main), the upstream's main line and
// the name of the credential secret in kessimbar.json. publishFlagBranch fetches the upstream
// flag branch into refs/kess/flag-lease and force-pushes main there only while the branch is
// still where that fetch saw it (git's --force-with-lease); one lock per archive path covers
// fetch, lease and push, so two publishes never push with the same stale lease.
// upstreamStatus fetches the upstream main line and flag branch into refs/kess/upstream-main
// and refs/kess/flag-tip and compares them with main; it takes no lock.
//
// Git that talks to the upstream runs with GIT_TERMINAL_PROMPT=0 (never waits for typing) and
// GIT_ALLOW_PROTOCOL limited to https, http, ssh, git and file. A credential secret of the
// "_manager" store reaches git through an askpass script that prints $KESSIMBAR_GIT_PW; the
// script holds no secret and is removed when the call returns.
//
// The URL rule for callers that take URLs from requests is here too (checkUpstreamURL; branch
// names go through checkBranchName of the git runner), with redactURLCredentials for every text
// that shows a URL or a git error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/archives/store.hpp"

namespace kessimbar::manager {

inline constexpr std::string_view kAskpassScript = "#!/bin/sh\nprintf '%s\\n' \"$KESSIMBAR_GIT_PW\"\n";

// The environment entries for git that talks to a remote: no terminal prompt, and only the
// https, http, ssh, git and file transports.
std::vector<std::string> remoteGitEnv();

common::Result<ArchiveMeta> setArchiveUpstream(const std::string& archiveDir,
                                               const std::string& url,
                                               const std::string& flagBranch,
                                               const std::string& upstreamBranch,
                                               const std::string& credentialSecret);

// No error and no git for an archive that is not a synthetic origin.
common::Status publishFlagBranch(const std::string& archiveDir);

// A new askpass script ("kess-askpass-*.sh", 0700) in $TMPDIR, else /tmp; its path.
common::Result<std::string> writeAskpassScript();

// The status object: only "role" for an archive that is not a synthetic origin.
common::Result<common::json::Value> upstreamStatus(const std::string& archiveDir);

// Refusal text for a URL a caller may not give, or nullopt: no URL beginning with "-"; a
// caller that is not on the loopback interface only https, http, ssh, git or scp-like
// ("user@host:path") URLs.
std::optional<std::string> checkUpstreamURL(std::string_view url, bool loopbackCaller);

// The text with the user information of every "scheme://user:password@" URL in it replaced
// ("user:xxxxx@", or "xxxxx@" when there is no password).
std::string redactURLCredentials(std::string_view text);

}  // namespace kessimbar::manager
