// Whether an HTTPS answer on a local API port comes from this machine's own manager daemon.
//
// The manager certificate on disk ("manager-cert.pem" in the instances root) decides when it
// can: an answer whose TLS leaf certificate has the same SHA-256 fingerprint is this
// machine's daemon, one with another certificate is not. When no certificate was presented
// or the local file cannot be read, the host name the answer reports ("machineHost" of
// /api/info) is compared with this machine's host name instead, ignoring case. The file is
// read on every call; nothing is cached and nothing here fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kessimbar::manager {

// The reported host, trimmed, equals this machine's host name under simple case folding;
// an empty host is false.
bool isSameMachine(std::string_view reportedHost);

// The fingerprint of the first PEM block of manager-cert.pem; nullopt when the root cannot be
// resolved, the file cannot be read or holds no PEM block.
std::optional<std::string> localManagerCertFingerprint();

struct CertMatch {
  bool matches = false;
  bool decided = false;
};
// Undecided when there is no local fingerprint or `presentedDer` is empty.
CertMatch certRawMatchesLocalFile(std::string_view presentedDer);

// `peerCertificatesDer`: the certificates the server presented on the TLS connection the
// answer came over, leaf first; empty when there was no answer, no TLS or no certificate.
// `machineHost`: the host the answer reports.
bool isLocalDaemonResp(std::span<const std::string> peerCertificatesDer,
                       std::string_view machineHost);

}  // namespace kessimbar::manager
