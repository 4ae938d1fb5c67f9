// Per-server TLS certificates.
//
// generateCert gives a server instance its own self-signed certificate: the folder "certs" in
// the instance's server folder (created 0755 with missing parents) receives "cert.pem" (0644,
// one CERTIFICATE block) and "key.pem" (0600, one PKCS #8 PRIVATE KEY block) for the common
// name "kessimbar-<server id>", made with the server template of common/x509.hpp. Key and
// certificate are both made before either file is touched, and both files are staged in
// temporary files before they replace the old pair, so a failure never leaves a new
// certificate beside an old key (or the reverse). An existing pair is replaced on every call.
// Nothing is written through a symbolic link below the server folder: a "certs" that is a link
// fails the call ("mkdir <server>/certs: too many levels of symbolic links").
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/x509.hpp"

namespace kessimbar::manager {

using common::x509::writePEMFile;

// Errors: the folder creation's error unchanged; "generate key: ", "serial: ",
// "create cert: ", "marshal key: " plus the cause; the file writes' errors unchanged
// ("open <path>: ...").
common::Status generateCert(const std::string& serverDir, std::string_view serverId);

}  // namespace kessimbar::manager
