/*
 * Merges two sources into one list of rows: the library's seeds come first, then the entries of
 * the toolboxes root that no library id hides. Root entries are judged by what is on disk, a
 * folder by its toolbox.json and a file by its suffix. A manifest that is broken or gives no name
 * costs a row its display name, not its place.
 */
#include "manager/seeds/toolbox_list.hpp"

#include <set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "manager/roots/roots.hpp"
#include "manager/seeds/kpak.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

// The non-empty "name" of a folder's toolbox.json; nullopt when the file cannot be read.
std::optional<std::string> folderToolboxName(const std::string& folder) {
  auto text = common::readFile(common::pathJoin({folder, "toolbox.json"}));
  if (!text) return std::nullopt;
  std::string name;
  if (auto doc = json::parse(*text); doc && doc->is_object()) {
    json::ObjectReader reader(*doc);
    std::string got;
    // A name of the wrong type, such as {"name":5}, leaves the result empty, which the caller
    // turns into the folder name.
    if (reader.get("name", got) && reader.status()) name = std::move(got);
  }
  return name;
}

}  // namespace

std::vector<ToolboxInfo> listToolboxesIn(const std::string& toolboxesRoot) {
  std::vector<ToolboxInfo> rows = listLibraryToolboxes();
  std::set<std::string, std::less<>> libraryIds;
  // Collected before root rows are added, so a root seed never hides a root folder of the same id.
  for (const auto& row : rows) libraryIds.insert(row.id);

  auto entries = common::readDir(toolboxesRoot);
  if (!entries) return rows;
  for (const auto& e : *entries) {
    const std::string& entry = e.name;
    const std::string path = common::pathJoin({toolboxesRoot, entry});
    if (common::isDir(path)) {
      if (libraryIds.contains(entry)) continue;
      auto name = folderToolboxName(path);
      if (!name) continue;
      rows.push_back(ToolboxInfo{entry, name->empty() ? entry : *name, "root"});
      continue;
    }
    if (!entry.ends_with(".kpak") || !common::exists(path)) continue;
    const std::string id = entry.substr(0, entry.size() - 5);
    // A file called just ".kpak" would have an empty id.
    if (id.empty() || libraryIds.contains(id)) continue;
    std::string name = id;
    if (auto m = readKpakManifest(path); m && !m->name.empty()) name = m->name;
    rows.push_back(ToolboxInfo{id, std::move(name), "root"});
  }
  return rows;
}

std::vector<ToolboxInfo> listToolboxes() { return listToolboxesIn(resolveToolboxesRoot()); }

}  // namespace kessimbar::manager
