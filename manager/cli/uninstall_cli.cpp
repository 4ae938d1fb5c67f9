/*
 * Takes the manager off the machine in a fixed order: the daemon, the servers, the connectors, the
 * login entry, then for a purge the key, log and data, and last the install folder. The plan is
 * printed before anything changes, and without --yes the run ends there. Names of folders whose
 * server could not be judged or whose connector could not be stopped are gathered in one set,
 * which decides whether a purge deletes the whole root or works around them, and whether it ends
 * in failure. Of the steps, only a daemon that will not stop and an install folder that cannot be
 * removed end the run early; the others report and go on.
 */
#include "manager/cli/uninstall_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "manager/cli/run_mode.hpp"
#include "manager/core/instance_helpers.hpp"
#include "manager/core/lifecycle.hpp"
#include "manager/core/procutil.hpp"
#include "manager/roots/bundle.hpp"
#include "manager/secrets/secrets.hpp"
#include "manager/tunnels/connector_pid.hpp"
#include "manager/tunnels/public_access.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace kessimbar::manager::cli {

namespace fs = std::filesystem;

namespace {

// Written over a marker that is already there, so a folder held down by hand reads as held by
// uninstall afterwards.
constexpr std::string_view kUninstallMarker = "written by uninstall\n";

// Removes a tree; symbolic links inside it (and the path itself, when it is
// one) are removed as links, never followed.
common::Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // A path that does not exist is no error to remove_all, so removing a tree that was never
  // created succeeds.
  if (ec) return common::fail(common::Error::fromErrno("remove " + path, ec.value()));
  return {};
}

