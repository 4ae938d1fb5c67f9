#include "platform/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/ids.hpp"
#include "platform/folders.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

constexpr const char* kSystemTail =
    "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Saves an environment variable and puts it back (or removes it) when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A scratch folder, a runtime directory inside it (not yet created) and PATH and
// KESSIMBAR_RUNTIME_DIR restored afterwards.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kessimbar-runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    runtime_ = root_ / "runtime";
    ::setenv("KESSIMBAR_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("PATH", "/nonexistent-kessimbar-path", 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Creates a file (and its folders) with the given mode.
  static void makeFile(const fs::path& p, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  EnvGuard runtimeEnv_{"KESSIMBAR_RUNTIME_DIR"};
  EnvGuard pathEnv_{"PATH"};
  fs::path root_;
  fs::path runtime_;
};

TEST_F(RuntimeTest, ResolveRuntimeDir) {
  // An absolute value comes back cleaned.
  ::setenv("KESSIMBAR_RUNTIME_DIR", (root_.string() + "//x/../runtime/").c_str(), 1);
  EXPECT_EQ(resolveRuntimeDir(), runtime_.string());

  // A relative value is made absolute against the current directory.
  ::setenv("KESSIMBAR_RUNTIME_DIR", "some/rt", 1);
  const std::string rel = resolveRuntimeDir();
  ASSERT_TRUE(rel.size() > 8 && rel.front() == '/' && rel.ends_with("/some/rt")) << rel;
  EXPECT_TRUE(fs::equivalent(rel.substr(0, rel.size() - 8), fs::current_path())) << rel;

  // Unset or empty: "runtime" beside the executable.
  const std::string beside = executableDir() + "/runtime";
  ::unsetenv("KESSIMBAR_RUNTIME_DIR");
  EXPECT_EQ(resolveRuntimeDir(), beside);
  ::setenv("KESSIMBAR_RUNTIME_DIR", "", 1);
  EXPECT_EQ(resolveRuntimeDir(), beside);
}

TEST_F(RuntimeTest, ChildPATHWithFullRuntime) {
  fs::create_directories(runtime_ / "node");
  fs::create_directories(runtime_ / "git" / "cmd");
  fs::create_directories(runtime_ / "git" / "mingw64" / "bin");
  const std::string rt = runtime_.string();
  const std::string head = rt + "/node:" + rt + "/git/cmd:" + rt + "/git/mingw64/bin:";

  ::setenv("PATH", "/a/b::relative:/c", 1);
  EXPECT_EQ(childPATH(), head + kSystemTail + ":/a/b::relative:/c");

  ::unsetenv("PATH");
  EXPECT_EQ(childPATH(), head + kSystemTail);
  ::setenv("PATH", "", 1);
  EXPECT_EQ(childPATH(), head + kSystemTail);
}

TEST_F(RuntimeTest, ChildPATHKeepsOnlyRuntimeDirsThatAreDirectories) {
  makeFile(runtime_ / "node");  // a file where the folder would be
  fs::create_directories(runtime_ / "git" / "mingw64" / "bin");
  ::setenv("PATH", "/usr/bin", 1);
  EXPECT_EQ(childPATH(), runtime_.string() + "/git/mingw64/bin:" + kSystemTail + ":/usr/bin");
}

TEST_F(RuntimeTest, ChildPATHWithoutRuntime) {
  // The runtime directory does not exist.
  ::setenv("PATH", "/x", 1);
  EXPECT_TRUE(runtimeBinDirs().empty());
  EXPECT_EQ(childPATH(), std::string(kSystemTail) + ":/x");
  ::unsetenv("PATH");
  EXPECT_EQ(childPATH(), kSystemTail);
}

TEST_F(RuntimeTest, ChildEnvironmentUsesChildPathAndDropsSecrets) {
  ::setenv("PATH", "/x", 1);
  ::setenv("KESSIMBAR_MASTER_KEY", "secret", 1);
  ::setenv("KESSIMBAR_KEEP_ME", "1", 1);
  auto env = childEnvironment({{"EXTRA", "e"}});
  ::unsetenv("KESSIMBAR_MASTER_KEY");
  ::unsetenv("KESSIMBAR_KEEP_ME");
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("PATH=" + childPATH()));
  EXPECT_TRUE(has("KESSIMBAR_KEEP_ME=1"));
  EXPECT_TRUE(has("EXTRA=e"));
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("KESSIMBAR_MASTER_KEY=")) << e;
}

TEST_F(RuntimeTest, BundledBinary) {
  // Only node.exe in the node folder: it is found under the bare name.
  makeFile(runtime_ / "node" / "node.exe");
  EXPECT_EQ(bundledBinary("node"), (runtime_ / "node" / "node.exe").string());

  // The bare name wins over the .exe form in the same folder.
  makeFile(runtime_ / "node" / "node");
  EXPECT_EQ(bundledBinary("node"), (runtime_ / "node" / "node").string());

  // A directory is not a program; a later bin folder is searched.
  fs::create_directories(runtime_ / "node" / "git");
  makeFile(runtime_ / "git" / "cmd" / "git.exe");
  makeFile(runtime_ / "git" / "mingw64" / "bin" / "git");
  EXPECT_EQ(bundledBinary("git"), (runtime_ / "git" / "cmd" / "git.exe").string());

  EXPECT_EQ(bundledBinary("npm"), "");
}

