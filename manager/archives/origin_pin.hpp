// Pinning a git remote to one certificate's public key.
//
// The manager and its peers present self-signed certificates, so a working copy that talks to
// one of them turns certificate verification off for exactly that URL and pins the key
// instead: git then talks to the URL only when the server presents that public key.
//   http.<url>.pinnedPubkey = "sha256//" + base64(SHA-256 of the DER SubjectPublicKeyInfo)
//   http.<url>.sslVerify    = false
// The pin is written first, so the copy is never left trusting any certificate for the URL.
// Used for new origins seeded from a checkout, for checkouts from peers and for re-linking.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::manager {

// "sha256//<base64>" for a DER certificate. Error: "parse certificate: ..." for bad DER.
common::Result<std::string> pinnedPubkeyFor(std::string_view certDer);

// Writes the two per-URL settings into the git configuration of `workDir`. Errors: the
// certificate's, or the git runner's text.
common::Status pinOriginCertificate(const std::string& workDir, std::string_view url,
                                    std::string_view certDer);

}  // namespace kessimbar::manager
