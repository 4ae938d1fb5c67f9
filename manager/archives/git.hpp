// Running the outside git executable.
//
// Every git command of the manager goes through this module or at least through gitEnv():
//   - git is found with platform::resolveBinary("git"): the runtime directory first, then PATH,
//     then the well-known directories;
//   - its environment is ours with the secret-bearing variables dropped, PATH set to the child
//     search path, and — only for a git that ships in the runtime directory under the bare name
//     "git" — GIT_EXEC_PATH and GIT_TEMPLATE_DIR pointing into that runtime git;
//   - extra entries a caller adds replace entries of the same name (last one wins), so the child
//     never sees a name twice;
//   - standard input is the null device; the runners never retry and never time out.
// runGit/runGitEnv capture standard output and error together and, when git fails, return
// "git [arg arg ...]: <exit status or start failure> (output: <everything git printed>)".
// runGitOutput returns standard output only; its failure is "git [args]: <cause>".
//
// Refs on git command lines: a branch name from a request or read out of a repository is checked
// with checkBranchName where it comes in (git's ref rules, and no leading "-"), and reaches a
// command line only as its full ref (branchRef, "refs/heads/<name>"), which git never reads as
// an option whatever the name holds.
//
// Git looks for a repository in its working folder and then in every folder above it. With
// ceilingEntry it looks in the folder only: requireOwnRepository, the check that a folder is a
// repository of its own (an instance toolbox, a checkout to host), asks git that way, so git
// work in a folder without its own repository never reaches a repository around it.
// No state; safe to call from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kessimbar::manager {

// The root of the runtime-shipped git that `gitPath` names, or "" when `gitPath` is not
// "<runtime bin dir>/git" (compared byte for byte, bare name only) for one of the runtime bin
// directories. The root is that directory's parent (runtime/git for runtime/git/cmd).
std::string bundledGitRoot(std::string_view gitPath);

// The environment entries ("NAME=value", one per name) for a git child.
std::vector<std::string> gitEnv(std::string_view gitPath);
// gitEnv with `extra` entries ("NAME=value") applied after it; a later entry of a name wins.
std::vector<std::string> gitEnvWith(std::string_view gitPath,
                                    const std::vector<std::string>& extra);

// Runs git with `args` in `workDir` ("" keeps our working directory); output is dropped on
// success. Errors: the resolveBinary error unchanged, or the "git %v: %w (output: %s)" text.
common::Status runGit(const std::string& workDir, const std::vector<std::string>& args);
// runGit with extra environment entries.
common::Status runGitEnv(const std::string& workDir, const std::vector<std::string>& extraEnv,
                         const std::vector<std::string>& args);
// Runs git and returns its standard output. Errors: the resolveBinary error unchanged, or
// "git %v: %w" (git's error output is not part of it).
common::Result<std::string> runGitOutput(const std::string& workDir,
                                         const std::vector<std::string>& args);

// Refusal text "<field> %q is not a valid branch name" for a name git's ref rules refuse or
// that begins with "-", or nullopt.
std::optional<std::string> checkBranchName(std::string_view field, std::string_view name);
// The full ref of a branch: "refs/heads/" + name.
std::string branchRef(std::string_view name);

// "GIT_CEILING_DIRECTORIES=<the folder above dir>": git started in `dir` looks for a repository
// there and nowhere above it. The folder above is that of `dir` made absolute and cleaned (so
// "a/b/" stops git above b, never at b itself), with symbolic links resolved when `dir` exists,
// as git resolves the folder it works in. Errors: pathAbs's; "<folder>: git cannot be stopped
// at a folder whose path holds \":\"" (git splits the setting at colons).
common::Result<std::string> ceilingEntry(std::string_view dir);

// Whether `dir` holds a repository of its own: false without a ".git" entry, true when ".git"
// is a real folder. A ".git" of any other kind (a file that sends git to the folder it names, a
// symbolic link) is refused: git would take its configuration and hooks, and so the commands
// they name, from wherever it points — a folder a seed shipped, say. Error: "<dir>/.git is not a
// folder — not treated as a git repository".
common::Result<bool> hasOwnGitFolder(const std::string& dir);

// That `dir` is a git repository of its own: it holds a ".git" folder and git, looking no
// higher than `dir` (ceilingEntry), finds the repository there. Errors: hasOwnGitFolder's
// refusal; "<dir> holds no .git of its own"; ceilingEntry's; git's ("git [rev-parse
// --git-dir]: ..."). No git runs for a folder without a ".git" folder; with no git to be found
// the second check is left to the caller's own first git command.
common::Status requireOwnRepository(const std::string& dir);

}  // namespace kessimbar::manager
