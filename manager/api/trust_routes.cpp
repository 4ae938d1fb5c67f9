// The information, pairing, client and binding routes of the API.
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/words/nickname.hpp"
#include "manager/api/api.hpp"
#include "manager/discovery/netif.hpp"
#include "manager/secrets/secrets.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

json::Value notFoundOK(std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  v["ok"] = false;
  return v;
}

// The machine's IPv4 addresses for GET /api/info. Listing the interfaces takes a netlink
// exchange and a socket per interface, which would cost more than the rest of the answer; a
// list taken less than a second ago is answered again.
std::vector<std::string> recentLocalAddresses() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mu;
  static Clock::time_point takenAt;
  static std::vector<std::string> addresses;
  static bool taken = false;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    if (taken && now - takenAt < std::chrono::seconds(1)) return addresses;
  }
  std::vector<std::string> fresh = getLocalIPv4Addresses();
  std::lock_guard lock(mu);
  addresses = fresh;
  takenAt = now;
  taken = true;
  return fresh;
}

void getInfo(ApiCall& c) {
  const DiscoverySources& given = c.ctx.discoverySources;
  DiscoveryInfo info =
      given.localAddresses
          ? BuildDiscoveryInfo(c.ctx.httpPort, c.ctx.discoveryPort, c.ctx.certFingerprint, given)
          : BuildDiscoveryInfo(c.ctx.httpPort, c.ctx.discoveryPort, c.ctx.certFingerprint,
                               DiscoverySources{given.managerName, recentLocalAddresses});
  writeJSON(c.w, 200, toJSON(info));
}

void postPairNew(ApiCall& c) {
  if (!c.ctx.pairing) return writeJSONError(c.w, 503, "pairing is not available");
  auto minted = c.ctx.pairing->Mint();
  if (!minted) return writeJSONError(c.w, 500, minted.error().message());
  json::Value v = json::Value::object();
  v["code"] = minted->code;
  v["expiresAt"] = minted->expiresAt;
  writeJSON(c.w, 200, v);
}

void postPair(ApiCall& c) {
  std::string code, label, kind;
  if (auto st = decodeStrings(c.r, {{"pairingCode", code}, {"label", label}, {"kind", kind}});
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  const std::string fp = presentedFingerprint(c.info);
  if (fp.empty()) {
    return writeJSONError(c.w, 400,
                          "pairing enrolls your identity key — the client must present its "
                          "identity certificate (mutual TLS)");
  }
  if (!c.ctx.pairing || !c.ctx.keys) return writeJSONError(c.w, 503, "pairing is not available");
  if (!c.ctx.pairing->Consume(code)) {
    return writeJSONError(c.w, 401, "invalid or expired pairing code");
  }
  if (auto st = c.ctx.keys->Enroll(fp, label, kind); !st) {
    // A refused kind or fingerprint is the caller's fault; a store that could not be written
    // is ours.
    const std::string& msg = st.error().message();
    const bool callerFault =
        msg.starts_with("unknown client kind") || msg.starts_with("fingerprint must be");
    return writeJSONError(c.w, callerFault ? 400 : 500, msg);
  }
  log::printf("pair: enrolled {} key {} ({}) label={}", kind.empty() ? std::string("client") : kind,
              common::words::Nickname(fp), fp.substr(0, 12), common::goQuote(label));
  json::Value v = json::Value::object();
  v["fingerprint"] = fp;
  writeJSON(c.w, 200, v);
}

void getClients(ApiCall& c) {
  json::Value list = json::Value::array();
  if (c.ctx.keys) {
    for (const auto& key : c.ctx.keys->List()) {
      json::Value item = toJSON(key);
      item["nickname"] = common::words::Nickname(key.fingerprint);
      list.push_back(std::move(item));
    }
  }
  json::Value v = json::Value::object();
  v["clients"] = std::move(list);
  writeJSON(c.w, 200, v);
}

void deleteClient(ApiCall& c) {
  if (!c.ctx.keys) return writeJSONError(c.w, 503, "key store is not available");
  std::string_view prefix =
      std::string_view(c.r.path()).substr(std::string_view("/api/clients/").size());
  auto fp = c.ctx.keys->Resolve(prefix);
  if (!fp) {
    return writeJSON(c.w, 404,
                     notFoundOK("no unique key matches that fingerprint prefix (min 12 chars)"));
  }
  auto revoked = c.ctx.keys->Revoke(*fp);
  if (!revoked) return writeJSONError(c.w, 500, revoked.error().message());
  if (!*revoked) return writeJSON(c.w, 404, notFoundOK("no such client"));
  if (c.ctx.bindings) {
    if (auto st = c.ctx.bindings->RemoveClient(*fp); !st) {
      return writeJSONError(c.w, 500, st.error().message());
    }
  }
  writeJSON(c.w, 200, okAnswer());
}

void postBindings(ApiCall& c) {
  std::string clientId, serverId;
  if (auto st = decodeStrings(c.r, {{"clientId", clientId}, {"serverId", serverId}}); !st) {
    return writeDecodeError(c.w, st.error());
  }
  if (clientId.empty() || serverId.empty()) {
    return writeJSONError(c.w, 400, "clientId and serverId are required");
  }
  if (!c.ctx.keys || !c.ctx.bindings) return writeJSONError(c.w, 503, "key store is not available");
  std::string fp;
  if (auto resolved = c.ctx.keys->Resolve(clientId)) {
    fp = *resolved;
  } else if (c.ctx.keys->Has(clientId)) {
    fp = clientId;
  } else {
    return writeJSONError(c.w, 404,
                          "no unique approved key matches (fingerprint or ≥12-char prefix)");
  }
  // serverInstanceExists refuses ids that could not name a folder; the registry never holds one.
  const bool exists = serverInstanceExists(serverId) ||
                      (c.ctx.registry && c.ctx.registry->GetServer(serverId).has_value());
  if (!exists) return writeJSONError(c.w, 404, "no such server");
  if (auto st = c.ctx.bindings->Bind(serverId, fp); !st) {
    return writeJSONError(c.w, 500, st.error().message());
  }
  log::printf("bindings: granted {} management of {}", fp, serverId);
  writeJSON(c.w, 200, okAnswer());
}

}  // namespace

void installTrustRoutes(ApiContext& ctx) {
  ctx.routes["GET /api/info"] = getInfo;
  ctx.routes["POST /api/pair/new"] = postPairNew;
  ctx.routes["POST /api/pair"] = postPair;
  ctx.routes["GET /api/clients"] = getClients;
  ctx.routes["DELETE /api/clients/"] = deleteClient;
  ctx.routes["POST /api/bindings"] = postBindings;
}

}  // namespace kessimbar::manager
