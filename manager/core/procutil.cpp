#include "manager/core/procutil.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "platform/ports.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

namespace {

std::string pidFilePath(const std::string& instanceDir) {
  return common::pathJoin({instanceDir, kPidFileName});
}

}  // namespace

common::Status writePidFile(const std::string& instanceDir, pid_t pid) {
  return common::writeFileAtomic(common::PathBelow{instanceDir, std::string(kPidFileName)},
                                 std::to_string(pid), 0644);
}

std::optional<pid_t> readPidFile(const std::string& instanceDir) {
  auto text = common::readFile(pidFilePath(instanceDir));
  if (!text) return std::nullopt;
  auto n = common::atoi(common::trimSpace(*text));
  if (!n || *n <= 0 || *n > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(*n);
}

std::optional<pid_t> verifiedPidFilePID(const std::string& instanceDir) {
  auto pid = readPidFile(instanceDir);
  if (!pid) return std::nullopt;
  const std::string path = pidFilePath(instanceDir);
  if (!platform::processAlive(*pid)) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  auto identity = serverIdentity(common::pathJoin({instanceDir, "server"}));
  if (!identity) return std::nullopt;
  if (auto st = matchServerProcess(*pid, *identity); !st) {
    common::log::printf(
        "pidfile: pid {} in {} is not this instance's server ({}) — PID reused by another "
        "process, discarding stale pidfile",
        *pid, instanceDir, st.error().message());
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return pid;
}

common::Status terminateProcess(pid_t pid) { return platform::killProcess(pid); }

common::Status waitPortFree(int port, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (platform::portInUse(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return common::failf("port {} still in use after {}", port, common::formatDuration(timeout));
    }
    std::this_thread::sleep_for(poll);
  }
  return {};
}

common::Result<ServerIdentity> serverIdentity(const std::string& serverDir) {
  auto node = platform::resolveBinary("node");
  if (!node) return common::fail(node.error());
  ServerIdentity identity;
  auto nodeReal = common::realPath(*node);
  if (!nodeReal) return common::failf("cannot resolve {}", *node);
  identity.node = std::move(*nodeReal);
  auto dirReal = common::realPath(serverDir);
  if (!dirReal) return common::failf("cannot resolve {}", serverDir);
  identity.serverDir = std::move(*dirReal);
  return identity;
}

common::Status matchServerProcess(pid_t pid, const ServerIdentity& identity) {
  if (pid <= 0) return common::failf("pid {} is not a process id", pid);
  auto exe = platform::processExe(pid);
  if (!exe) return common::failf("pid {}: executable cannot be read", pid);
  // An executable replaced on disk (an upgrade) still names the path it was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string exePath = *exe;
  if (exePath.ends_with(kDeleted)) exePath.resize(exePath.size() - kDeleted.size());
  if (exePath != identity.node) {
    return common::failf("pid {} runs {}, not {}", pid, exePath, identity.node);
  }
  auto cwd = platform::processCwd(pid);
  if (!cwd) return common::failf("pid {}: working directory cannot be read", pid);
  if (*cwd != identity.serverDir) {
    return common::failf("pid {} works in {}, not {}", pid, *cwd, identity.serverDir);
  }
  return {};
}

common::Status checkServerProcess(pid_t pid, const std::string& serverDir) {
  auto identity = serverIdentity(serverDir);
  if (!identity) return common::fail(identity.error());
  return matchServerProcess(pid, *identity);
}

}  // namespace kessimbar::manager
