#include "manager/core/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/json.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/tar_writer.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TarEntry;
using testing::TempDir;
namespace fs = std::filesystem;
using Type = TarEntry::Type;

std::string read(const std::string& path) { return common::readFile(path).value_or("<missing>"); }

// Every test gets its own home, instances root, runtime and bundle folders, and git without the
// machine's configuration.
class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  TempDir tmp;
  TempDir state;
  ScopedEnv home{"HOME", state.path()};
  ScopedEnv xdg{"XDG_DATA_HOME", state / "xdg"};
  ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", state / "instances"};
  ScopedEnv runtime{"KESSIMBAR_RUNTIME_DIR", state / "runtime"};
  ScopedEnv bundle{"KESSIMBAR_BUNDLE_DIR", state / "bundle"};
  ScopedEnv gitGlobal{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv gitSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  mode_t oldMask_ = 0;

  std::string tarball(const std::vector<TarEntry>& entries) {
    std::string path = tmp / "t.tar.gz";
    testing::writeTarGz(path, entries);
    return path;
  }
};

TEST_F(SourcesTest, TarballEscapesAreRefused) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string refused;  // the entry named in the error
  };
  const std::vector<Case> cases = {
      {"dot-dot", {{"../x", Type::File, "evil"}}, "../x"},
      {"deep dot-dot",
       {{"a/b", Type::Dir, "", 0755}, {"a/../../x", Type::File, "evil"}},
       "a/../../x"},
      {"link up", {{"up", Type::Symlink, "", 0777, "../outside"}}, "up"},
      {"absolute link", {{"etc", Type::Symlink, "", 0777, "/etc"}}, "etc"},
      // Read as text, "b/.." is the link's own folder; the kernel follows b first, to the
      // destination, and ".." then leaves it.
      {"link through an earlier link",
       {{"b", Type::Symlink, "", 0777, "."},
        {"c", Type::Symlink, "", 0777, "b/.."},
        {"c/evil", Type::File, "evil"}},
       "c"},
      {"dot-dot after an element that does not exist yet",
       {{"c", Type::Symlink, "", 0777, "later/.."}}, "c"},
      {"loop", {{"a", Type::Symlink, "", 0777, "b"}, {"b", Type::Symlink, "", 0777, "a"}}, "a"},
      {"file over a link",
       {{"l", Type::Symlink, "", 0777, "inside.txt"}, {"l", Type::File, "replaced"}},
       "l"},
  };
  for (const Case& c : cases) {
    TempDir dest;
    const std::string sub = dest / "d";
    auto st = extractTarball(tarball(c.entries), sub);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), "tarball entry escapes dest: " + c.refused) << c.what;
    EXPECT_FALSE(fs::exists(dest / "x")) << c.what;
    EXPECT_FALSE(fs::exists(dest / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(dest / "outside")) << c.what;
  }
}

