// Server and toolbox sources, and putting them into a new instance folder.
//
// A server source is a gzip tarball (a name ending in ".tar.gz", compared case-sensitively) or a
// git-clonable folder holding "app.js". A toolbox source is a seed (".kpak"), a folder under the
// bundle's toolboxes (copied), or a git-clonable folder holding "toolbox.json" (cloned).
// Materializing unpacks, copies or clones the source into the destination folder; an unrolled
// seed gets a fresh identity and becomes a git repository with one commit (initToolboxRepo).
//
// Unpacking never writes outside the destination: entries whose cleaned names leave it, and
// symbolic links that lead out of it, are refused with "tarball entry escapes dest: <name>";
// so is any write through or below a symbolic link inside the destination. Where a link leads
// is judged the way the kernel resolves it against what is on disk (links the archive made
// earlier included), when the link is made and for every link again when the extraction ends,
// whether it succeeded or failed, since a later entry can change where an earlier link leads; a
// link whose destination depends on what does not exist yet (a ".." after a missing element) or
// that loops is refused too, and a link refused at the end is removed, so not even a failed
// extraction leaves a link leading out. Hard links, devices and pipes are skipped. Clones put "--" before
// their paths so a path can never be read as an option. Copies never follow symbolic links:
// links are recreated with the same text.
//
// Nothing here logs or keeps state; failures are returned to the caller, which removes the
// half-built instance folder.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

// The identity of the manager's own commits in instance toolboxes (initial seed commit, seed
// updates). The address is on a reserved top-level domain that never resolves.
inline constexpr std::string_view kToolboxCommitterName = "Kessimbar Manager";
inline constexpr std::string_view kToolboxCommitterEmail = "manager@kessimbar.invalid";

// "launch: no server tarball at %s" / "launch: no server source at %s".
common::Status validateServerSource(const std::string& source);
// extractTarball for a ".tar.gz" source, else git clone --quiet -- <source> <dest>.
common::Status materializeServer(const std::string& source, const std::string& dest);

// The library seed of the id when there is one, else <root>/<id>.kpak when that is a file,
// else <root>/<id>. The id must already have passed the id check.
std::string resolveToolboxSource(const std::string& toolboxesRoot, const std::string& toolboxId);
// "no toolbox seed at %s" / "no toolbox at %s".
common::Status validateToolboxSource(const std::string& source);
// Seed: extractKpak + reidSeedInstantiation + initToolboxRepo; bundled folder: copyDir; else
// git clone --quiet -- <source> <dest>.
common::Status materializeToolbox(const std::string& source, const std::string& dest);

// Unpacks a gzip-compressed tar file into dest (created with its parents, 0755). Errors: the
// open error; "gzip %s: %w" for a bad gzip header (nothing is created then); "tarball entry
// escapes dest: %s"; "read tar %s: %w" when the next entry cannot be read; the reader's own
// error ("unexpected EOF" for a cut-off entry) when an entry's bytes cannot be; folder, file and
// link errors unchanged. A failure leaves what was written so far, minus every link leading out.
common::Status extractTarball(const std::string& tarballPath, const std::string& dest);

// Makes dir a git repository with one commit of everything in it, unless it already holds its
// own repository (a ".git" folder). A ".git" of another kind is refused (hasOwnGitFolder).
// Errors: that refusal, "toolbox git init: %w", "toolbox git add: %w", "toolbox initial commit:
// %w".
common::Status initToolboxRepo(const std::string& dir);

}  // namespace kessimbar::manager
