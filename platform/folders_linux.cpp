/*
 * Works out folder paths from environment variables with fallbacks, and finds the running program
 * through /proc/self/exe. The folder functions chain: the local folder falls back to the roaming
 * one, and that to the home directory. userTempDir alone creates and checks its folder. The start
 * path is the one piece of shared state: rememberStartPath stores it under a mutex, and
 * programPath copies it out and turns to executablePath when no regular file is there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/paths.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"

namespace kessimbar::platform {

using common::Error;
using common::Result;

std::string getEnv(std::string_view name) {
  // The temporary string supplies the NUL byte getenv needs. A variable set to "" looks the same
  // as an unset one, so the callers below test for empty.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return common::fail(Error::fromErrno("readlink /proc/self/exe", errno));
  // readlink cuts a long path without an error, so a full buffer may hold only part of it: 4095
  // bytes are accepted, 4096 are refused.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return common::fail(Error("readlink /proc/self/exe: path too long"));
  }
  buf.resize(static_cast<std::size_t>(n));
  // The suffix the kernel adds to a file that is no longer linked; a file whose own name ends
  // so is still ours under that name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) {
    struct stat named {};
    struct stat running {};
    // Device and inode decide: the name stays if it leads to the running file, otherwise "/opt/x
    // (deleted)" becomes "/opt/x".
    const bool sameFile = ::stat(buf.c_str(), &named) == 0 &&
                          ::stat("/proc/self/exe", &running) == 0 &&
                          named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!sameFile) buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

std::string executableDir() {
  auto exe = executablePath();
  if (!exe) return {};
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return {};
  // For "/prog" the slash is at 0 and substr would give "", which callers read as unknown.
  if (slash == 0) return "/";
  return exe->substr(0, slash);
}

namespace {

std::mutex startPathMu;
std::string startPath;  // guarded by startPathMu

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void rememberStartPath(std::string_view argv0) {
  std::string found;
  if (argv0.find('/') != std::string_view::npos) {
    if (auto abs = common::pathAbs(argv0)) found = std::move(*abs);
  } else if (!argv0.empty()) {
    if (auto onPath = lookPath(argv0)) found = std::move(*onPath);
  }
  struct stat named {};
  struct stat running {};
  // stat follows symbolic links, so a link to the running file passes and is remembered under the
  // link's own path.
  if (!found.empty() &&
      (::stat(found.c_str(), &named) != 0 || ::stat("/proc/self/exe", &running) != 0 ||
       !sameFile(named, running))) {
    found.clear();
  }
  std::lock_guard lock(startPathMu);
  // An empty result is stored too, so an argv0 that fails the check clears the earlier path.
  startPath = std::move(found);
}

Result<std::string> programPath() {
  std::string started;
  {
    std::lock_guard lock(startPathMu);
    started = startPath;
  }
  struct stat st {};
  // Unlike rememberStartPath, this does not compare inodes, since a file put there by an upgrade
  // is a different one.
  if (!started.empty() && ::stat(started.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return started;
  }
  return executablePath();
}

Result<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (home.empty()) return common::fail(Error("$HOME is not defined"));
  return home;
}

Result<std::string> roamingAppDataDir() {
  if (auto v = getEnv("APPDATA"); !v.empty()) return v;
  if (auto v = getEnv("XDG_DATA_HOME"); !v.empty()) return v;
  auto home = homeDir();
  if (!home) return common::fail(home.error());
  return *home + "/.local/share";
}

Result<std::string> localAppDataDir() {
  if (auto v = getEnv("LOCALAPPDATA"); !v.empty()) return v;
  return roamingAppDataDir();
}

std::string programDataDir() {
  if (auto v = getEnv("ProgramData"); !v.empty()) return v;
  // Comes before XDG_STATE_HOME, so the superuser gets /var/lib even when that variable is set.
  if (runningAsSuperuser()) return "/var/lib";
  if (auto v = getEnv("XDG_STATE_HOME"); !v.empty()) return v;
  auto home = homeDir();
  return home ? *home + "/.local/state" : std::string();
}

std::string programFilesDir() {
  if (auto v = getEnv("ProgramFiles"); !v.empty()) return v;
  return "/opt";
}

std::string systemTempDir() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string userTempDirPath() {
  std::string base = getEnv("XDG_RUNTIME_DIR");
  if (base.empty()) base = systemTempDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now: "/tmp//" and user id 1000 give "/tmp/kessimbar-1000".
  return base + "/kessimbar-" + std::to_string(::getuid());
}

Result<std::string> userTempDir() {
  const uid_t uid = ::getuid();
  std::string dir = userTempDirPath();

  // EEXIST is not a failure here; whatever already has the name is judged by the checks on the
  // opened descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::fail(Error::fromErrno("mkdir " + dir, errno));
  }
  // Open without following a symbolic link so the checks below are about the folder itself.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::fail(Error::fromErrno("open " + dir, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return common::fail(Error::fromErrno("stat " + dir, err));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    ::close(fd);
    return common::fail(Error(dir + ": not a private folder of this user"));
  }
  // The mask includes the sticky and set-id bits, so 01700 counts as drifted too. A umask can also
  // have taken bits off the mode given to mkdir.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return common::fail(Error::fromErrno("chmod " + dir, err));
  }
  ::close(fd);
  return dir;
}

}  // namespace kessimbar::platform