// A link is judged again once everything is unpacked: a later entry can change where an earlier
// link leads. Here "a" leads to the destination when it is made, and out of it once the empty
// folder "x" has become a link; it is refused and removed.
TEST_F(SourcesTest, ATarballLinkTurnedOutwardByALaterEntryIsRemoved) {
  const std::string dest = tmp / "d";
  auto st = extractTarball(tarball({{"x", Type::Dir, "", 0755},
                                     {"a", Type::Symlink, "", 0777, "x/.."},
                                     {"x", Type::Symlink, "", 0777, "."},
                                     {"z.txt", Type::File, "last"}}),
                           dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tarball entry escapes dest: a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/a")));
  EXPECT_EQ(fs::read_symlink(dest + "/x"), ".");
  EXPECT_EQ(read(dest + "/z.txt"), "last");
}

// The same turn, three folders deep, in an archive that then fails: however the extraction ends,
// no link it made is left leading out of the destination.
TEST_F(SourcesTest, AFailedExtractionLeavesNoLinkLeadingOut) {
  // "a" leads to the destination when it is made; once x/y/z is a link to the destination, to
  // the folder three above it.
  const std::vector<TarEntry> turn = {{"x/y/z", Type::Dir, "", 0755},
                                      {"a", Type::Symlink, "", 0777, "x/y/z/../../.."},
                                      {"x/y/z", Type::Symlink, "", 0777, "../.."}};
  std::string noise(200000, '\0');
  std::uint32_t seed = 99;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  struct Case {
    const char* what;
    TarEntry last;
    bool cut;  // the archive ends inside the last entry's bytes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a refused entry", {"../evil", Type::File, "evil"}, false,
       "tarball entry escapes dest: ../evil"},
      {"a damaged entry", {"big.bin", Type::File, noise}, true, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    TempDir outer;
    const std::string dest = outer / "1/2/3/d";
    std::vector<TarEntry> entries = turn;
    entries.push_back(c.last);
    std::string path = tarball(entries);
    if (c.cut) {
      const std::string bytes = read(path);
      testing::writeText(path, bytes.substr(0, bytes.size() - noise.size() / 2));
    }
    auto st = extractTarball(path, dest);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    const std::string destReal = fs::canonical(dest).string();
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      const std::string real = fs::weakly_canonical(e.path()).string();
      EXPECT_TRUE(real == destReal || real.starts_with(destReal + "/"))
          << c.what << ": " << e.path() << " leads to " << real;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/a"))) << c.what;
    EXPECT_EQ(fs::read_symlink(dest + "/x/y/z"), "../..") << c.what;
  }
}

TEST_F(SourcesTest, TarballEntriesLandAsTheyShould) {
  const std::string dest = tmp / "out";
  ASSERT_TRUE(extractTarball(tarball({{"./", Type::Dir, "", 0755},
                                      {"ro", Type::Dir, "", 0555},
                                      {"ro/file.txt", Type::File, "in a read-only folder", 0444},
                                      {"bin/run.sh", Type::File, "#!/bin/sh\n", 0755},
                                      {"/abs/name.txt", Type::File, "absolute"},
                                      {"sibling", Type::Symlink, "", 0777, "bin/run.sh"},
                                      {"lib/.bin/run", Type::Symlink, "", 0777, "../../bin/run.sh"},
                                      {"abs-link", Type::Symlink, "", 0777, dest + "/bin"},
                                      {"ahead", Type::Symlink, "", 0777, "later/file"},
                                      {"hard", Type::Hardlink, "", 0644, "bin/run.sh"},
                                      {"fifo", Type::Fifo, "", 0644},
                                      {"big.bin", Type::File, std::string(300000, 'q'), 0600}}),
                             dest));
  EXPECT_EQ(testing::fileMode(dest + "/ro"), 0755);
  EXPECT_EQ(read(dest + "/ro/file.txt"), "in a read-only folder");
  EXPECT_EQ(testing::fileMode(dest + "/ro/file.txt"), 0444);
  EXPECT_EQ(testing::fileMode(dest + "/bin/run.sh"), 0755);
  EXPECT_EQ(testing::fileMode(dest + "/bin"), 0755);
  EXPECT_EQ(read(dest + "/abs/name.txt"), "absolute");
  EXPECT_EQ(fs::read_symlink(dest + "/sibling"), "bin/run.sh");
  EXPECT_EQ(read(dest + "/lib/.bin/run"), "#!/bin/sh\n");
  EXPECT_EQ(read(dest + "/abs-link/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::read_symlink(dest + "/ahead"), "later/file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/hard")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/fifo")));
  EXPECT_EQ(read(dest + "/big.bin"), std::string(300000, 'q'));
  EXPECT_EQ(testing::fileMode(dest + "/big.bin"), 0600);
}