// The names of the real directories directly under `root`, sorted because directory order is
// unspecified and the progress lines follow it. symlink_status does not follow links, so a link to
// a directory is left out. A root that cannot be opened gives an empty list.
std::vector<std::string> sortedSubdirs(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, so an entry that cannot be examined is skipped without ending the
    // walk.
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The purge of an instances root that holds folders to keep (`keep`, names directly under
// it): every other entry is removed, each kept folder is reported on `err`.
void purgeAllBut(const std::string& root, const std::set<std::string>& keep, std::ostream& err) {
  // The names are collected before anything is removed, because whether an iterator sees changes
  // made to its directory during the walk is unspecified.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A listing that breaks off is reported, and the entries read up to then are still removed.
  if (ec) {
    err << "uninstall: instances root: " << common::Error::fromErrno(root, ec.value()).message()
        << '\n';
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (keep.contains(name)) continue;
    if (auto st = removeTree(common::pathJoin({root, name})); !st) {
      err << "uninstall: instances root: " << st.error().message() << '\n';
    }
  }
  for (const std::string& name : keep) {
    err << fmt::format("uninstall: kept {}: a process there could not be judged\n",
                       common::pathJoin({root, name}));
  }
}

}  // namespace

std::vector<std::string> systemInstallRoots() {
  std::vector<std::string> roots = {"/opt/kessimbar/manager"};
  if (auto home = platform::homeDir()) {
    roots.push_back(
        common::pathJoin({*home, "Library", "Application Support", "Kessimbar", "Manager"}));
    roots.push_back(common::pathJoin({*home, ".local", "share", "Kessimbar", "manager"}));
  }
  roots.emplace_back("/Library/Application Support/Kessimbar/Manager");
  return roots;
}

std::string installDirFor(const std::string& exePath, const std::vector<std::string>& roots) {
  if (exePath.empty()) return "";
  for (const auto& r : roots) {
    // The added slash makes the match end at a folder boundary: /opt/kessimbar/manager2/x does not
    // match /opt/kessimbar/manager, and neither does the root's own path.
    if (exePath.starts_with(r + "/")) return r;
  }
  return "";
}

std::string detectInstallDir() {
  auto exe = platform::programPath();
  if (!exe) return "";
  std::error_code ec;
  // Resolving links means a program started through a link elsewhere is judged by where its file
  // really lies. If that fails, the empty path matches no root and the install folder is left in
  // place.
  const fs::path resolved = fs::canonical(*exe, ec);
  return installDirFor(ec ? std::string() : resolved.string(), systemInstallRoots());
}

std::vector<std::string> stopAllInstances(const std::string& root, std::ostream& out,
                                          std::ostream& err,
                                          const platform::ProcessReader& reader) {
  std::vector<std::string> unjudged;
  if (root.empty()) return unjudged;
  // The marker at the end of the loop body is written whatever the verdict was, so a folder with
  // no pid file or with an unjudged server is held down too.
  for (const std::string& name : sortedSubdirs(root)) {
    const std::string dir = common::pathJoin({root, name});
    // The pid file's process is ended only when it is this instance's own server; one that
    // cannot be judged is left running with its pid file, and reported.
    const PidFileCheck check = checkPidFile(dir, reader);
    // The verdict counts only when a pid was read. Without one the folder takes the Stale path,
    // which removes the pid file and touches no process.
    switch (check.pid ? check.judgement.verdict : PidVerdict::Stale) {
      case PidVerdict::Ours:
        out << fmt::format("uninstall: stopping {} (pid {})\n", name, *check.pid);
        killGracefully(*check.pid);
        // Removed after the stop, so a run interrupted in between still leaves the file naming the
        // server.
        removePidFile(dir);
        break;
      case PidVerdict::Unknown:
        err << fmt::format(
            "uninstall: cannot tell whether pid {} is the server of {} ({}) — left running, "
            "server.pid kept\n",
            *check.pid, name, check.judgement.why);
        unjudged.push_back(name);
        break;
      case PidVerdict::Stale:
        // Mentioned only when some process has that pid now; a number left by a process that has
        // ended is cleared without a line.
        if (check.pid && platform::processAlive(*check.pid)) {
          out << fmt::format("uninstall: leaving pid {} of {} alone (not its server process)\n",
                             *check.pid, name);
        }
        removePidFile(dir);
        break;
    }
    (void)common::writeFileAtomic(common::PathBelow{dir, std::string(kNoAutostartFile)},
                                  kUninstallMarker, 0644);
  }
  return unjudged;
}

void removeManagerLogs() {
  // Only a log folder that exists is looked into: uninstall creates nothing.
  struct stat st {};
  const std::string dir = platform::userTempDirPath();
  // lstat does not follow a link, so a link standing where the folder is expected ends the step.
  // Only the log file is unlinked; the folder stays.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (auto path = managerLogPath()) ::unlink(path->c_str());
}

int runUninstallCLI(const Args& args, CliIO& io) { return runUninstallCLIWith(args, io, {}); }

int runUninstallCLIWith(const Args& args, CliIO& io, const ServiceOptions& options,
                        const platform::ProcessReader& reader) {
  bool proceed = false;
  bool purge = false;
  // Flags may come in either order and repeat. An unknown one ends the command before the plan,
  // even when --yes came before it.
  for (const auto& a : args) {
    if (a == "--yes") {
      proceed = true;
    } else if (a == "--purge") {
      purge = true;
    } else {
      io.err << fmt::format("uninstall: unknown arg {}\n", common::goQuote(a));
      io.err << "usage: kessimbar-manager uninstall [--purge] --yes\n";
      return 2;
    }
  }
  // Stays empty when the root cannot be resolved; the server step and the deletion of data are
  // then skipped, while the other steps still run.
  std::string root;
  if (auto r = resolveInstancesRoot()) root = *r;
  // Found once, before anything is removed, so the plan and the removal at the end name the same
  // folder.
  const std::string installDir = detectInstallDir();

  std::ostream& out = io.out;
  out << "Uninstall plan:\n";
  out << "  1. stop every managed server (hold-down markers written)\n";
  out << "  2. stop tunnel connectors (cloudflared)\n";
  out << "  3. remove the background service (the login autostart entry)\n";
  if (!installDir.empty()) {
    out << "  4. remove the install dir " << installDir << '\n';
  } else {
    out << "  4. (binary not in a system install dir \u2014 left in place)\n";
  }
  if (purge) {
    out << fmt::format(
        "  5. PURGE: delete {} \u2014 ALL server data, "
        "including any private vaults\n",
        root);
    out << fmt::format("  6. PURGE: delete the secret-store master key ({})\n",
                       kSecretStoreBackend);
    out << "  7. PURGE: delete manager logs\n";
  } else {
    out << fmt::format("  (server data at {} is KEPT \u2014 add --purge to delete it)\n", root);
  }
  if (!proceed) {
    out << "\nNothing done. Re-run with --yes to proceed.\n";
    return 0;
  }

  // A running daemon would restart what is stopped next (and keep serving the
  // files that are about to go), so it is shut down first.
  auto daemon = stopManagerDaemon(options);
  if (!daemon) {
    io.err << "uninstall: could not stop the running daemon: " << daemon.error().message() << '\n';
    return 1;
  }
  if (*daemon == DaemonStop::Stopped) out << "uninstall: stopped the running manager daemon\n";

  // The instance folders where a process may still run that could not be judged (or a
  // connector that could not be stopped): a purge keeps them.
  std::set<std::string> unjudged;
  for (auto& name : stopAllInstances(root, out, io.err, reader)) unjudged.insert(std::move(name));
  // Only servers with public access enabled are visited here; a connector belonging to another
  // server is left running.
  for (const auto& serverId : enabledTunnelServers()) {
    if (auto st = killCloudflared(serverId, reader); !st) {
      io.err << fmt::format("uninstall: tunnel connector of {}: {}\n", serverId,
                            st.error().message());
      // The set holds a folder once even if both its server and its connector were left, so the
      // number in the final message counts folders, not processes.
      unjudged.insert(serverId);
    }
  }
  if (auto st = loginUnregister(); !st) {
    io.err << "uninstall: login registration: " << st.error().message() << '\n';
  }

  // The key must outlast the connector step above: a connector without a start record is
  // recognised by its run token, which cannot be read without the key. Having no stored key counts
  // as success and has its own message.
  if (purge) {
    if (auto msg = deleteMasterKey()) {
      out << "uninstall: " << *msg << '\n';
    } else {
      io.err << fmt::format("uninstall: master key: {} (continuing)\n", msg.error().message());
    }
    removeManagerLogs();
    // The root is deleted as a whole only when no folder has to be kept. Otherwise its entries are
    // removed one by one, and no "removed" line is printed for the root.
    if (!root.empty() && unjudged.empty()) {
      if (auto st = removeTree(root); st) {
        out << "uninstall: removed " << root << '\n';
      } else {
        io.err << "uninstall: instances root: " << st.error().message() << '\n';
      }
    } else if (!root.empty()) {
      purgeAllBut(root, unjudged, io.err);
    }
  }
  // Last of the removals, since this folder holds the running program. A failure returns 1 at
  // once; the steps before it stay done.
  if (!installDir.empty()) {
    if (auto st = removeTree(installDir); !st) {
      io.err << fmt::format("uninstall: install dir: {} (need sudo?)\n", st.error().message());
      return 1;
    }
    out << "uninstall: removed " << installDir << '\n';
  }
  // The same condition under which purgeAllBut ran. Unjudged processes alone, without --purge, do
  // not change the exit code.
  if (purge && !root.empty() && !unjudged.empty()) {
    io.err << fmt::format(
        "uninstall: not done: {} instance folder(s) kept in {} — end the processes named above, "
        "then delete what is left by hand\n",
        unjudged.size(), root);
    return 1;
  }
  out << "uninstall: done\n";
  return 0;
}

}  // namespace kessimbar::manager::cli
