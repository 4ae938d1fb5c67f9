#include "manager/core/procutil.hpp"

#include <sys/stat.h>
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

std::optional<SystemTime> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto sinceEpoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(sinceEpoch));
}

// The path with every symbolic link resolved, or nullopt.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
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
  auto written = modificationTime(path);
  if (!written) return std::nullopt;
  auto started = procStartTime(*pid);
  if (!started) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  if (*started > *written + kPidStartSlack) {
    common::log::printf(
        "pidfile: pid {} in {} started {}, after the pidfile was written ({}) — PID reused by "
        "another process, discarding stale pidfile",
        *pid, instanceDir, common::formatRFC3339(*started, false),
        common::formatRFC3339(*written, false));
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return pid;
}

common::Result<SystemTime> procStartTime(pid_t pid) {
  auto started = platform::processStartTime(pid);
  if (!started) {
    return common::fail(common::Error::fromErrno(fmt::format("open pid {}", pid), ESRCH));
  }
  return *started;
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

common::Status checkServerProcess(pid_t pid, const std::string& serverDir,
                                  std::optional<SystemTime> recordedAt) {
  if (pid <= 0) return common::failf("pid {} is not a process id", pid);
  if (recordedAt) {
    auto started = procStartTime(pid);
    if (!started) return common::fail(started.error());
    if (*started > *recordedAt + kPidStartSlack) {
      return common::failf("pid {} started {}, after it was recorded ({})", pid,
                           common::formatRFC3339(*started, false),
                           common::formatRFC3339(*recordedAt, false));
    }
  }

  auto node = platform::resolveBinary("node");
  if (!node) return common::fail(node.error());
  auto nodeReal = realPath(*node);
  if (!nodeReal) return common::failf("cannot resolve {}", *node);
  auto exe = platform::processExe(pid);
  if (!exe) return common::failf("pid {}: executable cannot be read", pid);
  // An executable replaced on disk (an upgrade) still names the path it was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string exePath = *exe;
  if (exePath.ends_with(kDeleted)) exePath.resize(exePath.size() - kDeleted.size());
  if (exePath != *nodeReal) {
    return common::failf("pid {} runs {}, not {}", pid, exePath, *nodeReal);
  }

  auto dirReal = realPath(serverDir);
  if (!dirReal) return common::failf("cannot resolve {}", serverDir);
  auto cwd = platform::processCwd(pid);
  if (!cwd) return common::failf("pid {}: working directory cannot be read", pid);
  if (*cwd != *dirReal) {
    return common::failf("pid {} works in {}, not {}", pid, *cwd, *dirReal);
  }
  return {};
}

}  // namespace kessimbar::manager
