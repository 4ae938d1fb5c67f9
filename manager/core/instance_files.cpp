/*
 * Reads and updates the small JSON files in an instance's folder. Each function builds its path
 * through instanceFile, which rejects a bad server id first. The readers then share decodeFile and
 * copy only the members they ask for, so absent keys leave empty strings. The writer instead loads
 * the whole document under the instance's config lock, changes one key and replaces the file, so
 * that other settings survive.
 */
#include "manager/core/instance_files.hpp"

#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

// <root>/<serverId>/<rel...>, after the id check.
common::Result<std::string> instanceFile(const std::string& serverId, std::string_view sub,
                                         std::string_view file) {
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());
  return instancesRootPath({serverId, sub, file});
}

// Reads a file holding one JSON value and binds its members as a typed reader would. JSON null
// binds nothing; any other non-object is a type error.
template <class Bind>
common::Status decodeFile(const std::string& path, std::string_view typeName, Bind&& bind) {
  // A missing file is an error here, not an empty result.
  auto text = common::readFile(path);
  if (!text) return common::fail(text.error());
  auto doc = json::parse(*text);
  if (!doc) return common::fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return common::fail(json::unmarshalTypeError(*doc, typeName));
  }
  // Errors met while binding are kept in the reader, so its status has to be asked for after bind
  // has run.
  json::ObjectReader reader(*doc, std::string(typeName));
  bind(reader);
  return reader.status();
}

}  // namespace

bool validServerRole(std::string_view role) {
  for (auto r : kServerRoles) {
    if (r == role) return true;
  }
  return false;
}

// Unknown or empty text ranks 1, like "staging", so a mistyped role never lowers protection to
// that of "test".
int roleProtection(std::string_view role) {
  if (role == "test") return 0;
  if (role == "live") return 2;
  return 1;
}

common::Result<InstanceToolboxIdentity> readInstanceToolboxIdentity(const std::string& serverId) {
  auto path = instanceFile(serverId, "toolbox", "toolbox.json");
  if (!path) return common::fail(path.error());
  InstanceToolboxIdentity out;
  auto st = decodeFile(*path, "manager.toolboxIdentity", [&](json::ObjectReader& r) {
    r.get("id", out.id);
    r.get("name", out.name);
  });
  if (!st) return common::fail(st.error());
  return out;
}

// The text is returned as it stands in the file, without a check against kServerRoles.
common::Result<std::string> readInstanceRole(const std::string& serverId) {
  auto path = instanceFile(serverId, "server", "config.json");
  if (!path) return common::fail(path.error());
  std::string role;
  auto st = decodeFile(*path, "manager.instanceRole",
                       [&](json::ObjectReader& r) { r.get("role", role); });
  if (!st) return common::fail(st.error());
  return role;
}

// The role is written as given; validServerRole is not consulted here.
common::Status writeInstanceRole(const std::string& serverId, const std::string& role) {
  auto path = instanceFile(serverId, "server", "config.json");
  if (!path) return common::fail(path.error());
  // Two steps up: <root>/<id>/server/config.json gives <root>/<id>, the folder the lock is taken
  // for.
  const std::string instanceDir = common::pathDir(common::pathDir(*path));
  // Taken before the read and held until return; otherwise a change written by someone else in
  // between would be overwritten.
  auto lock = instanceConfigLock(instanceDir);
  auto text = common::readFile(*path);
  if (!text) return common::failWrap("read instance config", text.error());
  auto doc = json::parse(*text);
  if (!doc) return common::failWrap("parse instance config", doc.error());
  // JSON null is refused too, unlike in the readers, because there is no object to put the key
  // into.
  if (!doc->is_object()) {
    return common::failWrap("parse instance config",
                            json::unmarshalTypeError(*doc, "map[string]interface {}"));
  }
  (*doc)["role"] = role;
  json::sortKeys(*doc, true);
  return common::writeFileAtomic(common::PathBelow{instanceDir, "server/config.json"},
                                 json::indented(*doc, true), 0644);
}

common::Result<std::string> instanceSeededFrom(const std::string& serverId) {
  auto path = instanceFile(serverId, "toolbox", "toolbox.json");
  if (!path) return common::fail(path.error());
  std::string id;
  auto st = decodeFile(*path, "manager.seededFromFile", [&](json::ObjectReader& r) {
    r.record("seededFrom", [&](json::ObjectReader& inner) { inner.get("id", id); });
  });
  if (!st) return common::fail(st.error());
  return id;
}

}  // namespace kessimbar::manager
