// Capabilities and caller identity: the request gate's pure decisions.
//
// Every request to the HTTPS API (/api/...), the git endpoint and the peer proxy (/peer/...) is
// judged in two steps: which capability its route demands (requiredCapability, from the method
// and the decoded path alone), and who the caller is. A caller whose TCP peer address is a
// loopback address holds every capability and has an empty key id. Any other caller is known
// only by the SHA-256 fingerprint of the TLS client certificate it presented, and is allowed
// only when that fingerprint is an enrolled AuthorizedKey; it then holds that key's
// capabilities, and may act on one server only when bound to it (ServerBindings).
//
// RequestInfo describes a request the way the listeners capture it, so the API, the git endpoint
// and the peer proxy share these functions. requiredCapability, isLoopbackRequest,
// presentedFingerprint and parseSecretsPath touch no state; apiAuthorized takes the key store's
// lock (Has also stamps lastSeenAt); callerCanManage then takes the bindings store's lock, never
// both at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manager/trust/authorized_keys.hpp"
#include "manager/trust/bindings.hpp"

namespace kessimbar::manager {

struct RequestInfo {
  std::string method{};      // as received, compared case-sensitively
  std::string path{};        // the decoded URL path, without the query
  std::string remoteAddr{};  // the TCP peer: "1.2.3.4:5678", "[::1]:5678" (or a bare address)
  bool tls = false;          // the request arrived over TLS
  // The first certificate the client presented, DER; empty when it presented none. When the
  // listener already hashed it, it may fill peerFingerprint instead (lower-case hex).
  std::string peerCertDER{};
  std::string peerFingerprint{};
};

// The capability a request needs; nullopt when none is needed (anyone may call).
std::optional<std::string_view> requiredCapability(std::string_view method, std::string_view path);
inline std::optional<std::string_view> requiredCapability(const RequestInfo& r) {
  return requiredCapability(r.method, r.path);
}

// Whether the TCP peer address is in 127.0.0.0/8, an IPv4-mapped form of one, or ::1.
bool isLoopbackAddress(std::string_view remoteAddr);
inline bool isLoopbackRequest(const RequestInfo& r) { return isLoopbackAddress(r.remoteAddr); }

// The lower-case hex SHA-256 of the presented client certificate; "" without TLS or without a
// certificate.
std::string presentedFingerprint(const RequestInfo& r);

struct CallerIdentity {
  std::string keyId;  // "" for a loopback caller, else the enrolled fingerprint
  bool allowed = false;
};

// Loopback: allowed with an empty key id. Otherwise allowed when `keys` is given and holds the
// presented fingerprint (stamping its lastSeenAt).
CallerIdentity apiAuthorized(const RequestInfo& r, AuthorizedKeys* keys);

// Whether the caller may act on one server: every loopback caller; a remote caller only when it
// is an enrolled key bound to that server.
bool callerCanManage(const RequestInfo& r, AuthorizedKeys* keys, const ServerBindings* bindings,
                     std::string_view serverId);

struct SecretsPath {
  std::string serverId;
  std::string secretName;  // "" for the list path (and for a trailing slash)
};

// Recognises /api/servers/{id}/secrets and /api/servers/{id}/secrets/{name} (non-empty id).
std::optional<SecretsPath> parseSecretsPath(std::string_view path);

}  // namespace kessimbar::manager
