#include "manager/trust/capabilities.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "common/crypto.hpp"
#include "net/loopback.hpp"

namespace kessimbar::manager {

namespace {

bool isAnyOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

bool isOrUnder(std::string_view path, std::string_view base) {
  if (path == base) return true;
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// Go's net.SplitHostPort host part; nullopt when the text does not split.
std::optional<std::string_view> splitHost(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    std::string_view host = addr.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
  }
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string_view> requiredCapability(std::string_view method, std::string_view path) {
  const bool get = method == "GET";
  if (isOrUnder(path, "/peer")) return kCapGrant;
  if (path == "/api/pair/new" || path == "/api/bindings") return kCapGrant;
  if (isOrUnder(path, "/api/clients")) return kCapGrant;
  if (isOrUnder(path, "/api/peers")) return kCapGrant;
  if (isAnyOf(path, {"/api/pair", "/api/shutdown", "/api/private/salt", "/api/private/launch",
                     "/api/private/unlock"})) {
    return std::nullopt;
  }
  if (path.starts_with("/api/archives")) {
    return path.ends_with("/rights") ? kCapGrant : kCapArchive;
  }
  if (path.starts_with("/api/checkouts")) return kCapArchive;
  if (get && path == "/api/points") return kCapObserve;
  if (path.starts_with("/api/manager/secrets") || parseSecretsPath(path)) return kCapSecrets;
  if (get && path.starts_with("/api/servers/") && path.ends_with("/export")) return kCapArchive;
  if (!get) return kCapManage;
  if (isAnyOf(path, {"/api/profile", "/api/service", "/api/instances", "/api/my-servers",
                     "/api/servers/lifecycle"})) {
    return kCapObserve;
  }
  return std::nullopt;
}

bool isLoopbackAddress(std::string_view remoteAddr) {
  return net::isLoopbackIP(splitHost(remoteAddr).value_or(remoteAddr));
}

std::string presentedFingerprint(const RequestInfo& r) {
  if (!r.tls) return {};
  if (!r.peerFingerprint.empty()) return r.peerFingerprint;
  if (r.peerCertDER.empty()) return {};
  return common::sha256Hex(r.peerCertDER);
}

CallerIdentity apiAuthorized(const RequestInfo& r, AuthorizedKeys* keys) {
  if (isLoopbackRequest(r)) return {"", true};
  if (keys != nullptr) {
    std::string fp = presentedFingerprint(r);
    if (!fp.empty() && keys->Has(fp)) return {std::move(fp), true};
  }
  return {"", false};
}

bool callerCanManage(const RequestInfo& r, AuthorizedKeys* keys, const ServerBindings* bindings,
                     std::string_view serverId) {
  if (isLoopbackRequest(r)) return true;
  const CallerIdentity who = apiAuthorized(r, keys);
  if (!who.allowed || who.keyId.empty() || bindings == nullptr) return false;
  return bindings->CanManage(serverId, who.keyId);
}

std::optional<SecretsPath> parseSecretsPath(std::string_view path) {
  constexpr std::string_view prefix = "/api/servers/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(rest.substr(start));
      break;
    }
    parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  if (parts[1] != "secrets" || parts[0].empty()) return std::nullopt;
  SecretsPath out{std::string(parts[0]), {}};
  if (parts.size() == 3) out.secretName = parts[2];
  return out;
}

}  // namespace kessimbar::manager
