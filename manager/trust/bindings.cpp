/*
 * Keeps a table from server id to fingerprints in memory and mirrors it to a JSON file. loadFrom
 * parses the file into a fresh store; from then on queries read only the table, while a mutation
 * changes the table first and then writes all of it out through saveLocked, unless nothing
 * changed. Queries and mutations hold mu_ throughout, so the file is written in the same order as
 * the table changes.
 */
#include "manager/trust/bindings.hpp"

#include <algorithm>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/roots/store_file.hpp"
#include "manager/trust/authorized_keys.hpp"

namespace kessimbar::manager {

namespace json = common::json;
using common::Result;
using common::Status;

Result<std::string> serverBindingsPath() { return instancesRootPath({"server-bindings.json"}); }

Result<std::shared_ptr<ServerBindings>> ServerBindings::loadFrom(std::string path) {
  auto store = std::make_shared<ServerBindings>(std::move(path));
  auto doc = readStoreDocument(store->path_);
  if (!doc) return common::fail(doc.error());
  if (!*doc) return store;
  const json::Value& top = **doc;
  auto typeError = [&](const json::Value& v, std::string_view goType) {
    return std::unexpected(storeTypeError(store->path_, v, goType));
  };
  if (!top.is_object()) return typeError(top, "map[string][]string");
  for (const auto& [serverId, list] : top.items()) {
    // A null list leaves no entry for the server, while an empty array creates an entry without
    // fingerprints.
    if (list.is_null()) continue;
    if (!list.is_array()) return typeError(list, "[]string");
    std::vector<std::string> fps;
    for (const json::Value& fp : list) {
      if (fp.is_null()) continue;
      if (!fp.is_string()) return typeError(fp, "string");
      fps.push_back(fp.get<std::string>());
    }
    store->table_.insert_or_assign(serverId, std::move(fps));
  }
  return store;
}

// The caller must already hold mu_. It is not recursive, so this method must not lock it again.
Status ServerBindings::saveLocked() const {
  json::Value obj = json::Value::object();
  for (const auto& [serverId, fps] : table_) obj[serverId] = json::list(fps);
  return writeTrustFile(path_, json::indented(obj, false));
}

Status ServerBindings::Bind(std::string_view serverId, std::string_view fingerprint) {
  if (serverId.empty() || fingerprint.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = table_.find(serverId);
  if (it == table_.end()) {
    it = table_.emplace(std::string(serverId), std::vector<std::string>{}).first;
  }
  auto& fps = it->second;
  if (std::find(fps.begin(), fps.end(), fingerprint) != fps.end()) return {};
  // The binding is added before the write, so it survives a failed save and goes out with the next
  // successful one, which writes the whole table.
  fps.emplace_back(fingerprint);
  return saveLocked();
}

bool ServerBindings::CanManage(std::string_view serverId, std::string_view fingerprint) const {
  if (fingerprint.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = table_.find(serverId);
  if (it == table_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), fingerprint) != it->second.end();
}

std::vector<std::string> ServerBindings::ServersFor(std::string_view fingerprint) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [serverId, fps] : table_) {
    if (std::find(fps.begin(), fps.end(), fingerprint) != fps.end()) out.push_back(serverId);
  }
  return out;  // the table is ordered, so the ids already ascend
}

Status ServerBindings::RemoveServer(std::string_view serverId) {
  std::lock_guard lock(mu_);
  auto it = table_.find(serverId);
  if (it == table_.end()) return {};
  table_.erase(it);
  return saveLocked();
}

Status ServerBindings::RemoveClient(std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  bool changed = false;
  // The loop header has no increment because erase already returns the next iterator; advancing
  // again would skip a server.
  for (auto it = table_.begin(); it != table_.end();) {
    auto& fps = it->second;
    const auto before = fps.size();
    std::erase(fps, fingerprint);
    if (fps.size() != before) changed = true;
    // Only lists emptied by this call are dropped. Removing a from {s1: [a], s2: [a, b], s3: []}
    // leaves {s2: [b], s3: []}, since s3 was empty before.
    if (fps.size() != before && fps.empty()) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  if (!changed) return {};
  return saveLocked();
}

std::map<std::string, std::vector<std::string>> ServerBindings::snapshot() const {
  std::lock_guard lock(mu_);
  // table_ has a transparent comparator and so is a different map type, which is why the result is
  // built from iterators. The copy is complete before the lock is released.
  return {table_.begin(), table_.end()};
}

Result<std::shared_ptr<ServerBindings>> LoadServerBindings() {
  auto path = serverBindingsPath();
  if (!path) return common::fail(path.error());
  return ServerBindings::loadFrom(std::move(*path));
}

}  // namespace kessimbar::manager
