#include "manager/tunnels/public_access.hpp"

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace json = common::json;

std::string encodePublicAccess(const PublicAccess& pa) {
  json::Value v = json::Value::object();
  v["enabled"] = pa.Enabled;
  v["provider"] = pa.Provider;
  v["hostname"] = pa.Hostname;
  v["tunnelId"] = pa.TunnelID;
  v["zoneId"] = pa.ZoneID;
  v["accountId"] = pa.AccountID;
  return json::indented(v, false);
}

std::optional<PublicAccess> decodePublicAccess(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  PublicAccess pa;
  json::ObjectReader r(*doc, "main.PublicAccess");
  r.get("enabled", pa.Enabled);
  r.get("provider", pa.Provider);
  r.get("hostname", pa.Hostname);
  r.get("tunnelId", pa.TunnelID);
  r.get("zoneId", pa.ZoneID);
  r.get("accountId", pa.AccountID);
  if (!r.status()) return std::nullopt;
  return pa;
}

common::Result<std::string> tunnelInstanceDir(std::string_view serverId) {
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());
  return instancesRootPath({serverId});
}

common::Result<std::string> publicAccessPath(std::string_view serverId) {
  auto dir = tunnelInstanceDir(serverId);
  if (!dir) return dir;
  return common::pathJoin({*dir, kPublicAccessFile});
}

common::Result<std::string> instanceServerDir(std::string_view serverId) {
  auto dir = tunnelInstanceDir(serverId);
  if (!dir) return dir;
  return common::pathJoin({*dir, "server"});
}

std::optional<PublicAccess> loadPublicAccess(std::string_view serverId) {
  auto path = publicAccessPath(serverId);
  if (!path) return std::nullopt;
  common::removeStaleStagedFiles(*path);
  auto text = common::readFile(*path);
  if (!text) return std::nullopt;
  return decodePublicAccess(*text);
}

common::Status savePublicAccess(std::string_view serverId, const PublicAccess& pa) {
  auto path = publicAccessPath(serverId);
  if (!path) return common::fail(path.error());
  if (auto st = common::mkdirAll(common::pathDir(*path), 0755); !st) return st;
  return common::writeFileAtomic(*path, encodePublicAccess(pa), 0600);
}

std::vector<std::string> enabledTunnelServers() {
  std::vector<std::string> out;
  auto root = resolveInstancesRoot();
  if (!root) return out;
  auto entries = common::readDir(*root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.isDir() || !common::validPathID(e.name)) continue;
    auto pa = loadPublicAccess(e.name);
    if (pa && pa->Enabled) out.push_back(e.name);
  }
  return out;
}

}  // namespace kessimbar::manager
