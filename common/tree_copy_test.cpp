#include "common/tree_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/paths.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::common {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::TempDir;
namespace fs = std::filesystem;

std::string read(const std::string& path) { return readFile(path).value_or("<missing>"); }

TEST(TreeCopy, CopyDirKeepsLinksAndModes) {
  TempDir tmp;
  const std::string src = tmp / "src";
  fs::create_directories(src + "/sub/deeper");
  testing::writeText(src + "/sub/deeper/f.txt", "deep");
  ::chmod((src + "/sub/deeper/f.txt").c_str(), 0640);
  testing::writeText(src + "/exec.sh", "#!/bin/sh\n");
  ::chmod((src + "/exec.sh").c_str(), 0755);
  TempDir outside;
  testing::writeText(outside / "secret", "outside");
  fs::create_symlink(outside / "secret", src + "/abs-link");
  fs::create_directory_symlink("sub", src + "/dir-link");
  ::chmod((src + "/sub").c_str(), 0500);

  const std::string dest = tmp / "dest";
  ASSERT_TRUE(copyDir(src, dest));
  ::chmod((src + "/sub").c_str(), 0755);
  EXPECT_EQ(read(dest + "/sub/deeper/f.txt"), "deep");
  EXPECT_EQ(testing::fileMode(dest + "/sub/deeper/f.txt"), 0640);
  EXPECT_EQ(testing::fileMode(dest + "/exec.sh"), 0755);
  EXPECT_EQ(testing::fileMode(dest + "/sub"), 0700);
  EXPECT_TRUE(fs::is_symlink(dest + "/abs-link"));
  EXPECT_EQ(fs::read_symlink(dest + "/abs-link"), outside / "secret");
  EXPECT_TRUE(fs::is_symlink(dest + "/dir-link"));
  EXPECT_EQ(fs::read_symlink(dest + "/dir-link"), "sub");

  // copyFile never writes through a link at the destination.
  fs::create_symlink(outside / "secret", tmp / "dest-link");
  auto st = copyFile(src + "/exec.sh", tmp / "dest-link");
  ASSERT_FALSE(st);
  EXPECT_EQ(read(outside / "secret"), "outside");
  ASSERT_TRUE(copyFile(src + "/exec.sh", tmp / "new/parents/copy.sh"));
  EXPECT_EQ(testing::fileMode(tmp / "new/parents"), 0755);
}

TEST(TreeCopy, MkdirBelowNeverPassesThroughALink) {
  TempDir tmp;
  TempDir outside;
  fs::create_directory_symlink(outside.path(), tmp / "link");
  auto st = mkdirBelow(tmp.path(), tmp / "link/inner", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mkdir " + (tmp / "link") + ": too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(outside / "inner"));
  testing::writeText(tmp / "file", "x");
  st = mkdirBelow(tmp.path(), tmp / "file/inner", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
  const mode_t oldMask = ::umask(022);
  EXPECT_TRUE(mkdirBelow(tmp.path(), tmp / "a/b/c", 0750));
  ::umask(oldMask);
  EXPECT_EQ(testing::fileMode(tmp / "a/b"), 0750u);
}

}  // namespace
}  // namespace kessimbar::common
