#include "manager/archives/git.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

bool hasEntry(const std::vector<std::string>& env, std::string_view prefix) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.starts_with(prefix); });
}
std::string entry(const std::vector<std::string>& env, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  }
  return "<absent>";
}

// A fake git that prints what its caller asks for and exits with a chosen code.
constexpr const char* kFakeGit = R"(#!/bin/sh
if [ -n "$FAKE_GIT_ENV_DUMP" ]; then /usr/bin/env > "$FAKE_GIT_ENV_DUMP"; fi
printf '%s' "$FAKE_GIT_STDOUT"
printf '%s' "$FAKE_GIT_STDERR" >&2
exit "${FAKE_GIT_EXIT:-0}"
)";

class GitRunnerTest : public ::testing::Test {
 protected:
  TempDir runtime;
  ScopedEnv rt{"KESSIMBAR_RUNTIME_DIR", runtime.path()};
  ScopedEnv home{"HOME", runtime.path()};
  ScopedEnv cfg{"GIT_CONFIG_GLOBAL", "/dev/null"};

  std::string installFake(const std::string& binDir, const std::string& name = "git") {
    fs::create_directories(runtime / binDir);
    std::string path = runtime / (binDir + "/" + name);
    testing::writeExecutable(path, kFakeGit);
    return path;
  }
};

TEST_F(GitRunnerTest, OnlyABareRuntimeGitGetsExecAndTemplatePaths) {
  std::string cmdGit = installFake("git/cmd");
  std::string mingwGit = installFake("git/mingw64/bin");
  std::string exeGit = installFake("node", "git.exe");

  EXPECT_EQ(bundledGitRoot(cmdGit), runtime / "git");
  EXPECT_EQ(bundledGitRoot(mingwGit), runtime / "git/mingw64");
  EXPECT_EQ(bundledGitRoot(exeGit), "");
  EXPECT_EQ(bundledGitRoot("/usr/bin/git"), "");

  auto env = gitEnv(cmdGit);
  EXPECT_EQ(entry(env, "GIT_EXEC_PATH"), runtime / "git/libexec/git-core");
  EXPECT_EQ(entry(env, "GIT_TEMPLATE_DIR"), runtime / "git/share/git-core/templates");
  env = gitEnv(mingwGit);
  EXPECT_EQ(entry(env, "GIT_EXEC_PATH"), runtime / "git/mingw64/libexec/git-core");
  EXPECT_EQ(entry(env, "GIT_TEMPLATE_DIR"), runtime / "git/mingw64/share/git-core/templates");

  for (const std::string& plain : {exeGit, std::string("/usr/bin/git")}) {
    env = gitEnv(plain);
    EXPECT_FALSE(hasEntry(env, "GIT_EXEC_PATH=")) << plain;
    EXPECT_FALSE(hasEntry(env, "GIT_TEMPLATE_DIR=")) << plain;
    // The child search path starts with the runtime bin directories.
    EXPECT_TRUE(entry(env, "PATH").starts_with(runtime / "node:")) << entry(env, "PATH");
  }
}

TEST_F(GitRunnerTest, EnvironmentDropsSecretsAndLetsLaterEntriesWin) {
  installFake("git/cmd");
  TempDir work;
  std::string dump = work / "env.txt";
  ScopedEnv secret("KESSIMBAR_MASTER_KEY", "topsecret");
  ScopedEnv d("FAKE_GIT_ENV_DUMP", dump);
  ScopedEnv inherited("INHERITED_BY_GIT", "yes");

  ASSERT_TRUE(runGitEnv(work.path(),
                        {"PATH=/only/this", "GIT_TERMINAL_PROMPT=0", "GIT_TERMINAL_PROMPT=1"},
                        {"status"}));
  // A leading line feed so that every entry, the first included, reads "\nNAME=value\n".
  std::string text = "\n" + common::readFile(dump).value();
  EXPECT_NE(text.find("\nPATH=/only/this\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("KESSIMBAR_MASTER_KEY"), std::string::npos);
  EXPECT_NE(text.find("GIT_TERMINAL_PROMPT=1\n"), std::string::npos);
  EXPECT_EQ(text.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
  EXPECT_NE(text.find("INHERITED_BY_GIT=yes\n"), std::string::npos);
  EXPECT_NE(text.find("GIT_EXEC_PATH=" + runtime / "git/libexec/git-core\n"), std::string::npos);
}

TEST_F(GitRunnerTest, FailureTextsCarryArgumentsStatusAndOutput) {
  installFake("git/cmd");
  TempDir work;
  {
    ScopedEnv out("FAKE_GIT_STDOUT", "to stdout\n");
    ScopedEnv err("FAKE_GIT_STDERR", "fatal: boom\n");
    ScopedEnv code("FAKE_GIT_EXIT", "3");
    auto st = runGit(work.path(), {"clone", "--quiet", "--", "a b", "c"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "git [clone --quiet -- a b c]: exit status 3 (output: to stdout\nfatal: boom\n)");

    auto out2 = runGitOutput(work.path(), {"rev-parse", "HEAD"});
    ASSERT_FALSE(out2);
    EXPECT_EQ(out2.error().message(), "git [rev-parse HEAD]: exit status 3");
  }
  {
    ScopedEnv code("FAKE_GIT_EXIT", "1");
    auto st = runGit("", {"status"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "git [status]: exit status 1 (output: )");
  }
  auto st = runGit(work / "missing", {"status"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "git [status]: chdir " + work / "missing" + ": no such file or directory (output: )");
}

TEST_F(GitRunnerTest, OutputRunnerReturnsStandardOutputOnly) {
  installFake("git/cmd");
  ScopedEnv out("FAKE_GIT_STDOUT", "abc123\n");
  ScopedEnv err("FAKE_GIT_STDERR", "noise\n");
  EXPECT_EQ(runGitOutput("", {"rev-parse", "HEAD"}).value(), "abc123\n");
}

TEST(GitRefsTest, BranchNamesAreCheckedAndGoOutAsFullRefs) {
  for (std::string ok : {"main", "kessimbar/abc-def-ghi", "feature/x.y", "a-b"}) {
    EXPECT_FALSE(checkBranchName("flagBranch", ok)) << ok;
    EXPECT_EQ(branchRef(ok), "refs/heads/" + ok);
  }
  for (std::string bad : {"", "-x", "--output=/tmp/f", "a..b", "a b", "a:b", "a/", "/a", "a.lock",
                          ".a", "a//b", "a@{b", "a~1", "a^", "a?", "a*", "a[", "a\\b", "@"}) {
    EXPECT_TRUE(checkBranchName("flagBranch", bad)) << bad;
  }
  EXPECT_EQ(*checkBranchName("flagBranch", "a b"),
            R"(flagBranch "a b" is not a valid branch name)");
}

TEST_F(GitRunnerTest, RunsTheRealGitFromThePath) {
  // No runtime git: the installed one is used, in the given folder.
  TempDir work;
  ASSERT_TRUE(runGit(work.path(), {"init", "--quiet"})) << "git init";
  EXPECT_TRUE(fs::is_directory(work / ".git"));
  auto top = runGitOutput(work.path(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, fs::canonical(work.path()).string() + "\n");
}

}  // namespace
}  // namespace kessimbar::manager
