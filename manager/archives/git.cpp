#include "manager/archives/git.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/gotext.hpp"
#include "common/paths.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace kessimbar::manager {

using common::Error;
using common::pathJoin;

std::string bundledGitRoot(std::string_view gitPath) {
  for (const std::string& dir : platform::runtimeBinDirs()) {
    if (pathJoin({dir, "git"}) == gitPath) return common::pathDir(dir);
  }
  return {};
}

std::vector<std::string> gitEnv(std::string_view gitPath) {
  platform::EnvMap extra;
  if (std::string root = bundledGitRoot(gitPath); !root.empty()) {
    extra["GIT_EXEC_PATH"] = pathJoin({root, "libexec", "git-core"});
    extra["GIT_TEMPLATE_DIR"] = pathJoin({root, "share", "git-core", "templates"});
  }
  return platform::childEnvironment(extra);
}

std::vector<std::string> gitEnvWith(std::string_view gitPath,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> all = gitEnv(gitPath);
  if (extra.empty()) return all;
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> merged;
  for (auto& [name, value] : platform::parseEnvEntries(all)) {
    merged.push_back(name + "=" + value);
  }
  return merged;
}

namespace {

platform::SpawnOptions gitOptions(std::string gitPath, const std::string& workDir,
                                  const std::vector<std::string>& extraEnv,
                                  const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.env = gitEnvWith(gitPath, extraEnv);
  o.program = std::move(gitPath);
  o.args = args;
  o.workDir = workDir;
  o.in = platform::Stdio::null();
  return o;
}

}  // namespace

common::Status runGitEnv(const std::string& workDir, const std::vector<std::string>& extraEnv,
                         const std::vector<std::string>& args) {
  auto git = platform::resolveBinary("git");
  if (!git) return common::fail(git.error());
  auto run = platform::runCombined(gitOptions(*git, workDir, extraEnv, args));
  const std::string argList = common::formatList(args);
  if (!run) {
    return common::fail(Error::wrapWithMessage(
        fmt::format("git {}: {} (output: )", argList, run.error().message()), run.error()));
  }
  if (run->status.success()) return {};
  Error cause(run->status.description());
  return common::fail(Error::wrapWithMessage(
      fmt::format("git {}: {} (output: {})", argList, cause.message(), run->out), cause));
}

common::Status runGit(const std::string& workDir, const std::vector<std::string>& args) {
  return runGitEnv(workDir, {}, args);
}

common::Result<std::string> runGitOutput(const std::string& workDir,
                                         const std::vector<std::string>& args) {
  auto git = platform::resolveBinary("git");
  if (!git) return common::fail(git.error());
  auto run = platform::runCapture(gitOptions(*git, workDir, {}, args));
  if (!run) return common::failWrap("git " + common::formatList(args), run.error());
  if (!run->status.success()) {
    return common::failWrap("git " + common::formatList(args), Error(run->status.description()));
  }
  return std::move(run->out);
}

std::optional<std::string> checkBranchName(std::string_view field, std::string_view name) {
  auto refuse = [&] {
    return fmt::format("{} {} is not a valid branch name", field, common::goQuote(name));
  };
  if (name.empty() || name.starts_with('-') || name.starts_with('/') || name.ends_with('/') ||
      name.ends_with('.') || name == "@" || name.find("..") != std::string_view::npos ||
      name.find("//") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return refuse();
  }
  for (char c : name) {
    if (common::isControlChar(c) || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '\\') {
      return refuse();
    }
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.starts_with('.') || part.ends_with(".lock")) return refuse();
    start = end + 1;
  }
  return std::nullopt;
}

std::string branchRef(std::string_view name) { return "refs/heads/" + std::string(name); }

common::Result<std::string> ceilingEntry(std::string_view dir) {
  auto abs = common::pathAbs(dir);
  if (!abs) return common::fail(abs.error());
  // Git compares the ceiling with the folder it finds itself in once there, links resolved.
  const std::string above = common::pathDir(common::realPath(*abs).value_or(*abs));
  if (above.find(':') != std::string::npos) {
    return common::failf("{}: git cannot be stopped at a folder whose path holds \":\"", above);
  }
  return "GIT_CEILING_DIRECTORIES=" + above;
}

common::Result<bool> hasOwnGitFolder(const std::string& dir) {
  const std::string dotGit = pathJoin({dir, ".git"});
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return common::fail(Error::fromErrno("lstat " + dotGit, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return common::failf("{} is not a folder — not treated as a git repository", dotGit);
  }
  return true;
}

common::Status requireOwnRepository(const std::string& dir) {
  auto own = hasOwnGitFolder(dir);
  if (!own) return common::fail(own.error());
  if (!*own) return common::failf("{} holds no .git of its own", dir);
  // A .git that git does not take for a repository (an empty folder) would send git up the
  // tree all the same: git itself must find the repository here, looking no higher.
  if (!platform::resolveBinary("git")) return {};
  auto ceiling = ceilingEntry(dir);
  if (!ceiling) return common::fail(ceiling.error());
  return runGitEnv(dir, {*ceiling}, {"rev-parse", "--git-dir"});
}

}  // namespace kessimbar::manager
