// The private-vault routes: salt, unlock, launch, lock and create (see vault_routes.hpp).
#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/port.hpp"
#include "manager/api/api.hpp"
#include "manager/api/vault_routes.hpp"
#include "manager/core/private_server.hpp"
#include "manager/core/restore.hpp"
#include "manager/vault/manager_salt.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

void getSalt(ApiCall& c) {
  auto salt = vault::resolveManagerSalt(*c.ctx.privateVaults);
  if (!salt) return writeJSONError(c.w, 500, salt.error().message());
  json::Value v = json::Value::object();
  v["kdf"] = vault::toJSON(vault::KDFParams{});
  v["salt"] = common::hexEncode(*salt);
  writeJSON(c.w, 200, v);
}

void writeThrottled(net::ResponseWriter& w, vault::UnlockThrottle::Duration remaining) {
  json::Value v = json::Value::object();
  v["error"] = vault::throttleMessage(remaining);
  net::http::fields headers;
  headers.set("Retry-After", vault::retryAfterHeader(remaining));
  writeJSON(w, 429, v, std::move(headers));
}

// Adds the matched private servers that the registry does not hold but that answer on their
// port with their id, as running private rows.
void readoptMatches(ApiContext& ctx, const std::vector<vault::UnlockMatch>& matches) {
  for (const auto& m : matches) {
    if (ctx.registry->GetServer(m.ServerID)) continue;
    auto key = vault::KeyFromHex(m.KeyHex);
    if (!key || !common::validPort(m.Port)) continue;
    const int port = static_cast<int>(m.Port);
    const std::string serverDir = common::pathJoin({m.VaultDir, "server"});
    const bool alive = ctx.privateServerProbe
                           ? ctx.privateServerProbe(port, *key, m.ServerID, serverDir)
                           : privateServerAlive(port, *key, m.ServerID, serverDir);
    if (!alive) continue;
    std::optional<std::string> name;
    if (!m.Name.empty()) name = m.Name;
    ctx.registry->adoptInternal(m.ServerID, port, name, std::nullopt, true);
    log::printf("private/unlock: re-adopted running private server {} on :{}", m.ServerID, port);
  }
}

void postUnlock(ApiCall& c) {
  std::string keyText;
  if (auto st = decodeStrings(c.r, {{"keyHex", keyText}}); !st) {
    return writeDecodeError(c.w, st.error());
  }
  auto key = vault::KeyFromHex(keyText);
  if (!key) {
    return writeJSONError(c.w, 400,
                          "keyHex must be a 32-byte hex key (derive it from the salt endpoint)");
  }
  const std::string addr = vault::clientAddress(c.info.remoteAddr);
  std::vector<vault::UnlockMatch> matches;
  {
    auto serial = c.ctx.unlockBackoff.serialize(addr);
    const auto remaining =
        c.ctx.unlockBackoff.retryAfter(addr, vault::UnlockThrottle::Clock::now());
    if (remaining > vault::UnlockThrottle::Duration::zero()) {
      return writeThrottled(c.w, remaining);
    }
    matches = c.ctx.privateVaults->UnlockWithKey(*key);
    const auto counts = c.ctx.privateVaults->Counts();
    log::printf("private/unlock: probe from {} — {} vault(s) known ({} locked), {} matched", addr,
                counts.total, counts.locked, matches.size());
    if (!matches.empty()) {
      c.ctx.unlockBackoff.recordSuccess(addr);
    } else {
      c.ctx.unlockBackoff.recordFailure(addr, vault::UnlockThrottle::Clock::now());
    }
  }
  readoptMatches(c.ctx, matches);
  json::Value list = json::Value::array();
  for (const auto& m : matches) list.push_back(vault::toJSON(m));
  json::Value v = json::Value::object();
  v["unlocked"] = std::move(list);
  writeJSON(c.w, 200, v);
}

void postLaunch(ApiCall& c) {
  LaunchPrivateOptions opts;
  if (auto st = decodeJSON(c.r, [&](json::ObjectReader& rd) {
        return bindLaunchPrivateOptions(rd, opts);
      });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  if (!isLoopbackRequest(c.info) && !c.ctx.privateVaults->VerifyKey(opts.VaultDir, opts.KeyHex)) {
    return writeJSONError(c.w, 401,
                          "unauthorized: launch requires the unlocked vault's key (unlock first)");
  }
  auto result =
      LaunchPrivateServer(opts.VaultDir, opts.KeyHex, *c.ctx.privateVaults, *c.ctx.registry);
  if (!result) {
    log::printf("Private launch failed: {}", result.error().message());
    return writeJSONError(c.w, 500, result.error().message());
  }
  writeJSON(c.w, 200, toJSON(*result));
}

void postLock(ApiCall& c) {
  std::string vaultDir;
  if (auto st = decodeStrings(c.r, {{"vaultDir", vaultDir}}); !st) {
    return writeDecodeError(c.w, st.error());
  }
  json::Value v = json::Value::object();
  if (!vaultDir.empty()) {
    v["locked"] = c.ctx.privateVaults->Lock(vaultDir);
  } else {
    v["lockedCount"] = c.ctx.privateVaults->LockAll();
  }
  writeJSON(c.w, 200, v);
}

void postCreate(ApiCall& c) {
  CreatePrivateOptions opts;
  if (auto st = decodeJSON(c.r, [&](json::ObjectReader& rd) {
        return bindCreatePrivateOptions(rd, opts);
      });
      !st) {
    return writeDecodeError(c.w, st.error());
  }
  auto result = CreatePrivateServer(opts, *c.ctx.privateVaults, c.ctx.toolboxesRoot,
                                    c.ctx.serverSource, *c.ctx.registry);
  if (!result) {
    log::printf("Private create failed: {}", result.error().message());
    return writeJSONError(c.w, 500, result.error().message());
  }
  writeJSON(c.w, 200, toJSON(*result));
}

}  // namespace

void installPrivateRoutes(ApiContext& ctx) {
  ctx.routes["GET /api/private/salt"] = getSalt;
  ctx.routes["POST /api/private/unlock"] = postUnlock;
  ctx.routes["POST /api/private/launch"] = postLaunch;
  ctx.routes["POST /api/private/lock"] = postLock;
  ctx.routes["POST /api/private/servers"] = postCreate;
}

}  // namespace kessimbar::manager
