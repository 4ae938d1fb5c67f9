#include "manager/seeds/toolbox_library.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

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

common::Result<std::string> toolboxLibraryRoot() {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  return common::pathJoin({*root, "toolbox-library"});
}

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
  DIR* d = ::opendir(root->c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(".kpak")) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      type = common::isDir(*root + "/" + name) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<ToolboxInfo> rows;
  for (const auto& file : names) {
    ToolboxInfo row;
    row.id = file.substr(0, file.size() - 5);
    row.name = row.id;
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
  if (path.empty()) return common::failf("no library seed for {}", toolboxId);
  if (::unlink(path.c_str()) != 0) return common::fail(common::Error::fromErrno("remove " + path, errno));
  return {};
}

}  // namespace kessimbar::manager
