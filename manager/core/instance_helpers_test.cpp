#include "manager/core/instance_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.hpp"
#include "manager/vault/private_vaults.hpp"
#include "manager/vault/vault.hpp"
#include "platform/process.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Creates the parent folders too, so a test can lay out an instance with one call, and replaces
// the text of a file that exists.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(ReadPortFromConfigTest, Table) {
  const std::string missing = "config.json missing or zero `port` field";
  // Pairs of config text and expected outcome, where the outcome is either the port as text or the
  // error message. The limits are covered from both sides: 65535 passes and 65536 fails, as do 0
  // and -1. A whole document of null counts as a missing port, but an empty file is a parse error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port": 9005, "network": "any"})", "9005"},
      {R"({"Port": 9006})", "9006"},  // keys match without regard to case
      {R"({"port": 65535})", "65535"},
      {R"({"network": "any"})", missing},
      {R"({"port": 0})", missing},
      {R"({"port": -1})", missing},
      {R"({"port": 65536})", missing},
      {R"({"port": null})", missing},
      {"null", missing},
      {R"({"port": "9000"})",
       "json: cannot unmarshal string into Go struct field .port of type int"},
      {R"({"port": 9000.5})",
       "json: cannot unmarshal number 9000.5 into Go struct field .port of type int"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    // A new folder per row, so no config is left over from the row before.
    TempDir dir;
    writeText(dir / "config.json", text);
    auto got = readPortFromConfig(dir.path());
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), want) << text;
  }
  // Without a config.json the read error comes back unchanged, path included.
  TempDir empty;
  EXPECT_EQ(readPortFromConfig(empty.path()).error().message(),
            "open " + empty.path() + "/config.json: no such file or directory");
}

TEST(FindInstanceByPortTest, FirstMatchInNameOrder) {
  TempDir root;
  ScopedEnv env("KESSIMBAR_INSTANCES_ROOT", root.path());
  // An existing but empty root gives no match, like the missing root at the end of the test.
  EXPECT_EQ(findInstanceByPort(9001), std::nullopt);
  // Written in an order that differs from the name order, so returning "a2" for 9001 cannot come
  // from creation order. The broken config and the plain file must be skipped without ending the
  // search.
  writeText(root / "b/server/config.json", R"({"port": 9001})");
  writeText(root / "a2/server/config.json", R"({"port": 9001})");
  writeText(root / "a1/server/config.json", R"({"port": 9002})");
  writeText(root / "broken/server/config.json", "{");
  writeText(root / "plainfile", "x");
  EXPECT_EQ(findInstanceByPort(9001), "a2");
  EXPECT_EQ(findInstanceByPort(9002), "a1");
  EXPECT_EQ(findInstanceByPort(9003), std::nullopt);
  // Port 0 matches nothing, because the reader refuses it before any comparison is made.
  EXPECT_EQ(findInstanceByPort(0), std::nullopt);

  // Overrides the first setting for the rest of the test; this root does not exist.
  ScopedEnv gone("KESSIMBAR_INSTANCES_ROOT", root / "missing");
  EXPECT_EQ(findInstanceByPort(9001), std::nullopt);
}

TEST(GitHasOriginTest, ExitStatusDecides) {
  TempDir home;
  // The home folder and both git configuration files are replaced, so an origin set in the
  // configuration of the machine running the test cannot change the answers.
  ScopedEnv h("HOME", home.path());
  ScopedEnv g("GIT_CONFIG_GLOBAL", "/dev/null");
  ScopedEnv s("GIT_CONFIG_SYSTEM", "/dev/null");
  const std::string repo = home / "repo";
  writeText(repo + "/file.txt", "x");
  testing::makeGitRepo(repo);
  EXPECT_EQ(gitHasOrigin(repo).value(), false);

  // The same repository goes from false to true, so the remote alone makes the difference. The
  // address is only stored in the configuration, never contacted.
  testing::runTestGit(repo, {"remote", "add", "origin", "https://example.invalid/r.git"});
  EXPECT_EQ(gitHasOrigin(repo).value(), true);

  // A toolbox inside that repository, with no repository of its own (or an empty .git), never
  // reports the enclosing repository's origin.
  const std::string inner = repo + "/instances/a/toolbox";
  fs::create_directories(inner);
  EXPECT_EQ(gitHasOrigin(inner).value(), false);
  fs::create_directories(inner + "/.git");
  EXPECT_EQ(gitHasOrigin(inner).value(), false);
  // A path given with a trailing slash still stops git above the toolbox, not at it.
  EXPECT_EQ(gitHasOrigin(inner + "/").value(), false);
  // Three spellings of one folder: the fence above the toolbox has to work whatever trailing
  // slashes or dots the caller passes. The enclosing repository exists, so a fence in the wrong
  // place would make this check succeed.
  for (const std::string& path : {inner, inner + "/", inner + "//."}) {
    auto own = requireOwnToolboxRepo(path);
    EXPECT_TRUE(!own && own.error().message().starts_with(
                            "the instance toolbox is not a git repo: git [rev-parse --git-dir]: "))
        << path << ": " << (own ? "<ok>" : own.error().message());
  }
  // Git splits its ceiling setting at colons: a toolbox in a folder whose name holds one cannot
  // be fenced in, and is refused rather than searched upward from.
  const std::string colon = repo + "/instances/a:b/toolbox";
  fs::create_directories(colon + "/.git");
  auto own = requireOwnToolboxRepo(colon);
  EXPECT_EQ(own ? "<ok>" : own.error().message(),
            "the instance toolbox is not a git repo: " + repo +
                "/instances/a:b: git cannot be stopped at a folder whose path holds \":\"");
  EXPECT_FALSE(gitHasOrigin(colon));

  // Outside any repository git reads only the (empty) user configuration: no origin.
  const std::string plain = home / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(gitHasOrigin(plain).value(), false);

  // Any other failure is an error with git's output, trimmed.
  const std::string missing = home / "missing";
  // git exits with 128 here, neither 0 nor 1, so the status and the output both go into the
  // message.
  auto err = gitHasOrigin(missing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "probing origin remote in " + missing +
                                       ": exit status 128 (output: fatal: cannot "
                                       "change to '" +
                                       missing + "': No such file or directory)");
}

