// The manager's identity certificate.
//
// One self-signed server certificate ("kessimbar-manager", the server template of
// common/x509.hpp) and its RSA key, stored as "manager-cert.pem" (0644) and "manager-key.pem"
// (0600) directly in the instances root (created 0700 when missing). The daemon loads the pair
// on start-up, or creates it on the first start. A pair that is incomplete or does not load
// (unreadable, bad PEM, a key of another certificate) is replaced by a new one: the old files
// are first renamed to "<name>.bak" (replacing older backups) and one log line says so, since
// every party that pinned the old fingerprint stops recognising this manager. Both files are
// written through temporary files. The certificate is never renewed; loading ignores validity.
//
// The fingerprint of an identity is the lower-case hexadecimal SHA-256 of its leaf DER
// (certFingerprint), the same value a reader of manager-cert.pem alone computes.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/x509.hpp"

namespace kessimbar::manager {

struct ManagerIdentity {
  common::x509::TlsCertificate cert;
  std::string fingerprint;
};

// "" for an empty chain.
std::string certFingerprint(const common::x509::TlsCertificate& cert);

// Loads the identity from the instances root or creates it. Errors of the root's resolution,
// its creation, key, serial and certificate generation, the writes and the reload are returned
// unchanged.
common::Result<ManagerIdentity> loadOrCreateManagerCert();

// Makes a new pair, writes it to the two paths and loads it back.
common::Result<ManagerIdentity> generateManagerCert(const std::string& certPath,
                                                    const std::string& keyPath);

}  // namespace kessimbar::manager
