#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_env.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

TEST(FoldersTest, WellKnownFoldersFollowTheirVariables) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv a("APPDATA", std::nullopt);
  ScopedEnv x("XDG_DATA_HOME", std::nullopt);
  ScopedEnv l("LOCALAPPDATA", std::nullopt);
  ScopedEnv p("ProgramData", std::nullopt);
  ScopedEnv f("ProgramFiles", std::nullopt);
  ScopedEnv t("TMPDIR", std::nullopt);
  EXPECT_EQ(roamingAppDataDir().value(), home.path() + "/.local/share");
  EXPECT_EQ(localAppDataDir().value(), home.path() + "/.local/share");
  EXPECT_EQ(programFilesDir(), "/opt");
  EXPECT_EQ(systemTempDir(), "/tmp");
  {
    ScopedEnv x2("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(roamingAppDataDir().value(), "/xdg");
    ScopedEnv a2("APPDATA", "/roaming");
    ScopedEnv l2("LOCALAPPDATA", "/local");
    ScopedEnv p2("ProgramData", "/pd");
    EXPECT_EQ(roamingAppDataDir().value(), "/roaming");
    EXPECT_EQ(localAppDataDir().value(), "/local");
    EXPECT_EQ(programDataDir(), "/pd");
    ScopedEnv t2("TMPDIR", "/scratch");
    EXPECT_EQ(systemTempDir(), "/scratch");
  }
  ScopedEnv h2("HOME", "");
  EXPECT_FALSE(homeDir().has_value());
  EXPECT_FALSE(roamingAppDataDir().has_value());
}

// What programDataDir() answers for an ordinary user: run in a child process that has given up
// the superuser's rights when the tests run as root.
std::string programDataDirAsUser() {
  if (::geteuid() != 0) return programDataDir();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const uid_t nobody = 65534;
    std::string dir =
        ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0
            ? programDataDir()
            : std::string("setresuid failed");
    (void)!::write(fds[1], dir.data(), dir.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(FoldersTest, ProgramDataIsTheSystemFolderForRootAndTheStateFolderForUsers) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv p("ProgramData", std::nullopt);
  ScopedEnv s("XDG_STATE_HOME", std::nullopt);
  if (::geteuid() == 0) {
    EXPECT_EQ(programDataDir(), "/var/lib");
  }
  EXPECT_EQ(programDataDirAsUser(), home.path() + "/.local/state");
  {
    ScopedEnv s2("XDG_STATE_HOME", "/state");
    EXPECT_EQ(programDataDirAsUser(), "/state");
    ScopedEnv p2("ProgramData", "/pd");
    EXPECT_EQ(programDataDirAsUser(), "/pd");
    EXPECT_EQ(programDataDir(), "/pd");
  }
  ScopedEnv h2("HOME", std::nullopt);
  EXPECT_EQ(programDataDirAsUser(), "");
}

TEST(FoldersTest, ExecutablePathIsThisTestProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_tests");
  EXPECT_EQ(executableDir(), std::filesystem::path(*exe).parent_path().string());
}

TEST(FoldersTest, UserTempDirIsPrivateAndRefusesImpostors) {
  TempDir base;
  ScopedEnv r("XDG_RUNTIME_DIR", base.path());
  const std::string expected = base.path() + "/kessimbar-" + std::to_string(::getuid());

  auto dir = userTempDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ::chmod(expected.c_str(), 0755);  // drifted mode is put back
  ASSERT_TRUE(userTempDir().has_value());
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A symbolic link planted in its place is refused, not followed.
  std::filesystem::remove(expected);
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), expected);
  EXPECT_FALSE(userTempDir().has_value());
}

// The path to start the program by is the one it was started from, in each form argv[0] takes,
// while a file is there; an argv[0] that is not this program, or a path with nothing left at
// it, gives the running executable's own path.
TEST(FoldersTest, ProgramPathIsThePathTheProgramWasStartedFrom) {
  const std::string exe = executablePath().value();
  TempDir dir;
  const std::string started = dir / "kessimbar-manager";
  ASSERT_EQ(::symlink(exe.c_str(), started.c_str()), 0);

  struct Case {
    std::string argv0;
    std::string path;  // PATH while it is remembered
    std::string want;
  };
  const std::vector<Case> cases = {
      {started, "", started},
      {"./kessimbar-manager", "", started},
      {"kessimbar-manager", "/nonexistent:" + dir.path(), started},
      {"kessimbar-manager", "/nonexistent", exe},
      {"/bin/sh", "", exe},
      {"", "", exe},
  };
  {
    ScopedCwd cwd(dir.path());
    for (const auto& c : cases) {
      ScopedEnv path("PATH", c.path);
      rememberStartPath(c.argv0);
      EXPECT_EQ(programPath().value(), c.want) << c.argv0 << " with PATH=" << c.path;
    }
  }

  // An upgrade renames the running file away and puts a new one in its place.
  rememberStartPath(started);
  ASSERT_EQ(::unlink(started.c_str()), 0);
  EXPECT_EQ(programPath().value(), exe);
  { std::ofstream(started) << "the new program"; }
  EXPECT_EQ(programPath().value(), started);
  rememberStartPath("");
}

}  // namespace
}  // namespace kessimbar::platform
