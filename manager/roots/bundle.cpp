#include "manager/roots/bundle.hpp"

#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager {

using common::pathJoin;

common::Result<std::string> resolveInstancesRoot() {
  if (auto root = platform::getEnv("KESSIMBAR_INSTANCES_ROOT"); !root.empty()) {
    return common::pathAbs(root);
  }
  // The home folder is required even when another variable names the data folder.
  auto home = platform::homeDir();
  if (!home) return common::fail(home.error());
  auto data = platform::roamingAppDataDir();
  if (!data) return common::fail(data.error());
  return pathJoin({*data, "Kessimbar"});
}

common::Result<std::string> instancesRootPath(std::initializer_list<std::string_view> parts) {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  std::vector<std::string> elems{*root};
  elems.insert(elems.end(), parts.begin(), parts.end());
  return pathJoin(elems);
}

std::string resolveBundleDir() {
  if (auto dir = platform::getEnv("KESSIMBAR_BUNDLE_DIR"); !dir.empty()) {
    if (auto abs = common::pathAbs(dir)) return *abs;
  }
  std::string exeDir = platform::executableDir();
  if (exeDir.empty()) return {};
  return pathJoin({exeDir, "bundle"});
}

std::string bundledServerTarball() {
  std::string bundle = resolveBundleDir();
  if (bundle.empty()) return {};
  std::string p = pathJoin({bundle, "server.tar.gz"});
  return common::exists(p) && !common::isDir(p) ? p : std::string();
}

std::string bundledToolboxesRoot() {
  std::string bundle = resolveBundleDir();
  if (bundle.empty()) return {};
  std::string p = pathJoin({bundle, "toolboxes"});
  return common::isDir(p) ? p : std::string();
}

bool isBundledToolbox(std::string_view source) {
  std::string root = bundledToolboxesRoot();
  if (root.empty()) return false;
  std::string cleanRoot = common::pathClean(root);
  std::string cleanSource = common::pathClean(source);
  return cleanSource.size() > cleanRoot.size() + 1 &&
         cleanSource.compare(0, cleanRoot.size(), cleanRoot) == 0 &&
         cleanSource[cleanRoot.size()] == '/';
}

}  // namespace kessimbar::manager
