// Making checkouts: cloning a peer's hosted archive, this manager's own hosted archive or a
// plain git URL into a new directory, and registering the result.
//
//   checkoutFromPeer   probes the peer afresh (its certificate must still have the stored
//                      fingerprint), then clones https://<peer>/git/<id> with the manager
//                      identity as client certificate and the probed certificate's public key
//                      pinned for that URL, all written into the new repository's
//                      configuration so later pulls and pushes present the same identity.
//                      When the peer's git endpoint refuses the key (git reports "The requested
//                      URL returned error: 401/403" for that URL), it asks the peer once for a
//                      read right for this manager's own key, removes the failed clone's
//                      directory and clones again.
//   checkoutFromLocal  clones the bare archive from disk, then points origin at this manager's
//                      own /git/ URL with its certificate pinned.
//   cloneFromURL       a plain clone of an outside URL (end-of-options marker before the URL).
// Git that talks to a remote runs with remoteGitEnv(); URL credentials are redacted in every
// error text. No lock is held while git runs; the registry locks itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "manager/checkouts/registry.hpp"
#include "manager/peers/peer_client.hpp"
#include "manager/peers/peers.hpp"
#include "manager/trust/manager_cert.hpp"

namespace kessimbar::manager {

inline constexpr std::chrono::milliseconds kSelfGrantTimeout{10000};

// What the checkout operations need from the daemon.
struct CheckoutContext {
  CheckoutRegistry& registry;
  const ManagerIdentity& identity;
  int apiPort = 0;  // this manager's API port (origins of local checkouts)
  std::chrono::milliseconds probeTimeout = kPeerProbeTimeout;
  std::chrono::milliseconds grantTimeout = kSelfGrantTimeout;
};

// Errors: "invalid toolbox id %q"; "peer unreachable: %w"; "the manager at %s:%d no longer
// matches the pinned fingerprint — refusing"; "peer refused (%v) and self-granting read
// failed: %v"; the clone's error; the registry's error (the clone then stays on disk).
common::Result<Checkout> checkoutFromPeer(CheckoutContext& ctx, const Peer& peer,
                                          std::string_view toolboxId, const std::string& dir);

// Errors: archivePath's; "no hosted archive for %s on this manager"; the clone's; the origin
// setting's (the new directory is removed); the registry's (the clone stays).
common::Result<Checkout> checkoutFromLocal(CheckoutContext& ctx, std::string_view toolboxId,
                                           const std::string& dir);

// POST /api/archives/<id>/rights {"fingerprint","mode","allow":true} on the peer, pinned to
// it. Errors: the transport's unchanged; "HTTP %d: %s" (status, trimmed body) for non-200.
common::Status grantSelfArchiveRight(const CheckoutContext& ctx, const Peer& peer,
                                     std::string_view toolboxId, std::string_view mode,
                                     std::string_view fingerprint);

// git clone -- <url> <dir>, with remoteGitEnv(). Error: the git runner's text, redacted.
common::Status cloneFromURL(const std::string& url, const std::string& dir);

// Runs git <verb> ("pull" or "push") in a checkout with remoteGitEnv(). Error: redacted.
common::Status runCheckoutGit(const std::string& dir, const std::string& verb);

// Whether a failed clone's text says that the git endpoint at `url` refused the caller: git's
// "fatal: unable to access '<url>...': The requested URL returned error: 401" (or 403) line.
// A "403" anywhere else (the directory's name, say) does not count.
bool gitRefusedAccess(std::string_view errorText, std::string_view url);

}  // namespace kessimbar::manager
