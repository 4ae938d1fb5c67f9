#include "platform/runtime.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/folders.hpp"

namespace kessimbar::platform {
namespace {

// Where programs are looked for after PATH, in order.
constexpr std::array<std::string_view, 3> kWellKnownBinDirs = {"/usr/local/bin",
                                                               "/opt/homebrew/bin", "/usr/bin"};
// What the child search path adds after those.
constexpr std::array<std::string_view, 3> kSystemBinDirs = {"/bin", "/usr/sbin", "/sbin"};

// A file PATH lookup may return: a regular file (after following links) with an execute bit
// that we may run. Where the effective-id access check is unavailable the mode bits decide.
bool isExecutable(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  if (::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0) return true;
  return errno == ENOSYS || errno == EPERM;
}

// `name` looked up on our own PATH. A name with a slash is checked as it stands. Empty and
// relative PATH entries are skipped: they would resolve against whatever the current directory
// happens to be.
std::string findOnPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return isExecutable(p) ? p : std::string();
  }
  const std::string path = getEnv("PATH");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string p = common::pathJoin({dir, name});
      if (isExecutable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

std::string resolveRuntimeDir() {
  if (const std::string env = getEnv("KESSIMBAR_RUNTIME_DIR"); !env.empty()) {
    if (auto abs = common::pathAbs(env)) return *abs;
  }
  const std::string exeDir = executableDir();
  if (exeDir.empty()) return {};
  return common::pathJoin({exeDir, "runtime"});
}

std::vector<std::string> runtimeBinDirs() {
  std::vector<std::string> dirs;
  const std::string root = resolveRuntimeDir();
  if (root.empty()) return dirs;
  for (std::string candidate :
       {common::pathJoin({root, "node"}), common::pathJoin({root, "git", "cmd"}),
        common::pathJoin({root, "git", "mingw64", "bin"})}) {
    if (common::isDir(candidate)) dirs.push_back(std::move(candidate));
  }
  return dirs;
}

std::string bundledBinary(std::string_view name) {
  const std::string withExe = std::string(name) + ".exe";
  for (const std::string& dir : runtimeBinDirs()) {
    for (std::string_view candidate : {name, std::string_view(withExe)}) {
      std::string p = common::pathJoin({dir, candidate});
      if (common::isRegularOrOther(p)) return p;
    }
  }
  return {};
}

common::Result<std::string> resolveBinary(std::string_view name) {
  if (std::string p = bundledBinary(name); !p.empty()) return p;
  if (std::string p = findOnPath(name); !p.empty()) return p;
  for (std::string_view dir : kWellKnownBinDirs) {
    std::string p = common::pathJoin({dir, name});
    if (common::isRegularOrOther(p)) return p;
  }
  return common::failf("{} not found on PATH or in well-known locations", name);
}

std::string childPATH() {
  std::string out;
  auto add = [&out](std::string_view entry) {
    if (!out.empty()) out.push_back(':');
    out.append(entry);
  };
  for (const std::string& dir : runtimeBinDirs()) add(dir);
  for (std::string_view dir : kWellKnownBinDirs) add(dir);
  for (std::string_view dir : kSystemBinDirs) add(dir);
  if (const std::string inherited = getEnv("PATH"); !inherited.empty()) add(inherited);
  return out;
}

std::vector<std::string> childEnvironment(const EnvMap& extra) {
  return buildChildEnv(currentEnvironment(), childPATH(), extra);
}

std::string hostnameOrUnknown() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
  buf.back() = '\0';  // a truncated name need not be terminated
  std::string name(buf.data());
  if (name.empty()) return "unknown";
  return name;
}

bool isGitRepo(std::string_view dir) {
  const std::string p = common::pathJoin({dir, ".git"});
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void rotateLogIfBig(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return;
  if (static_cast<long long>(st.st_size) < kLogRotateBytes) return;
  // rename replaces an existing ".old" in one step; a refusal leaves the log where it is.
  (void)::rename(p.c_str(), (p + ".old").c_str());
}

}  // namespace kessimbar::platform
