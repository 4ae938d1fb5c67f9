#include "common/paths.hpp"
#include "tests/support/test_env.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace kessimbar::common {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(PathClean, MatchesGo) {
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"/./", "/"},
      {"../", ".."},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"a//c", "a/c"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"a/c/.", "a/c"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/../a/b/../././/c", "/a/c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..a/b", "..a/b"},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathClean(c.in), c.want) << "Clean(" << c.in << ")";
    // Clean is idempotent.
    EXPECT_EQ(pathClean(c.want), c.want) << "Clean(" << c.want << ")";
  }
}

TEST(PathJoin, MatchesGo) {
  struct JoinCase {
    std::vector<std::string> elems;
    std::string want;
  };
  const JoinCase cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"a"}, "a"},
      {{"/"}, "/"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"", "/a"}, "/a"},
      {{"a", "b", "c"}, "a/b/c"},
      {{"a", "b/c"}, "a/b/c"},
      {{"a/b", "c"}, "a/b/c"},
      // An absolute right side stays below the left side.
      {{"a/b", "/c"}, "a/b/c"},
      {{"/srv/root", "/etc/passwd"}, "/srv/root/etc/passwd"},
      {{"a/b", "../../../xyz"}, "../xyz"},
      {{"/srv", "../../x"}, "/x"},
      {{"//", "a"}, "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathJoin(c.elems), c.want) << ::testing::PrintToString(c.elems);
  }
  const std::string dir = "/srv";
  EXPECT_EQ(pathJoin({dir, "x", "", "y/"}), "/srv/x/y");
  EXPECT_EQ(pathJoin({"a", "b"}), "a/b");
}

