#include "manager/cli/run_mode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/cli/manager_config.hpp"
#include "platform/autostart.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

namespace {

struct RunModeOption {
  const char* id;
  const char* label;
  bool available;
  const char* reason;
};

constexpr RunModeOption kRunModeOptions[] = {
    {"manual", "Only when started manually", true, ""},
    {"with-manager", "While the Manager app is open", true, ""},
    {"on-demand", "When a client needs a server", false, "coming soon"},
    {"login", "When I'm logged in", true, ""},
    {"always", "Whenever the computer is on", false, "coming soon on this platform"},
};

}  // namespace

json::Value runModeOptions() {
  json::Value list = json::Value::array();
  for (const auto& o : kRunModeOptions) {
    json::Value v = json::Value::object();
    v["available"] = o.available;
    v["id"] = o.id;
    v["label"] = o.label;
    v["reason"] = o.reason;
    list.push_back(std::move(v));
  }
  return list;
}

common::Status setRunMode(std::string_view mode) {
  if (mode != "manual" && mode != "with-manager" && mode != "login" && mode != "always") {
    return common::fail(
        "mode must be one of manual, with-manager, login, always (on-demand coming soon)");
  }
  if (mode == "always") {
    return common::fail(
        "always-on service is macOS-only for now (Windows service / systemd system unit coming "
        "soon)");
  }
  if (mode == "login") {
    if (auto st = loginRegister(); !st) return st;
  } else {
    if (auto st = loginUnregister(); !st) return st;
  }
  ManagerConfig cfg = loadManagerConfig();
  cfg.RunMode = std::string(mode);
  return saveManagerConfig(cfg);
}

std::string serviceRunMode() {
  if (loginRegistered()) return "login";
  if (loadManagerConfig().RunMode == "with-manager") return "with-manager";
  return "manual";
}

common::Status loginRegister() {
  auto exe = selfExe();
  if (!exe) return common::fail(exe.error());
  platform::AutostartEntry entry;
  entry.name = "Kessimbar Manager";
  entry.comment = "Starts the Kessimbar manager daemon when you sign in";
  entry.command = {*exe};
  return platform::writeAutostartEntry(kLoginEntryName, entry);
}

common::Status loginUnregister() { return platform::removeAutostartEntry(kLoginEntryName); }

bool loginRegistered() { return platform::autostartRegistered(kLoginEntryName); }

common::Result<std::string> selfExe() {
  auto exe = platform::programPath();
  if (!exe) return common::fail(exe.error());
  // After an upgrade the path names the new executable; after a removal nothing is there, and
  // nothing may be registered or started from it.
  struct stat st {};
  if (::stat(exe->c_str(), &st) != 0) {
    return common::fail(common::Error::fromErrno("stat " + *exe, errno));
  }
  return common::pathAbs(*exe);
}

common::Result<std::string> managerLogPath() {
  auto dir = platform::userTempDir();
  if (!dir) return common::fail(dir.error());
  return common::pathJoin({*dir, "kessimbar-manager.log"});
}

std::string ostrelAppPath() {
  std::vector<std::string> roots;
  if (auto local = platform::localAppDataDir()) roots.push_back(*local);
  roots.push_back(platform::programFilesDir());
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::string candidate = common::pathJoin({root, "Kessimbar", "Ostrel", "KessimbarOstrel"});
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "";
}

common::Status openOstrelApp() {
  const std::string app = ostrelAppPath();
  if (app.empty()) {
    return common::fail("Kessimbar Ostrel isn't installed on this machine — get it at " +
                        std::string(kOstrelDownloadURL));
  }
  platform::SpawnOptions opts;
  opts.program = app;
  opts.env = platform::childEnvironment();
  opts.out = platform::Stdio::null();
  opts.err = platform::Stdio::null();
  if (auto pid = platform::spawnDetached(opts); !pid) {
    return common::failWrap("could not launch Ostrel", pid.error());
  }
  return {};
}

bool ostrelInstalledOnMachine() {
  if (auto local = platform::localAppDataDir()) {
    if (common::isDir(common::pathJoin({*local, "Kessimbar", "Ostrel"}))) return true;
  }
  return platform::lookPath("kessimbar-ostrel").has_value();
}

}  // namespace kessimbar::manager
