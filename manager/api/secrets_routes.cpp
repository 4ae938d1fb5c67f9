// The secrets routes of a server and of the manager itself (see vault_routes.hpp).
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "manager/api/api.hpp"
#include "manager/api/vault_routes.hpp"
#include "manager/secrets/secrets.hpp"

namespace kessimbar::manager {

namespace json = common::json;
namespace log = common::log;

namespace {

constexpr std::string_view kBadName =
    "invalid secret name (letters, digits, underscore; not starting with a digit)";
constexpr std::string_view kNameRequired = "secret name required in path";
constexpr std::string_view kManagerSecretsPath = "/api/manager/secrets";

json::Value namesAnswer(std::string_view store) {
  json::Value v = json::Value::object();
  v["secrets"] = json::listOrNull(listSecretNames(store));
  return v;
}

// The {name, value} body with the name trimmed; nullopt once an error has been answered.
struct SecretBody {
  std::string name;
  std::string value;
};
std::optional<SecretBody> readSecretBody(ApiCall& c) {
  SecretBody b;
  if (auto st = decodeStrings(c.r, {{"name", b.name}, {"value", b.value}}); !st) {
    writeDecodeError(c.w, st.error());
    return std::nullopt;
  }
  b.name = common::trimSpace(b.name);
  if (!validSecretName(b.name)) {
    writeJSONError(c.w, 400, kBadName);
    return std::nullopt;
  }
  return b;
}

json::Value serverChangeAnswer(std::string_view note) {
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["applied"] = false;
  v["note"] = std::string(note);
  return v;
}

void handleServerSecrets(ApiCall& c) {
  const auto path = parseSecretsPath(c.info.path);
  const std::string serverId = path ? path->serverId : std::string();
  const bool exists = common::validPathID(serverId) &&
                      (serverInstanceExists(serverId) || c.ctx.registry->GetServer(serverId));
  if (!exists) return writeJSONError(c.w, 404, "no such server");
  if (!callerCanManage(c.info, c.ctx.keys.get(), c.ctx.bindings.get(), serverId)) {
    return writeJSONError(c.w, 403, "not authorized to manage this server");
  }
  const std::string& method = c.info.method;
  if (method == "GET") return writeJSON(c.w, 200, namesAnswer(serverId));
  if (method == "POST") {
    auto body = readSecretBody(c);
    if (!body) return;
    if (isReservedSecretName(body->name)) {
      return writeJSONError(c.w, 400,
                            fmt::format("{} is reserved and cannot be set", common::goQuote(body->name)));
    }
    if (auto st = setSecret(serverId, body->name, body->value); !st) {
      return writeJSONError(c.w, 500, st.error().message());
    }
    log::printf("secrets: set {} for {}", body->name, serverId);
    return writeJSON(c.w, 200, serverChangeAnswer("stored; applies on next restart"));
  }
  const std::string name = path->secretName;
  if (name.empty()) return writeJSONError(c.w, 400, kNameRequired);
  if (auto st = deleteSecret(serverId, name); !st) {
    return writeJSONError(c.w, 500, st.error().message());
  }
  log::printf("secrets: deleted {} for {}", name, serverId);
  writeJSON(c.w, 200, serverChangeAnswer("removed; applies on next restart"));
}

void handleManagerSecrets(ApiCall& c) {
  const std::string& method = c.info.method;
  if (method == "GET") return writeJSON(c.w, 200, namesAnswer(kManagerSecretStore));
  if (method == "POST") {
    auto body = readSecretBody(c);
    if (!body) return;
    if (auto st = setSecret(kManagerSecretStore, body->name, body->value); !st) {
      return writeJSONError(c.w, 500, st.error().message());
    }
    log::printf("manager-secrets: set {}", body->name);
    return writeJSON(c.w, 200, okAnswer());
  }
  std::string_view name = std::string_view(c.info.path).substr(kManagerSecretsPath.size());
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) return writeJSONError(c.w, 400, kNameRequired);
  if (auto st = deleteSecret(kManagerSecretStore, name); !st) {
    return writeJSONError(c.w, 500, st.error().message());
  }
  log::printf("manager-secrets: deleted {}", name);
  writeJSON(c.w, 200, okAnswer());
}

}  // namespace

bool validSecretName(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char ch : name.substr(1)) {
    if (!letter(ch) && !(ch >= '0' && ch <= '9') && ch != '_') return false;
  }
  return true;
}

void installSecretsRoutes(ApiContext& ctx) {
  ctx.routes["/api/servers/<id>/secrets"] = handleServerSecrets;
  ctx.routes["/api/manager/secrets"] = handleManagerSecrets;
}

void installVaultRoutes(ApiContext& ctx) {
  installPrivateRoutes(ctx);
  installSecretsRoutes(ctx);
}

}  // namespace kessimbar::manager
