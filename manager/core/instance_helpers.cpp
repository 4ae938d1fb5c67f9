/*
 * Finds instances through their config files, the private vaults and the instances root, asks git
 * about a toolbox's repository, and ends processes. The port lookup runs the config reader over
 * the sorted folder names and takes a failed read as no match. Resolving an id asks the vaults
 * first and falls back to the root, where the folder check decides what counts as an instance.
 */
#include "manager/core/instance_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/port.hpp"
#include "manager/archives/git.hpp"
#include "manager/core/procutil.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/vault/private_vaults.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace json = common::json;

common::Result<int> readPortFromConfig(const std::string& serverDir) {
  auto text = common::readFile(common::pathJoin({serverDir, "config.json"}));
  if (!text) return common::fail(text.error());
  auto doc = json::parse(*text);
  if (!doc) return common::fail(doc.error());
  // Stays 0 when the key is absent or null, which validPort then refuses, so one message covers a
  // missing, null, zero or out-of-range port.
  int port = 0;
  json::ObjectReader reader(*doc);
  if (auto st = reader.get("port", port); !st) return common::fail(st.error());
  if (!common::validPort(port)) return common::fail("config.json missing or zero `port` field");
  return static_cast<int>(port);
}

std::optional<std::string> findInstanceByPort(int port) {
  auto root = resolveInstancesRoot();
  if (!root) return std::nullopt;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable root through ec instead of throwing,
  // so it ends as no match.
  std::filesystem::directory_iterator it(*root, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (common::validPathID(name)) names.push_back(std::move(name));
  }
  // Directory iteration has no fixed order. Sorting makes the answer repeatable: when "b" and "a2"
  // both hold 9001, "a2" is returned.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A folder with a broken or absent config is passed over, so one damaged instance cannot hide
    // the others.
    auto p = readPortFromConfig(common::pathJoin({*root, name, "server"}));
    if (p && *p == port) return name;
  }
  return std::nullopt;
}

common::Result<bool> gitHasOrigin(const std::string& dir) {
  // Only the refusal matters here; the yes or no inside the result is not used, since git itself
  // gives the answer below.
  if (auto own = hasOwnGitFolder(dir); !own) return common::fail(own.error());
  auto git = platform::resolveBinary("git");
  if (!git) return common::fail(git.error());
  // Only the toolbox's own repository counts: git looks no higher than the toolbox.
  auto ceiling = ceilingEntry(dir);
  if (!ceiling) return common::fail(ceiling.error());
  platform::SpawnOptions o;
  o.program = *git;
  o.args = {"-C", dir, "config", "--get", "remote.origin.url"};
  o.env = gitEnvWith(*git, {*ceiling});
  // With no input to read, git cannot stall waiting for an answer.
  o.in = platform::Stdio::null();
  auto run = platform::runCombined(std::move(o));
  if (!run) {
    return common::fail(common::Error::wrapWithMessage(
        fmt::format("probing origin remote in {}: {} (output: )", dir, run.error().message()),
        run.error()));
  }
  if (run->status.success()) return true;
  // git config --get exits with 1 when the key is not set. The exited() test keeps a git ended by
  // a signal out of this case, so it is reported as an error.
  if (run->status.exited() && run->status.exitCode() == 1) return false;
  return common::failf("probing origin remote in {}: {} (output: {})", dir,
                       run->status.description(), common::trimSpace(run->out));
}

common::Status requireOwnToolboxRepo(const std::string& toolboxDir) {
  if (auto own = requireOwnRepository(toolboxDir); !own) {
    return common::failWrap(kToolboxNotARepo, own.error());
  }
  return {};
}

void killGracefully(pid_t pid, std::chrono::milliseconds watch, std::chrono::milliseconds poll) {
  (void)terminateProcess(pid);
  // The steady clock keeps the watch time right even if the system time is changed meanwhile. With
  // the defaults, 3'000 ms at 100 ms steps gives about 30 checks.
  const auto deadline = std::chrono::steady_clock::now() + watch;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!platform::processAlive(pid)) return;
    std::this_thread::sleep_for(poll);
  }
  // The process may have ended during the last sleep; checking again avoids signalling a pid that
  // is no longer running.
  if (!platform::processAlive(pid)) return;
  (void)terminateProcess(pid);
}

bool isInstanceFolder(const std::string& dir) {
  return common::isDir(dir) && (common::isDir(common::pathJoin({dir, "server"})) ||
                                common::exists(common::pathJoin({dir, "config.json"})));
}

common::Result<InstanceLocation> resolveInstanceDir(const std::string& serverId,
                                                    const vault::PrivateVaults& vaults) {
  // Comes first because the id is joined into a path below, where ".." or a slash would lead out
  // of the root.
  if (auto st = common::checkPathID(serverId, "server"); !st) return common::fail(st.error());
  if (auto v = vaults.FindByServerID(serverId)) {
    // Ends the lookup rather than falling through to the root, where a plain folder of the same id
    // could be taken for the private instance.
    if (!v->Unlocked) {
      return common::failf("private vault for {} is locked — unlock first", serverId);
    }
    return InstanceLocation{v->VaultDir, true, v->Unlocked->Mountpoint};
  }
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  std::string dir = common::pathJoin({*root, serverId});
  // The root also holds the manager's own folders (hosted archives, the seed library, its
  // secrets): only a folder that looks like a server instance is one, so stop, destroy and the
  // lifecycle routes never write into or delete anything else.
  if (!isInstanceFolder(dir)) return common::failf("no instance for {} at {}", serverId, dir);
  return InstanceLocation{std::move(dir), false, {}};
}

}  // namespace kessimbar::manager
