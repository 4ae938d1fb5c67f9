/*
 * Runs the path functions over tables of inputs and expected results, then checks pathAbs()
 * against a real working directory. The tables are purely lexical and need no set-up. The
 * pathAbs() tests change the working directory and $PWD, which belong to the whole process, so
 * CwdGuard puts both back when such a test ends.
 */
#include "common/paths.hpp"
#include "tests/support/test_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

struct Case {
  std::string in;
  std::string want;
};

TEST(PathClean, MatchesGo) {
  // The longest row mixes both kinds of "..". In "abc/def/../../../ghi/jkl/../../../mno" the first
  // three leave "..", the next two remove "ghi/jkl", and the last has nothing left to remove and
  // is kept, which gives "../../mno". A name that merely begins with dots, such as "..a", is an
  // ordinary element.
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
  // "a/b" with "../../../xyz" is cleaned as one path: two ".." use up a and b, and the third is
  // kept. Below "/srv" the surplus ".." is dropped at the root.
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
  // A braced list picks the initializer_list overload; the table above went through the vector
  // one.
  const std::string dir = "/srv";
  EXPECT_EQ(pathJoin({dir, "x", "", "y/"}), "/srv/x/y");
  EXPECT_EQ(pathJoin({"a", "b"}), "a/b");
}

TEST(PathDirBaseExt, MatchesGo) {
  // A trailing slash leaves an empty last element, so the directory of "/foo/bar/baz/" is
  // "/foo/bar/baz". pathBase() below strips such slashes first and finds "x" in "x/".
  const Case dirs[] = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"//", "/"},
      {"..", "."},
      {"dev.txt", "."},
      {"../todo.txt", ".."},
      {"/foo/bar/baz.js", "/foo/bar"},
      {"/foo/bar/baz", "/foo/bar"},
      {"/foo/bar/baz/", "/foo/bar/baz"},
      {"/dirty//path///", "/dirty/path"},
      {"x/", "x"},
      {"abc/def/", "abc/def"},
      {"a/b/.x", "a/b"},
      {"/abc", "/"},
      {"a/../b/c", "b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(pathDir(c.in), c.want) << "Dir(" << c.in << ")";

  const Case bases[] = {
      {"", "."},
      {".", "."},
      {"/.", "."},
      {"/", "/"},
      {"////", "/"},
      {"..", ".."},
      {"x/", "x"},
      {"abc", "abc"},
      {"a/b", "b"},
      {"/a/b", "b"},
      {"a/b/", "b"},
      {"a//b//", "b"},
      {"dev.txt", "dev.txt"},
      {"../todo.txt", "todo.txt"},
      {"/foo/bar/baz.js", "baz.js"},
  };
  for (const auto& c : bases) EXPECT_EQ(pathBase(c.in), c.want) << "Base(" << c.in << ")";

  // The last dot counts even at either end of the name: ".bashrc" is all extension, and "a." has
  // the extension ".".
  const Case exts[] = {
      {"", ""},
      {"index", ""},
      {"index.js", ".js"},
      {"main.test.js", ".js"},
      {"a.tar.gz", ".gz"},
      {"a.dir/b", ""},
      {"a.dir/b.go", ".go"},
      {"a.", "."},
      {".bashrc", ".bashrc"},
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
  // Elements are compared whole: "cd" and "cde" share two letters and still need "../cde". Both
  // sides are cleaned first, so base "a/b/../c" is "a/c" and reaches "a/b" by "../b".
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
  // Where one side is absolute and the other relative, the answer is false, even for the roots "/"
  // and ".".
  const WithinCase cases[] = {
      {"/srv/a", "/srv/a", true},
      {"/srv/a", "/srv/a/", true},
      {"/srv/a", "/srv/a/b/c", true},
      {"/srv/a/", "/srv/a/b/../c", true},
      {"/srv/a", "/srv/ab", false},  // a sibling sharing the prefix
      {"/srv/a", "/srv", false},
      {"/srv/a", "/srv/a/../b", false},  // climbs out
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

// Restores the working directory and $PWD when a test changes them.
class CwdGuard {
 public:
  CwdGuard() : cwd_(std::filesystem::current_path()) {
    // The value is copied, since a later setenv() or unsetenv() may invalidate the pointer from
    // getenv().
    if (const char* pwd = std::getenv("PWD")) pwd_ = pwd;
  }
  // A guard is a local of the test body, so it ends before the fixture's members do: the process
  // has left the temporary directory by the time tmp_ is destroyed.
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
  // Holds no value when $PWD was unset, which differs from a $PWD set to an empty string.
  std::optional<std::string> pwd_;
};

// A fresh directory for the tests that need the working directory somewhere real.
class PathAbsTest : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return pathJoin({dir_, name}); }

  // Must stay declared before dir_, whose initializer calls tmp_.path().
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(PathAbsTest, PathAbsJoinsTheWorkingDirectory) {
  CwdGuard guard;
  EXPECT_EQ(*pathAbs("/a/./b/../c/"), "/a/c");

  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  ::unsetenv("PWD");
  char buf[4096];
  // getcwd() resolves symlinks, so its answer may differ from dir_; the results below are compared
  // with it instead.
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string real = buf;
  EXPECT_EQ(*pathAbs("x/./y/"), real + "/x/y");
  EXPECT_EQ(*pathAbs(""), real);
  EXPECT_EQ(*pathAbs(".."), pathDir(real));

  // $PWD is used when it names the working directory (through a symlink here), and ignored
  // when it names another directory.
  const std::string link = at("link");
  // The link lies inside the directory it points to. stat() follows it to the same device and
  // inode as ".", so pathAbs() keeps the link's name in its result.
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  ::setenv("PWD", link.c_str(), 1);
  EXPECT_EQ(*pathAbs("f"), link + "/f");
  ::setenv("PWD", "/", 1);
  EXPECT_EQ(*pathAbs("f"), real + "/f");
}

TEST_F(PathAbsTest, PathAbsFailsWithoutAWorkingDirectory) {
  CwdGuard guard;
  const std::string gone = at("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // The process now stands in a directory without a name. stat(".") still succeeds, but $PWD leads
  // nowhere and getcwd() fails with ENOENT, hence "getwd" in the message.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ::setenv("PWD", gone.c_str(), 1);
  auto abs = pathAbs("x");
  ASSERT_FALSE(abs);
  EXPECT_TRUE(abs.error().isNotExist());
  EXPECT_EQ(abs.error().message(), "getwd: no such file or directory");
  // An absolute path needs no working directory.
  EXPECT_EQ(*pathAbs("/x/y/.."), "/x");
}

}  // namespace
}  // namespace kessimbar::common
