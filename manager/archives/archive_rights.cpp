#include "manager/archives/archive_rights.hpp"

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

namespace {

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view fp) {
  return list && std::find(list->begin(), list->end(), fp) != list->end();
}

bool emptyList(const std::optional<std::vector<std::string>>& list) {
  return !list || list->empty();
}

json::Value listValue(const std::optional<std::vector<std::string>>& list) {
  return json::listOrNull(list);
}

}  // namespace

Result<std::shared_ptr<ArchiveRights>> ArchiveRights::loadFrom(std::string path) {
  auto table = std::make_shared<ArchiveRights>(std::move(path));
  auto doc = readStoreDocument(table->path_);
  if (!doc) return common::fail(doc.error());
  if (!*doc) return table;
  const json::Value& top = **doc;
  auto typeError = [&](const json::Value& v, std::string_view goType) {
    return std::unexpected(storeTypeError(table->path_, v, goType));
  };
  if (!top.is_object()) return typeError(top, "map[string]*manager.archiveRightsEntry");
  for (const auto& [id, entryValue] : top.items()) {
    if (entryValue.is_null()) continue;
    if (!entryValue.is_object()) return typeError(entryValue, "manager.archiveRightsEntry");
    ArchiveRightsEntry entry;
    for (const auto& [key, list] : entryValue.items()) {
      std::optional<std::vector<std::string>>* target = nullptr;
      if (json::keyMatchesField(key, "read")) target = &entry.read;
      if (json::keyMatchesField(key, "push")) target = &entry.push;
      if (!target) continue;
      if (list.is_null()) {
        target->reset();
        continue;
      }
      if (!list.is_array()) return typeError(list, "[]string");
      std::vector<std::string> fps;
      for (const json::Value& fp : list) {
        if (!fp.is_string()) return typeError(fp, "string");
        fps.push_back(fp.get<std::string>());
      }
      *target = std::move(fps);
    }
    table->rights_.insert_or_assign(id, std::move(entry));
  }
  return table;
}

std::string ArchiveRights::encodeLocked() const {
  json::Value obj = json::Value::object();
  for (const auto& [id, entry] : rights_) {
    json::Value e = json::Value::object();
    e["read"] = listValue(entry.read);
    e["push"] = listValue(entry.push);
    obj[id] = std::move(e);
  }
  return json::indented(obj, false);
}

std::string ArchiveRights::encode() const {
  std::lock_guard lock(mu_);
  return encodeLocked();
}

Status ArchiveRights::saveLocked() const { return writeTrustFile(path_, encodeLocked()); }

Status ArchiveRights::Set(std::string_view toolboxId, std::string_view mode,
                          std::string_view fingerprint, bool allow) {
  if (mode != "read" && mode != "push") return common::fail("mode must be read|push");
  if (fingerprint.size() != 64) {
    return common::fail("fingerprint must be the full 64-hex key id");
  }
  std::lock_guard lock(mu_);
  auto it = rights_.find(toolboxId);
  const std::optional<ArchiveRightsEntry> before =
      it == rights_.end() ? std::nullopt : std::optional(it->second);
  if (it == rights_.end()) it = rights_.emplace(std::string(toolboxId), ArchiveRightsEntry{}).first;
  auto& list = mode == "read" ? it->second.read : it->second.push;
  if (list) std::erase(*list, fingerprint);
  if (allow) {
    if (!list) list.emplace();
    list->emplace_back(fingerprint);
  }
  if (emptyList(it->second.read) && emptyList(it->second.push)) rights_.erase(it);

  Status saved = saveLocked();
  if (!saved) {
    if (before) {
      rights_.insert_or_assign(std::string(toolboxId), *before);
    } else {
      rights_.erase(std::string(toolboxId));
    }
  }
  return saved;
}

bool ArchiveRights::CanRead(std::string_view toolboxId, std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  auto it = rights_.find(toolboxId);
  if (it == rights_.end()) return false;
  return contains(it->second.read, fingerprint) || contains(it->second.push, fingerprint);
}

bool ArchiveRights::CanPush(std::string_view toolboxId, std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  auto it = rights_.find(toolboxId);
  return it != rights_.end() && contains(it->second.push, fingerprint);
}

ArchiveRightsLists ArchiveRights::For(std::string_view toolboxId) const {
  std::lock_guard lock(mu_);
  auto it = rights_.find(toolboxId);
  if (it == rights_.end()) return {};
  return {it->second.read.value_or(std::vector<std::string>{}),
          it->second.push.value_or(std::vector<std::string>{})};
}

Status ArchiveRights::RemoveToolbox(std::string_view toolboxId) {
  std::lock_guard lock(mu_);
  auto it = rights_.find(toolboxId);
  if (it == rights_.end()) return {};
  ArchiveRightsEntry removed = std::move(it->second);
  rights_.erase(it);
  Status saved = saveLocked();
  if (!saved) rights_.insert_or_assign(std::string(toolboxId), std::move(removed));
  return saved;
}

Result<std::string> archiveRightsPath() { return instancesRootPath({"archive-rights.json"}); }

Result<std::shared_ptr<ArchiveRights>> LoadArchiveRights() {
  auto path = archiveRightsPath();
  if (!path) return common::fail(path.error());
  return ArchiveRights::loadFrom(std::move(*path));
}

}  // namespace kessimbar::manager
