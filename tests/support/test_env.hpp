// Test helpers: temporary folders, environment variables, the current directory and SIGPIPE's
// disposition restored at scope exit, and a machine of a test's own (every folder the programs read
// from the environment).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kessimbar::testing {

// The permission bits of a path itself (a symlink is not followed); 0 when it does not exist.
inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at scope exit.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kessimbar-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs in `dir` (made when missing) as the current directory, with PWD naming it, and goes back
// at scope exit.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    pwd_.emplace("PWD", dir);
  }
  ~ScopedCwd() {
    pwd_.reset();
    std::filesystem::current_path(old_);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
  std::optional<ScopedEnv> pwd_;
};

// SIGPIPE at its default disposition (the process ends on it) until scope exit: the state of a
// host that never called platform::ignoreSigpipe.
class SigpipeAtDefault {
 public:
  SigpipeAtDefault() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old_);
  }
  ~SigpipeAtDefault() { ::sigaction(SIGPIPE, &old_, nullptr); }
  SigpipeAtDefault(const SigpipeAtDefault&) = delete;
  SigpipeAtDefault& operator=(const SigpipeAtDefault&) = delete;

 private:
  struct sigaction old_ {};
};

// A machine of the test's own, so nothing outside a temporary folder is read or written: HOME,
// XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR (0700), ProgramData, TMPDIR and
// KESSIMBAR_INSTANCES_ROOT point at the folders "home", "data", "config", "run", "programdata",
// "tmp" and "instances" inside it, all created; APPDATA and LOCALAPPDATA, which would take
// precedence over the XDG folders, are unset. set() changes more variables for the machine's
// life. Every variable gets its old value back at scope exit, in reverse order of setting.
class IsolatedMachine {
 public:
  IsolatedMachine() {
    for (const char* d : {"home", "data", "config", "run", "programdata", "tmp", "instances"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    set("HOME", dir_ / "home");
    set("XDG_DATA_HOME", dir_ / "data");
    set("XDG_CONFIG_HOME", dir_ / "config");
    set("XDG_RUNTIME_DIR", dir_ / "run");
    set("ProgramData", dir_ / "programdata");
    set("TMPDIR", dir_ / "tmp");
    set("KESSIMBAR_INSTANCES_ROOT", dir_ / "instances");
    set("APPDATA", std::nullopt);
    set("LOCALAPPDATA", std::nullopt);
  }
  ~IsolatedMachine() {
    while (!env_.empty()) env_.pop_back();
  }
  IsolatedMachine(const IsolatedMachine&) = delete;
  IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  // Sets (or unsets, with nullopt) one more variable until the machine goes away.
  void set(std::string name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  }

  // The folder that holds everything.
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  std::string instancesRoot() const { return dir_ / "instances"; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace kessimbar::testing
