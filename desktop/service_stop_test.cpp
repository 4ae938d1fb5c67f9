#include "desktop/service_stop.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop {
namespace KESSIMBAR_TEST_FILE_NS {

TEST(ServiceStop, CandidatesBesideThreeFoldersUpAndOnPath) {
  struct Case {
    std::optional<std::string> exe;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/a/b/c/d/app",
       {"/a/b/c/d/kessimbar-manager", "/a/kessimbar-manager", "kessimbar-manager"}},
      {"/a/b/c/app", {"/a/b/c/kessimbar-manager", "/kessimbar-manager", "kessimbar-manager"}},
      // Fewer than three parents above the folder: no second entry.
      {"/a/b/app", {"/a/b/kessimbar-manager", "kessimbar-manager"}},
      {"/app", {"/kessimbar-manager", "kessimbar-manager"}},
      // Taken lexically, as the path is given.
      {"/x/../y/z/w/v/app", {"/y/z/w/v/kessimbar-manager", "/y/kessimbar-manager",
                             "kessimbar-manager"}},
      {std::nullopt, {"kessimbar-manager"}},
      {"", {"kessimbar-manager"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_stop_candidates(c.exe), c.want) << c.exe.value_or("(unknown)");
  }
}

// Fake managers that append their arguments to a shared log and exit with a fixed code.
class StopRun : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string log = tmp / "calls.log";

  std::string fake(const std::string& dir, const std::string& tag, int code) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/kessimbar-manager";
    testing::writeExecutable(path, "#!/bin/sh\necho \"" + tag + " $*\" >> '" + log +
                                       "'\nexit " + std::to_string(code) + "\n");
    return path;
  }
  std::string calls() {
    auto r = common::readFile(log);
    return r ? *r : std::string();
  }
};

TEST_F(StopRun, StopsAtTheFirstThatExitsZeroAndMovesOnAfterFailures) {
  const std::string failing = fake(tmp / "one", "one", 1);
  const std::string good = fake(tmp / "two", "two", 0);
  const std::string later = fake(tmp / "three", "three", 0);
  auto tried = run_service_stop({tmp / "missing/kessimbar-manager", failing, good, later});
  EXPECT_EQ(calls(), "one service stop\ntwo service stop\n");
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_FALSE(tried[0].exitCode);
  EXPECT_EQ(tried[1].exitCode, 1);
  EXPECT_EQ(tried[2].exitCode, 0);
}

TEST_F(StopRun, BareNameIsFoundOnPathAfterAllFilesFail) {
  fake(tmp / "bin", "path", 0);
  testing::ScopedEnv path("PATH", tmp / "bin" + ":/usr/bin:/bin");
  auto exe = tmp / "p1/p2/p3/p4/kessimbar-manager-desktop";
  auto tried = run_service_stop(service_stop_candidates(exe));
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(tried[1].program, tmp / "p1/kessimbar-manager");
  EXPECT_EQ(calls(), "path service stop\n");

  // Nothing anywhere: every start fails, quietly.
  testing::ScopedEnv nowhere("PATH", tmp / "empty");
  tried = run_service_stop(service_stop_candidates(exe));
  ASSERT_EQ(tried.size(), 3u);
  for (const auto& t : tried) EXPECT_FALSE(t.exitCode) << t.program;
}

TEST_F(StopRun, ThreeFoldersUpIsTriedWhenBesideFails) {
  const std::string top = tmp / "top";
  fake(top + "/a/b/c", "beside", 1);
  fake(top, "up", 0);
  auto tried = run_service_stop(service_stop_candidates(top + "/a/b/c/kessimbar-manager-desktop"));
  EXPECT_EQ(calls(), "beside service stop\nup service stop\n");
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[1].program, top + "/kessimbar-manager");
}

TEST_F(StopRun, UntrustedFilesAreNotRun) {
  const std::string writable = fake(tmp / "gw", "group-writable", 0);
  ::chmod(writable.c_str(), 0775);
  const std::string worldWritable = fake(tmp / "ow", "world-writable", 0);
  ::chmod(worldWritable.c_str(), 0757);
  ::mkdir((tmp / "dir").c_str(), 0755);
  ::mkdir((tmp / "dir/kessimbar-manager").c_str(), 0755);
  const std::string ours = fake(tmp / "ours", "ours", 0);
  const std::vector<std::string> candidates = {writable, worldWritable,
                                               tmp / "dir/kessimbar-manager", ours};
  auto tried = run_service_stop(candidates);
  EXPECT_EQ(calls(), "ours service stop\n");
  ASSERT_EQ(tried.size(), candidates.size());
  for (std::size_t i = 0; i + 1 < tried.size(); ++i) EXPECT_FALSE(tried[i].exitCode) << i;

  // Our own link to our own program is fine.
  std::filesystem::create_directories(tmp / "ol");
  std::filesystem::create_symlink(ours, tmp / "ol/kessimbar-manager");
  EXPECT_TRUE(trusted_candidate(tmp / "ol/kessimbar-manager"));
}

// The desktop runs as an ordinary user: a program of root counts as trusted, one of another
// user does not, nor a link of another user to a trusted program. Only root can make files of
// several owners, so the test lays them out as root and then runs the stop in a child process
// that has dropped to an unprivileged user id (as setpriv --reuid/--regid/--clear-groups does):
// run as root, "owned by us or root" could not tell the owners apart.
TEST_F(StopRun, AnOrdinaryUserRunsOnlyItsOwnAndRootsPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of several owners need root to be made";
  constexpr uid_t kUser = 47212;   // the desktop's user: owns nothing else on the machine
  constexpr uid_t kOther = 47213;  // another user
  ::chmod(tmp.path().c_str(), 0755);
  testing::writeText(log, "");
  ::chmod(log.c_str(), 0666);
  const auto owned = [](const std::string& path, uid_t uid) {
    EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    EXPECT_EQ(::lchown(common::pathDir(path).c_str(), uid, uid), 0) << path;
    return path;
  };
  const std::string trusted = owned(fake(tmp / "t", "through-link", 0), kUser);
  std::filesystem::create_directories(tmp / "l");
  std::filesystem::create_symlink(trusted, tmp / "l/kessimbar-manager");
  const std::vector<std::string> candidates = {
      owned(fake(tmp / "other", "other-owner", 0), kOther),
      owned(tmp / "l/kessimbar-manager", kOther),       // another user's link to our program
      owned(fake(tmp / "gw", "group-writable", 0), kUser),
      owned(fake(tmp / "root", "root", 1), 0),          // root's: run, and it fails
      owned(fake(tmp / "ours", "ours", 0), kUser),
  };
  ::chmod(candidates[2].c_str(), 0775);

  // The child reports each candidate's exit code ("-" when it was not run) on a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0 || ::geteuid() != kUser) {
      ::_exit(2);
    }
    std::string report;
    for (const StopAttempt& a : run_service_stop(candidates)) {
      report += a.exitCode ? std::to_string(*a.exitCode) : std::string("-");
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(report, "---10");
  EXPECT_EQ(calls(), "root service stop\nours service stop\n");
}

}  // namespace
}  // namespace kessimbar::desktop
