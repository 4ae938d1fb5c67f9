// Test helpers around tests/fixtures/: locating the fixtures, copying one into a scratch folder,
// turning a folder into a git repository, and writing small executable scripts (fake programs).
//
// Git runs with the user's and the system's configuration switched off (GIT_CONFIG_GLOBAL and
// GIT_CONFIG_SYSTEM point at /dev/null) and a fixed identity given on the command line, so the
// machine's git settings never matter.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace kessimbar::testing {

// The tests/fixtures folder of the source tree.
inline std::string fixturesDir() {
#ifdef KESSIMBAR_SOURCE_DIR
  return std::string(KESSIMBAR_SOURCE_DIR) + "/tests/fixtures";
#else
  // This header lies in tests/support/ of the source tree.
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures").string();
#endif
}

inline std::string fixturePath(const std::string& name) { return fixturesDir() + "/" + name; }

// Copies the fixture `name` (a folder) to `dest`, which must not exist yet.
inline void copyFixture(const std::string& name, const std::string& dest) {
  std::filesystem::copy(
      fixturePath(name), dest,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// Writes `content` to `path` with mode 0755.
inline void writeExecutable(const std::string& path, const std::string& content) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), 0755);
}

// Writes `content` to `path` (created or truncated).
inline void writeText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs the installed git in `dir` with the machine's configuration switched off. Throws with
// git's output when it fails.
inline std::string runTestGit(const std::string& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = {"-c", "user.name=Kessimbar Test", "-c", "user.email=test@kessimbar.invalid",
            "-c", "commit.gpgsign=false",     "-c", "init.defaultBranch=main"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.workDir = dir;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("GIT_CONFIG_GLOBAL=") || entry.starts_with("GIT_CONFIG_SYSTEM=") ||
        entry.starts_with("GIT_DIR=") || entry.starts_with("GIT_WORK_TREE=")) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_CONFIG_SYSTEM=/dev/null");
  o.env = std::move(env);
  auto run = platform::runCombined(std::move(o));
  if (!run) throw std::runtime_error("git: " + run.error().message());
  if (!run->status.success()) {
    throw std::runtime_error("git failed: " + run->status.description() + ": " + run->out);
  }
  return run->out;
}

// Makes `dir` a git repository with everything in it committed on branch "main".
inline void makeGitRepo(const std::string& dir) {
  runTestGit(dir, {"init", "--quiet"});
  runTestGit(dir, {"add", "-A"});
  runTestGit(dir, {"commit", "--quiet", "-m", "fixture"});
}

// Copies the fixture `name` to `dest` and makes the copy a git repository.
inline void copyFixtureAsGitRepo(const std::string& name, const std::string& dest) {
  copyFixture(name, dest);
  makeGitRepo(dest);
}

}  // namespace kessimbar::testing