TEST_F(SourcesTest, TarballFormatErrors) {
  std::string missing = tmp / "missing.tar.gz";
  auto st = extractTarball(missing, tmp / "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");

  // A plain tar is refused: only gzip-compressed tarballs are server sources.
  std::string plain = tmp / "plain.tar.gz";
  testing::writeText(plain, std::string(1024, '\0'));
  st = extractTarball(plain, tmp / "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gzip " + plain + ": gzip: invalid header");
  testing::writeText(plain, "");
  st = extractTarball(plain, tmp / "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gzip " + plain + ": EOF");
  EXPECT_FALSE(fs::exists(tmp / "d"));

  // Damaged gzip headers are the gzip reader's faults, whatever follows them.
  const std::string sound = read(tarball({{"a.txt", Type::File, "a"}}));
  struct Damage {
    std::string name;
    std::string bytes;
    std::string cause;
  };
  auto withByte = [&](std::size_t at, char value) {
    std::string b = sound;
    b[at] = value;
    return b;
  };
  // A header that announces a 0x0000 header checksum, which cannot match.
  std::string badCrc = withByte(3, static_cast<char>(0x02));
  badCrc.insert(10, std::string(2, '\0'));
  const std::vector<Damage> damages = {
      {"cut in the header", sound.substr(0, 6), "unexpected EOF"},
      {"wrong compression method", withByte(2, 7), "gzip: invalid header"},
      {"extra field longer than the file", withByte(3, 0x04), "unexpected EOF"},
      {"header checksum mismatch", badCrc, "gzip: invalid header"},
  };
  for (const Damage& d : damages) {
    testing::writeText(plain, d.bytes);
    st = extractTarball(plain, tmp / "d");
    ASSERT_FALSE(st) << d.name;
    EXPECT_EQ(st.error().message(), "gzip " + plain + ": " + d.cause) << d.name;
  }
  EXPECT_FALSE(fs::exists(tmp / "d"));

  // A stream cut inside an entry's bytes fails with the reader's own error; one cut before the
  // next entry could be read is wrapped.
  std::string noise(200000, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  std::string path = tarball({{"a.bin", Type::File, noise}});
  std::string bytes = read(path);
  testing::writeText(path, bytes.substr(0, bytes.size() / 2));
  st = extractTarball(path, tmp / "cut");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
  testing::writeText(path, bytes.substr(0, 20));
  st = extractTarball(path, tmp / "cut2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read tar " + path + ": unexpected EOF");
}

TEST_F(SourcesTest, ServerSourceValidation) {
  fs::create_directories(tmp / "tb.tar.gz");
  fs::create_directories(tmp / "CAPS.TAR.GZ");
  fs::create_directories(tmp / "app");
  testing::writeText(tmp / "app/app.js", "");
  testing::writeText(tmp / "real.tar.gz", "");
  struct Case {
    std::string source, error;
  };
  const std::vector<Case> cases = {
      {tmp / "none.tar.gz", "launch: no server tarball at " + tmp / "none.tar.gz"},
      {tmp / "tb.tar.gz", "launch: no server tarball at " + tmp / "tb.tar.gz"},
      {tmp / "CAPS.TAR.GZ", "launch: no server source at " + tmp / "CAPS.TAR.GZ"},
      {tmp / "empty", "launch: no server source at " + tmp / "empty"},
      {tmp / "real.tar.gz", ""},
      {tmp / "app", ""},
  };
  for (const Case& c : cases) {
    auto st = validateServerSource(c.source);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.source;
  }
}

TEST_F(SourcesTest, ServerFromTarballAndFromGit) {
  std::string tgz = tmp / "server.tar.gz";
  testing::tarGzFromDir(testing::fixturePath("server-app"), tgz);
  ASSERT_TRUE(validateServerSource(tgz));
  ASSERT_TRUE(materializeServer(tgz, tmp / "inst1/server"));
  EXPECT_EQ(read(tmp / "inst1/server/app.js"), read(testing::fixturePath("server-app/app.js")));

  std::string repo = tmp / "server-src";
  testing::copyFixtureAsGitRepo("server-app", repo);
  ASSERT_TRUE(validateServerSource(repo));
  ASSERT_TRUE(materializeServer(repo, tmp / "inst2/server"));
  EXPECT_EQ(read(tmp / "inst2/server/package.json"),
            read(testing::fixturePath("server-app/package.json")));
  EXPECT_TRUE(fs::is_directory(tmp / "inst2/server/.git"));

  // A plain folder passes validation but is no repository to clone.
  std::string plain = tmp / "plain";
  testing::copyFixture("server-app", plain);
  ASSERT_TRUE(validateServerSource(plain));
  auto st = materializeServer(plain, tmp / "inst3/server");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("git [clone --quiet -- " + plain + " " +
                                               tmp / "inst3/server" + "]: exit status 128"))
      << st.error().message();

  // A source that looks like an option is still taken as a path: without "--" git would read
  // it as --upload-pack and clone the repository named as destination, running that command.
  st = materializeServer("--upload-pack=touch " + tmp / "pwned", repo);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST_F(SourcesTest, ToolboxSourcePrecedence) {
  const std::string tbRoot = tmp / "toolboxes";
  fs::create_directories(tbRoot + "/x");
  fs::create_directories(tbRoot + "/y");
  testing::writeText(tbRoot + "/y.kpak", "seed");
  fs::create_directories(tbRoot + "/z.kpak");  // a folder named like a seed is no seed

  EXPECT_EQ(resolveToolboxSource(tbRoot, "y"), tbRoot + "/y.kpak");
  EXPECT_EQ(resolveToolboxSource(tbRoot, "z"), tbRoot + "/z");
  EXPECT_EQ(resolveToolboxSource(tbRoot, "x"), tbRoot + "/x");

  const std::string lib = state / "instances/toolbox-library";
  fs::create_directories(lib);
  testing::writeText(lib + "/x.kpak", "library seed");
  testing::writeText(lib + "/y.kpak", "library seed");
  EXPECT_EQ(resolveToolboxSource(tbRoot, "x"), lib + "/x.kpak");
  EXPECT_EQ(resolveToolboxSource(tbRoot, "y"), lib + "/y.kpak");
}

TEST_F(SourcesTest, ToolboxSourceValidation) {
  fs::create_directories(tmp / "dir.kpak");
  fs::create_directories(tmp / "tb");
  testing::writeText(tmp / "s.kpak", "");
  auto err = [](const common::Status& st) { return st ? std::string() : st.error().message(); };
  EXPECT_EQ(err(validateToolboxSource(tmp / "none.kpak")),
            "no toolbox seed at " + tmp / "none.kpak");
  EXPECT_EQ(err(validateToolboxSource(tmp / "dir.kpak")), "no toolbox seed at " + tmp / "dir.kpak");
  EXPECT_EQ(err(validateToolboxSource(tmp / "s.kpak")), "");
  EXPECT_EQ(err(validateToolboxSource(tmp / "tb")), "no toolbox at " + tmp / "tb");
  testing::writeText(tmp / "tb/toolbox.json", "{}");
  EXPECT_EQ(err(validateToolboxSource(tmp / "tb")), "");
}

TEST_F(SourcesTest, ToolboxFromSeedGetsANewIdentityAndOneCommit) {
  std::string kpak = tmp / "fixture.kpak";
  testing::ZipWriter zip = testing::zipFromDir(testing::fixturePath("toolbox"));
  zip.file(".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n", 0755);  // never unpacked
  zip.writeTo(kpak);
  const std::string dest = tmp / "inst/toolbox";
  ASSERT_TRUE(materializeToolbox(kpak, dest));

  auto manifest = common::json::parse(read(dest + "/toolbox.json")).value();
  EXPECT_NE(manifest["id"], "fixture-toolbox");
  EXPECT_EQ(manifest["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(manifest["seededFrom"]["id"], "fixture-toolbox");
  EXPECT_EQ(manifest["seededFrom"]["name"], "Fixture Toolbox");
  EXPECT_EQ(read(dest + "/tools/hello.js"), read(testing::fixturePath("toolbox/tools/hello.js")));

  EXPECT_EQ(testing::runTestGit(dest, {"log", "--format=%an <%ae>|%s"}),
            "Kessimbar Manager <manager@kessimbar.invalid>|Seed toolbox from .kpak\n");
  EXPECT_EQ(testing::runTestGit(dest, {"status", "--porcelain"}), "");
}

TEST_F(SourcesTest, ToolboxFromBundleIsCopiedAndFromElsewhereCloned) {
  const std::string bundled = state / "bundle/toolboxes/tb";
  fs::create_directories(state / "bundle/toolboxes");
  testing::copyFixture("toolbox", bundled);
  ASSERT_TRUE(validateToolboxSource(bundled));
  ASSERT_TRUE(materializeToolbox(bundled, tmp / "a/toolbox"));
  EXPECT_EQ(read(tmp / "a/toolbox/toolbox.json"), read(bundled + "/toolbox.json"));
  EXPECT_FALSE(fs::exists(tmp / "a/toolbox/.git"));  // a copy, not a clone

  const std::string repo = tmp / "repo";
  testing::copyFixtureAsGitRepo("toolbox", repo);
  ASSERT_TRUE(materializeToolbox(repo, tmp / "b/toolbox"));
  EXPECT_TRUE(fs::is_directory(tmp / "b/toolbox/.git"));
  EXPECT_EQ(read(tmp / "b/toolbox/docs/README.md"), read(repo + "/docs/README.md"));
}

TEST_F(SourcesTest, InitToolboxRepoLeavesExistingRepositoriesAlone) {
  // A runtime git that records every call: with ".git" present it must never run.
  fs::create_directories(state / "runtime/git/cmd");
  testing::writeExecutable(state / "runtime/git/cmd/git",
                           "#!/bin/sh\necho \"$*\" >> \"" + tmp / "git-calls" + "\"\nexit 1\n");
  const std::string dir = tmp / "tb";
  fs::create_directories(dir + "/.git");
  EXPECT_TRUE(initToolboxRepo(dir));
  EXPECT_FALSE(fs::exists(tmp / "git-calls"));

  // Without it, the failing git's error is wrapped with the step.
  fs::remove_all(dir + "/.git");
  auto st = initToolboxRepo(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "toolbox git init: git [init --quiet]: exit status 1 (output: )");
  EXPECT_EQ(read(tmp / "git-calls"), "init --quiet\n");
}

}  // namespace
}  // namespace kessimbar::manager
