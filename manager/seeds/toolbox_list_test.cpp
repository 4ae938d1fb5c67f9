/*
 * Lays out a library and a toolboxes root with clashing ids and damaged manifests, then compares
 * the complete list of rows in order. Rows are flattened to "id|name|source" strings, so one
 * comparison covers content, order and omissions.
 */
#include "manager/seeds/toolbox_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/zip_writer.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ZipWriter;

// An expected row reads like "x|Library X|library".
std::vector<std::string> rowsOf(const std::vector<ToolboxInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id + "|" + r.name + "|" + r.source);
  return out;
}

class ToolboxListTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path()};
  ScopedEnv instances{"KESSIMBAR_INSTANCES_ROOT", tmp / "instances"};
  ScopedEnv toolboxes{"TOOLBOXES_ROOT", tmp / "toolboxes"};
  std::string lib = tmp / "instances/toolbox-library";
  std::string root = tmp / "toolboxes";

  // Without a manifest the folder is created empty, which is the case the listing must leave out.
  void folder(const std::string& name, std::optional<std::string> manifest) {
    fs::create_directories(root + "/" + name);
    if (manifest) testing::writeText(root + "/" + name + "/toolbox.json", *manifest);
  }
};

TEST_F(ToolboxListTest, LibraryFirstThenRootEntriesThatAreToolboxes) {
  fs::create_directories(lib);
  ZipWriter().file("toolbox.json", R"({"id":"x","name":"Library X"})").writeTo(lib + "/x.kpak");
  ZipWriter().file("toolbox.json", R"({"id":"a"})").writeTo(lib + "/a.kpak");

  fs::create_directories(root);
  ZipWriter().file("toolbox.json", R"({"id":"x","name":"Root X"})").writeTo(root + "/x.kpak");
  folder("x", R"({"name":"Root X folder"})");  // hidden by the library's x as well
  ZipWriter().file("toolbox.json", R"({"id":"y","name":"Y seed"})").writeTo(root + "/y.kpak");
  folder("y", R"({"name":"Y folder"})");  // a root seed does not hide a root folder
  folder("no-manifest", std::nullopt);
  folder("bad-json", "{not json");
  // The key "NAME" is expected to match "name", so key lookup ignores case.
  folder("upper", R"({"NAME":"Upper Key"})");
  folder("number", R"({"name":5})");
  folder("empty-name", R"({"name":""})");
  testing::writeText(root + "/broken.kpak", "not a zip");
  testing::writeText(root + "/readme.txt", "not a toolbox");

  // The root's x seed and x folder are both missing, hidden by the library's x. The two y rows
  // both stay, the folder first because "y" sorts before "y.kpak".
  const std::vector<std::string> want = {
      "a|a|library",
      "x|Library X|library",
      "bad-json|bad-json|root",
      "broken|broken|root",
      "empty-name|empty-name|root",
      "number|number|root",
      "upper|Upper Key|root",
      "y|Y folder|root",
      "y|Y seed|root",
  };
  EXPECT_EQ(rowsOf(listToolboxes()), want);
  EXPECT_EQ(rowsOf(listToolboxesIn(root)), want);
}

// At first neither folder exists and the list is empty; then the library alone is created, and the
// missing root must not cost its row.
TEST_F(ToolboxListTest, UnreadableRootGivesTheLibraryAlone) {
  EXPECT_TRUE(listToolboxes().empty());
  fs::create_directories(lib);
  ZipWriter().file("toolbox.json", R"({"id":"only"})").writeTo(lib + "/only.kpak");
  EXPECT_EQ(rowsOf(listToolboxes()), std::vector<std::string>{"only|only|library"});
}

}  // namespace
}  // namespace kessimbar::manager
