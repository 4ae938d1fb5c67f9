/*
 * Exercises lookup, listing and removal against a library folder laid out by hand, without going
 * through an import. Files that must not be found or deleted are planted next to the real seeds: a
 * folder with a seed's name, a seed with an invalid id, and a file just outside the library. What
 * is returned, and what is still on disk afterwards, shows that ids stay inside the folder.
 */
#include "manager/seeds/toolbox_library.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/gotext.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::ScopedEnv;
using testing::TempDir;
using testing::ZipWriter;
namespace fs = std::filesystem;

class ToolboxLibraryTest : public ::testing::Test {
 protected:
  // Declared first because the two environment settings and lib are built from its path.
  TempDir state;
  ScopedEnv home{"HOME", state.path()};
  ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", state / "instances"};
  std::string lib = state / "instances/toolbox-library";
};

TEST_F(ToolboxLibraryTest, SeedPathsOnlyForValidIdsAndFiles) {
  EXPECT_EQ(toolboxLibraryRoot().value(), lib);
  EXPECT_EQ(libraryToolboxPath("demo"), "");  // no library yet

  fs::create_directories(lib + "/folder.kpak");
  testing::writeText(lib + "/demo.kpak", "seed");
  // This is the file that "../escape" would reach if the id were joined to the library path
  // unchecked.
  testing::writeText(state / "instances/escape.kpak", "outside the library");
  // The file exists, so the empty answer for "Upper" below comes from the id check and not from a
  // missing file.
  testing::writeText(lib + "/Upper.kpak", "seed");

  EXPECT_EQ(libraryToolboxPath("demo"), lib + "/demo.kpak");
  EXPECT_EQ(libraryToolboxPath("folder"), "");
  for (const char* bad : {"", "../escape", "Upper", "a/b", ".", "..", "-x"}) {
    EXPECT_EQ(libraryToolboxPath(bad), "") << bad;
  }
}

TEST_F(ToolboxLibraryTest, ListingTakesIdsFromFileNamesInOrder) {
  EXPECT_TRUE(listLibraryToolboxes().empty());  // missing library

  fs::create_directories(lib + "/dir.kpak");
  ZipWriter()
      .file("toolbox.json", R"({"id":"demo","name":"Demo Name"})")
      .writeTo(lib + "/other.kpak");
  ZipWriter().file("toolbox.json", R"({"id":"x"})").writeTo(lib + "/a-noname.kpak");
  // Not an archive at all, yet it is still listed, under its id, because its manifest cannot be
  // read.
  testing::writeText(lib + "/broken.kpak", "not a zip");
  testing::writeText(lib + "/readme.txt", "ignored");
  // It contains ".kpak" but ends in ".tmp", so an upload in progress is not offered as a seed.
  testing::writeText(lib + "/.upload-123.kpak.tmp", "ignored");

  auto rows = listLibraryToolboxes();
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(common::json::compact(toJSON(r)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"id":"a-noname","name":"a-noname","source":"library"})",
                     R"({"id":"broken","name":"broken","source":"library"})",
                     R"({"id":"other","name":"Demo Name","source":"library"})",
                 }));
}

TEST_F(ToolboxLibraryTest, RemoveDeletesOnlyAValidIdsSeed) {
  EXPECT_EQ(removeLibraryToolbox("demo").error().message(), "no library seed for demo");

  fs::create_directories(lib + "/folder.kpak");
  testing::writeText(lib + "/demo.kpak", "seed");
  testing::writeText(lib + "/keep.kpak", "seed");
  testing::writeText(state / "instances/escape.kpak", "outside the library");

  // "Demo" differs from the existing seed by case alone and must be refused, not matched.
  for (const char* bad : {"../escape", "Demo", "", "a/b", ".."}) {
    auto st = removeLibraryToolbox(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(), "invalid toolbox id " + common::goQuote(bad));
  }
  EXPECT_EQ(removeLibraryToolbox("folder").error().message(), "no library seed for folder");
  EXPECT_TRUE(fs::is_directory(lib + "/folder.kpak"));

  ASSERT_TRUE(removeLibraryToolbox("demo").has_value());
  EXPECT_FALSE(fs::exists(lib + "/demo.kpak"));
  EXPECT_TRUE(fs::exists(lib + "/keep.kpak"));
  EXPECT_TRUE(fs::exists(state / "instances/escape.kpak"));
  // A second removal is an error, not a silent success.
  EXPECT_EQ(removeLibraryToolbox("demo").error().message(), "no library seed for demo");
}

}  // namespace
}  // namespace kessimbar::manager
