#include "common/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "tests/support/failing_random.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

// A fresh directory with helpers to fill and inspect it.
class FilesTest : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return pathJoin({dir_, name}); }

  static void put(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // The names in a directory, without "." and "..".
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, AtomicWriteSetsTheModeWhateverTheUmask) {
  struct ModeCase {
    mode_t umask;
    mode_t mode;
    bool existing;
  };
  const ModeCase cases[] = {
      {0, 0600, true},  // an existing 0644 file narrows to 0600 with no umask help
      {0, 0600, false},  {077, 0644, false},  // a strict umask does not narrow the requested mode
      {022, 0666, true}, {0, 0400, false},    // read-only for the owner, still written
  };
  for (const auto& c : cases) {
    UmaskGuard mask(c.umask);
    const std::string path = at("store.json");
    ::unlink(path.c_str());
    if (c.existing) put(path, "old content that is longer than the new", 0644);

    ASSERT_TRUE(writeFileAtomic(path, "{\"a\":1}\n", c.mode));
    EXPECT_EQ(testing::fileMode(path), c.mode) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(*readFile(path), "{\"a\":1}\n");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"store.json"}) << "temporary file left";
  }
}

TEST_F(FilesTest, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
  const std::string victim = at("victim");
  put(victim, "keep me", 0644);
  const std::string path = at("config.json");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(*readFile(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*readFile(path), "new");
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
  // A missing directory: the error carries ENOENT.
  const std::string missing = at("missing/file.json");
  auto st = writeFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotExist());
  EXPECT_EQ(st.error().message(), "write " + missing + ": no such file or directory");

  // The rename fails after the temporary file was written (a directory holds the name).
  const std::string blocked = at("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  st = writeFileAtomic(blocked, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EISDIR);
  EXPECT_EQ(entries(dir_), std::set<std::string>{"blocked"});
}

TEST_F(FilesTest, WriteFileModeEnforcesTheModeAndRefusesSymlinks) {
  UmaskGuard mask(0);
  const std::string path = at(".env.kessimbar");
  put(path, "a much longer old content\n", 0644);
  ASSERT_TRUE(writeFileMode(path, "A=1\n", 0600));
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(*readFile(path), "A=1\n");

  const std::string fresh = at("fresh");
  ASSERT_TRUE(writeFileMode(fresh, "", 0640));
  EXPECT_EQ(testing::fileMode(fresh), 0640u);
  EXPECT_EQ(*readFile(fresh), "");

  const std::string victim = at("victim");
  put(victim, "keep me", 0644);
  const std::string link = at("link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto st = writeFileMode(link, "evil", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ELOOP);
  EXPECT_EQ(*readFile(victim), "keep me");
  EXPECT_EQ(testing::fileMode(victim), 0644u);
}

TEST_F(FilesTest, ReadFileReportsMissingFiles) {
  const std::string path = at("data.bin");
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(path, big, 0600);
  EXPECT_EQ(*readFile(path), big);

  auto missing = readFile(at("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + at("nope") + ": no such file or directory");
}

TEST_F(FilesTest, MkdirAllLikeGo) {
  const std::string deep = at("a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0755));
  EXPECT_TRUE(isDir(deep));
  EXPECT_TRUE(mkdirAll(deep, 0755)) << "an existing directory is fine";
  EXPECT_TRUE(mkdirAll(at("a/b/d/"), 0755)) << "trailing slash";
  EXPECT_TRUE(isDir(at("a/b/d")));
  EXPECT_TRUE(mkdirAll(at("a//e/./"), 0755));
  EXPECT_TRUE(isDir(at("a/e")));

  const std::string file = at("file");
  put(file, "x", 0644);
  auto st = mkdirAll(file, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");

  st = mkdirAll(at("file/sub/deeper"), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), ENOTDIR);
  EXPECT_FALSE(exists(at("file/sub")));
}

TEST_F(FilesTest, ExistenceTests) {
  const std::string file = at("file");
  put(file, "x", 0644);
  const std::string dangling = at("dangling");
  ASSERT_EQ(::symlink(at("nowhere").c_str(), dangling.c_str()), 0);
  const std::string dirLink = at("dirlink");
  ASSERT_EQ(::symlink(dir_.c_str(), dirLink.c_str()), 0);

  struct ExistCase {
    std::string path;
    bool exists, dir, other, entry;
  };
  const ExistCase cases[] = {
      {dir_, true, true, false, true},
      {file, true, false, true, true},
      {dirLink, true, true, false, true},
      {dangling, false, false, false, true},
      {at("missing"), false, false, false, false},
      {"/dev/null", true, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exists(c.path), c.exists) << c.path;
    EXPECT_EQ(isDir(c.path), c.dir) << c.path;
    EXPECT_EQ(isRegularOrOther(c.path), c.other) << c.path;
    EXPECT_EQ(lexists(c.path), c.entry) << c.path;
  }
}

// Below a base, no element is followed when it is a link — in the middle or at the end — while
// a link in the base itself is the caller's and is followed.
TEST_F(FilesTest, WritesBelowABaseNeverGoThroughALink) {
  UmaskGuard mask(022);
  const std::string base = at("base");
  const std::string outside = at("outside");
  ASSERT_TRUE(mkdirAll(base, 0755));
  ASSERT_TRUE(mkdirAll(outside, 0755));
  put(outside + "/f", "outside", 0644);
  ASSERT_EQ(::symlink(outside.c_str(), (base + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/f").c_str(), (base + "/leaf").c_str()), 0);

  auto errnoOf = [](const auto& r) { return r ? 0 : r.error().sysErrno(); };
  const PathBelow through{base, "sub/f"};
  EXPECT_EQ(errnoOf(writeFileAtomic(through, "x", 0644)), ELOOP);
  EXPECT_EQ(errnoOf(writeFileMode(through, "x", 0644)), ELOOP);
  EXPECT_EQ(errnoOf(StagedFile::create(through, 0644)), ELOOP);
  EXPECT_EQ(errnoOf(openFileBelow(through, O_WRONLY | O_CREAT, 0644)), ELOOP);
  EXPECT_EQ(errnoOf(openFileBelow({base, "leaf"}, O_WRONLY | O_APPEND, 0644)), ELOOP);
  EXPECT_EQ(errnoOf(openDirBelow({base, "a/../sub"}, true)), EINVAL);
  auto st = mkdirAllBelow({base, "sub/new"}, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + base + "/sub: too many levels of symbolic links");
  EXPECT_EQ(entries(outside), std::set<std::string>{"f"});
  EXPECT_EQ(*readFile(outside + "/f"), "outside");

  // A staged write replaces a link at the end instead of following it.
  ASSERT_TRUE(writeFileAtomic(PathBelow{base, "leaf"}, "mine", 0600));
  EXPECT_EQ(*readFile(base + "/leaf"), "mine");
  EXPECT_EQ(*readFile(outside + "/f"), "outside");

  // Through a linked base, missing folders are made with the mode and written in.
  ASSERT_EQ(::symlink(base.c_str(), at("linked-base").c_str()), 0);
  ASSERT_TRUE(mkdirAllBelow({at("linked-base"), "x/y"}, 0750));
  ASSERT_TRUE(writeFileAtomic(PathBelow{at("linked-base"), "x/y/z"}, "deep", 0644));
  EXPECT_EQ(*readFile(base + "/x/y/z"), "deep");
  EXPECT_EQ(testing::fileMode(base + "/x"), 0750u);
}

TEST_F(FilesTest, NoClobberCreateLeavesAnythingExistingAlone) {
  UmaskGuard mask(022);
  const std::string key = at("master.key");
  auto staged = StagedFile::create(key, 0600);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->write("first"));
  auto created = staged->commitNoClobber();
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(*readFile(key), "first");
  EXPECT_EQ(testing::fileMode(key), 0600u);

  // An existing file, or a symlink (even a dangling one), is neither replaced nor followed.
  const std::string dangling = at("dangling");
  ASSERT_EQ(::symlink(at("target").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {key, dangling}) {
    auto again = StagedFile::create(path, 0600);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->write("second"));
    auto result = again->commitNoClobber();
    ASSERT_TRUE(result) << path;
    EXPECT_FALSE(*result) << path;
  }
  EXPECT_EQ(*readFile(key), "first");
  EXPECT_FALSE(exists(at("target")));
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"dangling", "master.key"}));
}

TEST_F(FilesTest, StagedFilesNeverOutliveTheirOwner) {
  {
    auto dropped = StagedFile::create(at("a"), 0644);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("never committed"));
    EXPECT_EQ(pathDir(dropped->tempPath()), dir_);
  }
  // The commit fails: a folder holds the name. The error names the step and both paths.
  ASSERT_EQ(::mkdir(at("b").c_str(), 0700), 0);
  auto staged = StagedFile::create(at("b"), 0644);
  ASSERT_TRUE(staged);
  const std::string tmp = staged->tempPath();
  auto st = staged->commitReplace();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + tmp + " " + at("b") + ": is a directory");
  staged->discard();
  EXPECT_EQ(entries(dir_), std::set<std::string>{"b"});

  // Without random bytes there is no temporary name, and nothing is created.
  testing::FailingRandomSource broken;
  auto none = StagedFile::create(at("c"), 0644);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("rand: "));
  EXPECT_EQ(entries(dir_), std::set<std::string>{"b"});
}

// A writer killed between its temporary file and the commit leaves that file behind; the next
// clean-up of that target takes it away. What a live writer holds (in this process or another),
// other targets' temporary files and names that only look alike stay.
TEST_F(FilesTest, StaleTemporaryFilesOfATargetAreRemoved) {
  const std::string target = at("store.json");
  put(target, "old", 0600);
  // Left by writers that were killed: nothing holds them.
  put(at(".store.json.tmp-0123456789abcdef"), "x", 0600);
  put(at(".store.json.tmp-fedcba9876543210"), "x", 0600);
  // Not this target's temporary files.
  const std::set<std::string> others = {
      ".other.json.tmp-0123456789abcdef", ".store.json.tmp-0123456789ABCDEF",
      ".store.json.tmp-0123456789abcde",  ".store.json.tmp-0123456789abcdef0",
      "store.json.tmp-0123456789abcdef",  ".store.json.tmp.0123456789abcdef"};
  for (const auto& name : others) put(at(name), "x", 0600);
  ASSERT_EQ(::mkdir(at(".store.json.tmp-aaaaaaaaaaaaaaaa").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), at(".store.json.tmp-bbbbbbbbbbbbbbbb").c_str()), 0);
  // A writer in this process, synced but not committed yet.
  auto live = StagedFile::create(target, 0600);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("new"));
  ASSERT_TRUE(live->sync());
  // A writer in another process that is still at work, and then is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto staged = StagedFile::create(target, 0600);
    const std::string name = staged ? pathBase(staged->tempPath()) : std::string();
    (void)!::write(ready[1], name.data(), name.size());
    ::close(ready[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char buf[256];
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  if (n <= 0) {  // the child could not stage a file: end it before failing
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_GT(n, 0);
  const std::string childTemp(buf, static_cast<std::size_t>(n));

  std::set<std::string> want = others;
  want.insert({"store.json", ".store.json.tmp-aaaaaaaaaaaaaaaa",
               ".store.json.tmp-bbbbbbbbbbbbbbbb", pathBase(live->tempPath()), childTemp});
  removeStaleStagedFiles(target);
  EXPECT_EQ(entries(dir_), want);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  removeStaleStagedFiles(target);
  want.erase(childTemp);
  EXPECT_EQ(entries(dir_), want);

  // The live writer commits as if nothing had happened.
  ASSERT_TRUE(live->commitReplace());
  EXPECT_EQ(*readFile(target), "new");
}

TEST_F(FilesTest, ReadDirListsSortedEntriesWithTheirOwnType) {
  ASSERT_EQ(::mkdir(at("b-dir").c_str(), 0700), 0);
  put(at("c-file"), "x", 0600);
  put(at("A-upper"), "x", 0600);
  ASSERT_EQ(::symlink(at("b-dir").c_str(), at("a-link").c_str()), 0);

  auto list = readDir(dir_);
  ASSERT_TRUE(list);
  std::vector<std::pair<std::string, mode_t>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.type);
  const std::vector<std::pair<std::string, mode_t>> want = {
      {"A-upper", S_IFREG}, {"a-link", S_IFLNK}, {"b-dir", S_IFDIR}, {"c-file", S_IFREG}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE((*list)[2].isDir());
  EXPECT_FALSE((*list)[1].isDir()) << "a symlink to a folder is not itself a folder";

  auto missing = readDir(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + at("missing") + ": no such file or directory");
}

TEST_F(FilesTest, MakeTempDirLikeGo) {
  auto made = makeTempDir(dir_, "scratch-");
  ASSERT_TRUE(made);
  EXPECT_EQ(pathDir(*made), dir_);
  EXPECT_TRUE(pathBase(*made).starts_with("scratch-"));
  EXPECT_EQ(testing::fileMode(*made), 0700u);
  EXPECT_NE(*makeTempDir(dir_, "scratch-"), *made);

  auto missing = makeTempDir(at("missing"), "scratch-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "mkdirtemp " + at("missing/scratch-*") + ": no such file or directory");
}

TEST_F(FilesTest, MakeTempFileLikeGo) {
  auto made = makeTempFile(dir_, ".upload-", ".kpak.tmp");
  ASSERT_TRUE(made);
  EXPECT_EQ(pathDir(made->path), dir_);
  EXPECT_TRUE(pathBase(made->path).starts_with(".upload-"));
  EXPECT_TRUE(made->path.ends_with(".kpak.tmp"));
  EXPECT_EQ(testing::fileMode(made->path), 0600u);
  ASSERT_TRUE(writeAll(made->fd.get(), "x", made->path));
  EXPECT_EQ(readFile(made->path).value(), "x");
  EXPECT_NE(makeTempFile(dir_, ".upload-", ".kpak.tmp")->path, made->path);

  auto missing = makeTempFile(at("missing"), ".upload-", ".kpak.tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + at("missing/.upload-*.kpak.tmp") + ": no such file or directory");
}

TEST_F(FilesTest, LockFileExcludesOtherHoldersUntilDropped) {
  const std::string path = at(".lock");
  // Another open file description stands for another process.
  auto tryLock = [&] {
    OwnedFd other = openFd(path, O_RDWR);
    return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    auto held = lockFile(path);
    ASSERT_TRUE(held);
    EXPECT_EQ(testing::fileMode(path), 0600u);
    EXPECT_FALSE(tryLock());
  }
  EXPECT_TRUE(tryLock());

  const std::string link = at("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto viaLink = lockFile(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().sysErrno(), ELOOP);
}

// The lock is taken on a descriptor open for writing too (a network filesystem refuses an
// exclusive lock on a read-only one), and a second holder is turned away at once.
TEST_F(FilesTest, TryLockFileHoldsAWritableLockWithoutWaiting) {
  const std::string path = at(".daemon.lock");
  {
    auto held = tryLockFile(path);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(testing::fileMode(path), 0600u);
    EXPECT_EQ(::fcntl(held->get(), F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
    auto second = tryLockFile(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().sysErrno(), EWOULDBLOCK);
    EXPECT_EQ(second.error().message(), "lock " + path + ": resource temporarily unavailable");
  }
  EXPECT_TRUE(tryLockFile(path));

  const std::string link = at("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto viaLink = tryLockFile(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().sysErrno(), ELOOP);
}

}  // namespace
}  // namespace kessimbar::common
