// The archive store: hosted toolboxes as bare git repositories under "<instances root>/_archives".
//
// One archive per toolbox id, named "<id>.git", created with the initial branch main and with
// http.receivepack set so git's smart-HTTP backend accepts pushes. Each archive may hold
// "kessimbar.json" (ArchiveMeta) at its top: role "origin", "mirror" or "synthetic-origin",
// the upstream record of a synthetic origin, and the creation time.
//
//   - archivePath checks the id (validArchiveID) and never looks at the disk; every other
//     function takes ids through it, so an id becomes at most one path element.
//   - listArchives returns the ids of real archive folders only (a directory, not a symlink,
//     named "<valid id>.git"), sorted; a missing root is an empty list.
//   - readArchiveMeta never fails: a missing, unreadable or broken file reads as role "origin";
//     in a well-formed file a value of the wrong type is skipped and the rest is taken.
//   - writeArchiveMeta replaces the file atomically (two-space JSON and a newline, 0644).
//   - hostFromCheckout seeds a freshly created origin from a local git working copy and, when
//     that copy has no origin yet, adds this manager as its origin with the manager's
//     certificate pinned (pinOriginCertificate). The copy must be a repository of its own
//     (requireOwnRepository): a folder inside another repository never publishes that one.
// No state and no locks: creation relies on the existence check; publishing serialises itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::manager {

struct ArchiveUpstream {
  std::string flagBranch;
  std::string upstreamBranch;  // "" means "main"
  std::string credentialSecret;

  // The upstream's main line: upstreamBranch, or "main" when empty.
  std::string upstreamBranchOrMain() const;
};

struct ArchiveMeta {
  std::string role = "origin";
  std::optional<ArchiveUpstream> upstream;
  std::string createdAt;  // RFC 3339 UTC with seconds; "" when absent
};

inline constexpr std::string_view kRoleOrigin = "origin";
inline constexpr std::string_view kRoleMirror = "mirror";
inline constexpr std::string_view kRoleSyntheticOrigin = "synthetic-origin";

// "<instances root>/_archives", or the instances root's error.
common::Result<std::string> archivesRoot();

// "<archives root>/<id>.git". Error: "invalid toolbox id %q", or the instances root's error.
common::Result<std::string> archivePath(std::string_view toolboxId);

// Creates the bare archive; its path. Errors: archivePath's, "archive for %s already exists",
// or the git runner's text (a failed http.receivepack setting removes the new folder).
common::Result<std::string> createArchive(std::string_view toolboxId);

// The sorted ids of the hosted archives.
common::Result<std::vector<std::string>> listArchives();

ArchiveMeta readArchiveMeta(const std::string& archiveDir);
common::Status writeArchiveMeta(const std::string& archiveDir, const ArchiveMeta& meta);
// The bytes writeArchiveMeta writes.
std::string encodeArchiveMeta(const ArchiveMeta& meta);

// "now" in the form of ArchiveMeta::createdAt.
std::string archiveTimestampNow();

// What a checkout must be before it is hosted: its toolbox.json carries `toolboxId`, and it is
// a git repository of its own. Errors: "%s is not a toolbox checkout (no toolbox.json)",
// "toolbox.json has no readable id", "checkout carries id %s, not %s — refusing to host under a
// different identity", "the checkout is not a git repo: %w" (requireOwnRepository's refusal;
// no git runs for a folder without a .git folder of its own).
inline constexpr std::string_view kCheckoutNotARepo = "the checkout is not a git repo";
common::Status checkHostableCheckout(std::string_view toolboxId, const std::string& checkoutDir);

// Seeds the archive of `toolboxId` from the git working copy `checkoutDir`: checks it
// (checkHostableCheckout), pushes its HEAD to main, and when the copy has no origin remote adds
// "https://127.0.0.1:<apiPort>/git/<id>" with `managerCertDer` pinned for that URL.
common::Status hostFromCheckout(int apiPort, std::string_view managerCertDer,
                                std::string_view toolboxId, const std::string& checkoutDir);

}  // namespace kessimbar::manager
