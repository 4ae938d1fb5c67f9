// The two ways forward for an instance toolbox that was launched from a seed and so has no
// origin remote: updating it from a newer copy of the same seed, or re-linking it to a hosted
// archive (here or on a peer) so that it is refreshed by pulling from then on.
//
//   seedUpdateInstance  removes every tracked file of <root>/<serverId>/toolbox, unrolls the
//                       seed over it, rewrites toolbox.json (the instance's own "id" kept, a new
//                       "seededFrom" {at, id, name}; sorted keys, two-space indentation, final
//                       line feed, 0644, replaced atomically) and commits everything as
//                       "Update from seed <id>" under kToolboxCommitterName/-Email. Untracked
//                       files stay. The whole seed is checked first (every member name as
//                       unpacking places it, every member's checksum, a manifest that is a JSON
//                       object or null), so such a seed leaves the toolbox untouched; a failure
//                       part-way after that (the disk, the destination) is not undone.
//   relinkInstance      adds the origin "https://127.0.0.1:<api port>/git/<id>" (an archive
//                       hosted here) or "https://<peer host:port>/git/<id>" (after probing the
//                       peer and comparing its certificate with the stored pin), pins the
//                       origin's public key before switching git's name and chain checks off
//                       for that URL, gives a peer's origin the manager identity as client
//                       certificate, fetches main, hard-resets to origin/main, names the
//                       current branch "main" and makes it track origin/main. Any failure
//                       after the origin was added removes the origin and every setting this
//                       call wrote, so the re-link can simply be tried again.
//
// Both act only on a toolbox that holds its own ".git": git would otherwise find an enclosing
// repository and list, reset or re-configure that one. Both refuse a server id that could not
// name one folder under the instances root ("invalid server id") before touching any file; the
// instances root's error comes back unchanged. Git that talks to a remote never waits for a
// password and speaks only the allowed protocols.
//
// No locks: the API routes call these only while the server is stopped. Each git child is
// awaited in turn on the caller's thread.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "manager/peers/peers.hpp"
#include "manager/trust/manager_cert.hpp"

namespace kessimbar::manager {

// Errors: "no toolbox for %s", "instance toolbox.json unreadable", "the instance toolbox is not
// a git repo: %w", "unrolling the new seed: %w", "new seed's toolbox.json: %w", the read and
// write errors unchanged, git's errors of staging and committing.
common::Status seedUpdateInstance(const std::string& serverId, const std::string& seedPath,
                                  const std::string& seedId);

// What a re-link needs from the daemon: its API port (the local origin's URL) and its identity
// (presented when probing a peer).
struct RelinkContext {
  int apiPort = 0;
  const ManagerIdentity& identity;
};

// Errors: "the instance toolbox is not a git repo: %w", "this instance already has an origin —
// it is a topology member, not an unlinked deploy (updates flow by pull)", "invalid toolbox id
// %q", "peer unreachable: %w", "the manager at %s:%d no longer matches the pinned fingerprint —
// refusing", archivePath's error, "no hosted archive for %s on this manager", "fetching the
// origin: %w", git's errors of the other steps unchanged.
common::Status relinkInstance(const RelinkContext& ctx, const std::string& serverId,
                              const std::optional<Peer>& peer, const std::string& toolboxId);

}  // namespace kessimbar::manager
