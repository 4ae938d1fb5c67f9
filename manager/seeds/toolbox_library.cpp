/*
 * Treats the library folder itself as the record of which seeds exist. Lookup and removal go from
 * an id to a path, and removal relies on libraryToolboxPath so that both agree on what counts as a
 * seed. Listing goes the other way, from file names to ids, and opens a seed just to find its
 * display name.
 */
#include "manager/seeds/toolbox_library.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/archives/archive_id.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/seeds/kpak.hpp"

namespace kessimbar::manager {

common::json::Value toJSON(const ToolboxInfo& info) {
  common::json::Value v = common::json::Value::object();
  v["id"] = info.id;
  v["name"] = info.name;
  v["source"] = info.source;
  return v;
}

common::Result<std::string> toolboxLibraryRoot() { return instancesRootPath({"toolbox-library"}); }

std::string libraryToolboxPath(const std::string& toolboxId) {
  if (!validArchiveID(toolboxId)) return {};
  auto root = toolboxLibraryRoot();
  if (!root) return {};
  std::string path = common::pathJoin({*root, toolboxId + ".kpak"});
  return common::exists(path) && !common::isDir(path) ? path : std::string();
}

std::vector<ToolboxInfo> listLibraryToolboxes() {
  auto root = toolboxLibraryRoot();
  if (!root) return {};
  auto entries = common::readDir(*root);
  if (!entries) return {};
  std::vector<ToolboxInfo> rows;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".kpak") || e.isDir()) continue;
    const std::string& file = e.name;
    ToolboxInfo row;
    // Drops the five characters of ".kpak": "other.kpak" has ten, which leaves "other".
    row.id = file.substr(0, file.size() - 5);
    row.name = row.id;
    // A manifest that cannot be read does not drop the row; it keeps the id as its name.
    if (auto m = readKpakManifest(common::pathJoin({*root, file})); m && !m->name.empty()) {
      row.name = m->name;
    }
    row.source = "library";
    rows.push_back(std::move(row));
  }
  return rows;
}

common::Status removeLibraryToolbox(const std::string& toolboxId) {
  if (!validArchiveID(toolboxId)) {
    return common::failf("invalid toolbox id {}", common::goQuote(toolboxId));
  }
  const std::string path = libraryToolboxPath(toolboxId);
  // An empty path also stands for a folder named like a seed, so unlink is not tried on it.
  if (path.empty()) return common::failf("no library seed for {}", toolboxId);
  if (::unlink(path.c_str()) != 0)
    return common::fail(common::Error::fromErrno("remove " + path, errno));
  return {};
}

}  // namespace kessimbar::manager
