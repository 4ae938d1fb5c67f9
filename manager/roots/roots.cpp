#include "manager/roots/roots.hpp"

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"
#include "platform/folders.hpp"

namespace kessimbar::manager {

namespace {
// The environment variable's absolute form, or "" when unset, empty or not resolvable.
std::string absFromEnv(const char* name) {
  std::string v = platform::getEnv(name);
  if (v.empty()) return {};
  auto abs = common::pathAbs(v);
  return abs ? *abs : std::string();
}
}  // namespace

std::string resolveToolboxesRoot() {
  if (auto v = absFromEnv("TOOLBOXES_ROOT"); !v.empty()) return v;
  std::string exeDir = platform::executableDir();
  std::string dev =
      exeDir.empty() ? std::string() : common::pathJoin({exeDir, "..", "..", "toolboxes"});
  if (!dev.empty() && common::isDir(dev)) return dev;
  if (auto bundled = bundledToolboxesRoot(); !bundled.empty()) return bundled;
  if (exeDir.empty()) return "toolboxes";
  return dev;
}

std::string resolveServerSource() {
  if (auto v = absFromEnv("KESSIMBAR_SERVER_SOURCE"); !v.empty()) return v;
  if (auto tarball = bundledServerTarball(); !tarball.empty()) return tarball;
  std::string exeDir = platform::executableDir();
  if (exeDir.empty()) return "server";
  return common::pathJoin({exeDir, "..", "..", "server"});
}

}  // namespace kessimbar::manager