TEST(KillGracefullyTest, EndsTheProcess) {
  platform::SpawnOptions o;
  o.program = "sleep";
  o.args = {"300"};
  auto child = platform::spawn(o).value();
  killGracefully(child.pid());
  // The child has not been waited for yet, so at this point it is a zombie, and processAlive has
  // to count that as ended. Otherwise killGracefully would use up its whole watch time.
  EXPECT_FALSE(platform::processAlive(child.pid()));
  // SIGKILL is 9, so the value is 137, showing that the process was killed and did not exit by
  // itself. The wait also reaps the zombie, so the next call gets a pid with no process behind it.
  EXPECT_EQ(child.wait().value(), 128 + SIGKILL);
  killGracefully(child.pid(), std::chrono::milliseconds(50));  // already gone: no harm
}

TEST(ResolveInstanceDirTest, PlainPrivateAndRefused) {
  TempDir root;
  ScopedEnv env("KESSIMBAR_INSTANCES_ROOT", root.path());
  vault::PrivateVaults vaults;

  // These fail on the id check alone, before any vault or folder is looked at.
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "../x"}) {
    auto r = resolveInstanceDir(id, vaults);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().message(), "invalid server id") << id;
  }
  EXPECT_EQ(resolveInstanceDir("abc", vaults).error().message(),
            "no instance for abc at " + root.path() + "/abc");
  // The manager's own entries of the root are no instances, whatever they hold.
  fs::create_directories(root / "_archives/tools.git");
  fs::create_directories(root / "toolbox-library/seed1");
  fs::create_directories(root / "_manager");
  testing::writeText(root / "toolbox-library/seed1/toolbox.json", "{}");
  testing::writeText(root / "authorized-keys.json", "[]");
  for (const std::string id :
       {"_archives", "toolbox-library", "_manager", "authorized-keys.json"}) {
    auto r = resolveInstanceDir(id, vaults);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().message(), "no instance for " + id + " at " + root.path() + "/" + id);
  }
  // A folder with a server folder, or with a config.json, is one.
  fs::create_directories(root / "abc/server");
  fs::create_directories(root / "def");
  testing::writeText(root / "def/config.json", "{}");
  EXPECT_EQ(resolveInstanceDir("def", vaults).value().Dir, root.path() + "/def");
  auto plain = resolveInstanceDir("abc", vaults).value();
  EXPECT_EQ(plain.Dir, root.path() + "/abc");
  EXPECT_FALSE(plain.Private);
  EXPECT_EQ(plain.Mountpoint, "");

  // An unlocked vault that names the id wins over the instances root.
  const std::string vaultDir = root / "vaults/v1";
  // Random bytes are copied into the fixed-size key, and the same key later unlocks the vault.
  vault::Key key{};
  const auto random = common::randomBytes(key.size()).value();
  std::copy(random.begin(), random.end(), key.begin());
  // The vault carries the id "abc", which also exists as a plain folder, so the lookups below show
  // which of the two wins.
  ASSERT_TRUE(vault::WriteVault(vaultDir, common::randomBytes(16).value(), key,
                                {"abc", "Private", 9050, 1}));
  ASSERT_TRUE(vaults.LoadVaultFromDisk(vaultDir));
  EXPECT_EQ(resolveInstanceDir("abc", vaults).value().Dir, root.path() + "/abc");  // locked
  // Exactly one vault opens with this key. From here on, the same id resolves to the vault folder
  // instead of the plain one.
  ASSERT_EQ(vaults.UnlockWithKey(key).size(), 1u);
  ASSERT_TRUE(vaults.SetMountpoint(vaultDir, "/mnt/x"));
  auto priv = resolveInstanceDir("abc", vaults).value();
  EXPECT_EQ(priv.Dir, vaultDir);
  EXPECT_TRUE(priv.Private);
  EXPECT_EQ(priv.Mountpoint, "/mnt/x");
}

}  // namespace
}  // namespace kessimbar::manager