TEST_F(RuntimeTest, BundledBinaryWithoutRuntime) {
  ::setenv("KESSIMBAR_RUNTIME_DIR", (root_ / "missing").c_str(), 1);
  EXPECT_EQ(bundledBinary("node"), "");
}

TEST_F(RuntimeTest, ResolveBinaryPrefersBundled) {
  makeFile(runtime_ / "node" / "node", 0755);
  makeFile(root_ / "bin" / "node", 0755);
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  auto p = resolveBinary("node");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, (runtime_ / "node" / "node").string());
}

// Empty and relative PATH entries, directories and files without an execute bit are passed
// over, even when the current directory would make them match.
TEST_F(RuntimeTest, ResolveBinaryPathLookup) {
  const std::string tool = "kessimbar-tool-" + common::generateID(8).value();
  makeFile(root_ / tool, 0755);                  // found via an empty entry (".")
  makeFile(root_ / "rel" / tool, 0755);          // found via the relative entry "rel"
  makeFile(root_ / "plain" / tool, 0644);        // not executable
  fs::create_directories(root_ / "dir" / tool);  // a directory
  makeFile(root_ / "good" / tool, 0700);
  makeFile(root_ / "later" / tool, 0755);

  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  const std::string path = ":rel:" + (root_ / "plain").string() + ":" + (root_ / "dir").string() +
                           "::" + (root_ / "good").string() + ":" + (root_ / "later").string();
  ::setenv("PATH", path.c_str(), 1);
  auto p = resolveBinary(tool);
  fs::current_path(cwd);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, (root_ / "good" / tool).string());
}

TEST_F(RuntimeTest, ResolveBinaryPathEntryThroughSymlink) {
  const std::string tool = "kessimbar-tool-" + common::generateID(8).value();
  makeFile(root_ / "real" / tool, 0755);
  fs::create_directories(root_ / "bin");
  fs::create_symlink(root_ / "real" / tool, root_ / "bin" / tool);
  ::setenv("PATH", (root_ / "bin").c_str(), 1);
  auto p = resolveBinary(tool);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, (root_ / "bin" / tool).string());
}

TEST_F(RuntimeTest, ResolveBinaryWellKnownAndMissing) {
  // "env" is in /usr/bin on every system this runs on; PATH holds nothing useful.
  auto env = resolveBinary("env");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_TRUE(*env == "/usr/local/bin/env" || *env == "/opt/homebrew/bin/env" ||
              *env == "/usr/bin/env")
      << *env;

  const std::string missing = "kessimbar-missing-" + common::generateID(8).value();
  auto p = resolveBinary(missing);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), missing + " not found on PATH or in well-known locations");
}

TEST_F(RuntimeTest, IsGitRepo) {
  fs::create_directories(root_ / "tree" / ".git");
  makeFile(root_ / "linked" / ".git");
  fs::create_directories(root_ / "plain");
  fs::create_directories(root_ / "dangling");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling" / ".git");

  EXPECT_TRUE(isGitRepo((root_ / "tree").string()));
  EXPECT_TRUE(isGitRepo((root_ / "linked").string()));
  EXPECT_TRUE(isGitRepo((root_ / "dangling").string()));
  EXPECT_FALSE(isGitRepo((root_ / "plain").string()));
  EXPECT_FALSE(isGitRepo((root_ / "missing").string()));
}

TEST(Hostname, MatchesKernel) {
  const std::string name = hostnameOrUnknown();
  EXPECT_FALSE(name.empty());
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string kernel;
  if (std::getline(in, kernel) && !kernel.empty()) {
    EXPECT_EQ(name, kernel);
  }
}

class RotateLogTest : public RuntimeTest {
 protected:
  // A sparse file of exactly `size` bytes.
  static void makeSized(const fs::path& p, off_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static off_t sizeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(RotateLogTest, BelowThresholdStays) {
  const fs::path log = root_ / "server.log";
  makeSized(log, kLogRotateBytes - 1);
  rotateLogIfBig(log.string());
  EXPECT_EQ(sizeOf(log), kLogRotateBytes - 1);
  EXPECT_FALSE(fs::exists(root_ / "server.log.old"));
}

TEST_F(RotateLogTest, AtThresholdRotatesReplacingOld) {
  const fs::path log = root_ / "server.log";
  const fs::path old = root_ / "server.log.old";
  makeSized(old, 5);
  makeSized(log, kLogRotateBytes);
  rotateLogIfBig(log.string());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(sizeOf(old), kLogRotateBytes);

  // The next rotation replaces that generation: only one ".old" is kept.
  makeSized(log, kLogRotateBytes + 7);
  rotateLogIfBig(log.string());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(sizeOf(old), kLogRotateBytes + 7);
  EXPECT_FALSE(fs::exists(root_ / "server.log.old.old"));
}

TEST_F(RotateLogTest, FailuresAreIgnored) {
  // No file: nothing happens.
  rotateLogIfBig((root_ / "absent.log").string());
  EXPECT_FALSE(fs::exists(root_ / "absent.log.old"));
  rotateLogIfBig("");

  // The rename is refused (".old" is a non-empty directory): the log stays as it is.
  const fs::path log = root_ / "tunnel.log";
  makeFile(root_ / "tunnel.log.old" / "keep");
  makeSized(log, kLogRotateBytes);
  rotateLogIfBig(log.string());
  EXPECT_EQ(sizeOf(log), kLogRotateBytes);
  EXPECT_TRUE(fs::is_directory(root_ / "tunnel.log.old"));
}

}  // namespace
}  // namespace kessimbar::platform