TEST(PathDirBaseExt, MatchesGo) {
  const Case dirs[] = {
      {"", "."},          {".", "."},           {"/.", "/"},
      {"/", "/"},         {"//", "/"},          {"..", "."},
      {"dev.txt", "."},   {"../todo.txt", ".."}, {"/foo/bar/baz.js", "/foo/bar"},
      {"/foo/bar/baz", "/foo/bar"}, {"/foo/bar/baz/", "/foo/bar/baz"},
      {"/dirty//path///", "/dirty/path"}, {"x/", "x"}, {"abc/def/", "abc/def"},
      {"a/b/.x", "a/b"},  {"/abc", "/"},        {"a/../b/c", "b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(pathDir(c.in), c.want) << "Dir(" << c.in << ")";

  const Case bases[] = {
      {"", "."},       {".", "."},          {"/.", "."},      {"/", "/"},
      {"////", "/"},   {"..", ".."},        {"x/", "x"},      {"abc", "abc"},
      {"a/b", "b"},    {"/a/b", "b"},       {"a/b/", "b"},    {"a//b//", "b"},
      {"dev.txt", "dev.txt"}, {"../todo.txt", "todo.txt"}, {"/foo/bar/baz.js", "baz.js"},
  };
  for (const auto& c : bases) EXPECT_EQ(pathBase(c.in), c.want) << "Base(" << c.in << ")";

  const Case exts[] = {
      {"", ""},          {"index", ""},          {"index.js", ".js"},
      {"main.test.js", ".js"}, {"a.tar.gz", ".gz"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"}, {"a.", "."},         {".bashrc", ".bashrc"},
  };
  for (const auto& c : exts) EXPECT_EQ(pathExt(c.in), c.want) << "Ext(" << c.in << ")";

  EXPECT_TRUE(pathIsAbs("/"));
  EXPECT_TRUE(pathIsAbs("/a/../b"));
  EXPECT_FALSE(pathIsAbs(""));
  EXPECT_FALSE(pathIsAbs("a/b"));
  EXPECT_FALSE(pathIsAbs("./a"));
}

TEST(PathRel, MatchesGo) {
  struct RelCase {
    std::string base, targ;
    std::optional<std::string> want;
  };
  const RelCase cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../a/b", "../a/b/c/d", "c/d"},
      {"../a", "../b", "../b"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/a", "/a/b/c", "b/c"},
      {"/a", "/b/c", "../b/c"},
      {"/a/b", "/a/b", "."},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/a", "./b/c", std::nullopt},
      {"a", "/a", std::nullopt},
      {"..", ".", std::nullopt},
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathRel(c.base, c.targ), c.want) << "Rel(" << c.base << ", " << c.targ << ")";
  }
}

TEST(PathWithin, LexicalContainment) {
  struct WithinCase {
    std::string root, path;
    bool want;
  };
  const WithinCase cases[] = {
      {"/srv/a", "/srv/a", true},
      {"/srv/a", "/srv/a/", true},
      {"/srv/a", "/srv/a/b/c", true},
      {"/srv/a/", "/srv/a/b/../c", true},
      {"/srv/a", "/srv/ab", false},       // a sibling sharing the prefix
      {"/srv/a", "/srv", false},
      {"/srv/a", "/srv/a/../b", false},   // climbs out
      {"/srv/a", "/srv/a/b/../../b", false},
      {"/srv/a", "srv/a/b", false},
      {"/", "/anything", true},
      {"/", "/", true},
      {"/", "rel", false},
      {"base", "base/x", true},
      {"base", "base2/x", false},
      {".", "a/b", true},
      {".", "../a", false},
      {".", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithin(c.root, c.path), c.want) << c.root << " / " << c.path;
  }
}

TEST(PathID, RefusesUnsafeIDs) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"server-1.x_y", true},
      {"..a", true},
      {".a", true},
      {"a..", true},
      {"a b", true},
      {"caf\xc3\xa9", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/a", false},
      {"a\\b", false},
      {"a\0b"s, false},
      {"a\nb", false},
      {"a\tb", false},
      {"\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(validPathID(id), ok) << ::testing::PrintToString(id);
    auto st = checkPathID(id, "server");
    EXPECT_EQ(st.has_value(), ok) << ::testing::PrintToString(id);
    if (!ok) {
      EXPECT_EQ(st.error().message(), "invalid server id");
    }
  }
  EXPECT_EQ(checkPathID("a/b", "toolbox").error().message(), "invalid toolbox id");
}

// Restores the working directory and $PWD when a test changes them.
class CwdGuard {
 public:
  CwdGuard() : cwd_(std::filesystem::current_path()) {
    if (const char* pwd = std::getenv("PWD")) pwd_ = pwd;
  }
  ~CwdGuard() {
    std::filesystem::current_path(cwd_);
    if (pwd_) {
      ::setenv("PWD", pwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
  }

 private:
  std::filesystem::path cwd_;
  std::optional<std::string> pwd_;
};

// A fresh directory under the temporary folder, removed with everything in it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmpl = (std::filesystem::temp_directory_path() / "kessimbar-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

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

  std::string dir_;
};

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, PathAbsJoinsTheWorkingDirectory) {
  CwdGuard guard;
  EXPECT_EQ(*pathAbs("/a/./b/../c/"), "/a/c");

  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ::unsetenv("PWD");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string real = buf;
  EXPECT_EQ(*pathAbs("x/./y/"), real + "/x/y");
  EXPECT_EQ(*pathAbs(""), real);
  EXPECT_EQ(*pathAbs(".."), pathDir(real));

  // $PWD is used when it names the working directory (through a symlink here), and ignored
  // when it names another directory.
  const std::string link = at("link");
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  ::setenv("PWD", link.c_str(), 1);
  EXPECT_EQ(*pathAbs("f"), link + "/f");
  ::setenv("PWD", "/", 1);
  EXPECT_EQ(*pathAbs("f"), real + "/f");
}

TEST_F(FilesTest, PathAbsFailsWithoutAWorkingDirectory) {
  CwdGuard guard;
  const std::string gone = at("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ::setenv("PWD", gone.c_str(), 1);
  auto abs = pathAbs("x");
  ASSERT_FALSE(abs);
  EXPECT_TRUE(abs.error().isNotExist());
  EXPECT_EQ(abs.error().message(), "getwd: no such file or directory");
  // An absolute path needs no working directory.
  EXPECT_EQ(*pathAbs("/x/y/.."), "/x");
}

TEST_F(FilesTest, AtomicWriteSetsTheModeWhateverTheUmask) {
  struct ModeCase {
    mode_t umask;
    mode_t mode;
    bool existing;
  };
  const ModeCase cases[] = {
      {0, 0600, true},      // an existing 0644 file narrows to 0600 with no umask help
      {0, 0600, false},
      {077, 0644, false},   // a strict umask does not narrow the requested mode
      {022, 0666, true},
      {0, 0400, false},     // read-only for the owner, still written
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
  struct stat st{};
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
    bool exists, dir, other;
  };
  const ExistCase cases[] = {
      {dir_, true, true, false},
      {file, true, false, true},
      {dirLink, true, true, false},
      {dangling, false, false, false},
      {at("missing"), false, false, false},
      {"/dev/null", true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exists(c.path), c.exists) << c.path;
    EXPECT_EQ(isDir(c.path), c.dir) << c.path;
    EXPECT_EQ(isRegularOrOther(c.path), c.other) << c.path;
  }
}

}  // namespace
}  // namespace kessimbar::common
