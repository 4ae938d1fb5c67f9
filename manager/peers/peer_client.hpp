// The HTTPS clients with which this manager talks to another manager.
//
// peerClient: mutual TLS toward one peer. The manager identity certificate is presented
// whenever the peer asks for one; the peer's certificate is accepted only when the SHA-256 of
// its first certificate's DER equals the pin (an empty pin matches nothing). Handshake
// failures read "peer presented no certificate" or "peer certificate does not match the pinned
// fingerprint" inside the request's error. Each request opens and closes its own connection.
//
// The pairing steps built on it:
//   - probePeerAt: GET /api/info at one address accepting any certificate (the first look at
//     a manager), returning the fingerprint and DER of the certificate it presented and the
//     decoded /api/info object, read with the peer cap of 1 MiB (a longer answer is cut and so
//     is not a manager API). probePeer tries one port, or with port 0 the API ports in order.
//   - redeemPeerGrant: POST /api/pair with kind "manager", the code and this machine's label,
//     pinned to the probed fingerprint; the answer's fingerprint is the key enrolled there.
// Every URL puts an IPv6 literal host in square brackets; error texts show the host as given.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "manager/trust/manager_cert.hpp"
#include "net/https_client.hpp"

namespace kessimbar::manager {

inline constexpr std::chrono::milliseconds kPeerProbeTimeout{5000};
inline constexpr std::chrono::milliseconds kPeerCheckTimeout{5000};
inline constexpr std::chrono::milliseconds kPeerRedeemTimeout{10000};

// The manager identity as PEM, as the TLS clients and servers take it.
struct IdentityPem {
  std::string cert;  // the chain, leaf first
  std::string key;
};
IdentityPem identityPem(const ManagerIdentity& identity);

// Client options toward one peer: the identity presented, the peer pinned.
net::ClientOptions peerClient(std::string_view pin, std::chrono::milliseconds timeout,
                              const ManagerIdentity& identity);

struct ProbeResult {
  std::string fingerprint;
  std::string certificate;   // DER of the certificate presented
  common::json::Value info;  // the /api/info object
  int port = 0;              // the port that answered
};

common::Result<ProbeResult> probePeerAt(std::string_view host, int port,
                                        const ManagerIdentity& identity,
                                        std::chrono::milliseconds timeout = kPeerProbeTimeout);

// port 0: each of `ports` in order; the first that answers wins. When all fail:
// "no manager answered at <host> (ports [...]): <the last port's error>".
common::Result<ProbeResult> probePeer(std::string_view host, int port,
                                      const ManagerIdentity& identity,
                                      const std::vector<std::uint16_t>& ports,
                                      std::chrono::milliseconds timeout = kPeerProbeTimeout);

common::Result<std::string> redeemPeerGrant(std::string_view host, int port, std::string_view pin,
                                            std::string_view pairingCode, std::string_view label,
                                            const ManagerIdentity& identity,
                                            std::chrono::milliseconds timeout = kPeerRedeemTimeout);

}  // namespace kessimbar::manager
