#include "manager/trust/bindings.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

std::string read(const std::string& path) { return common::readFile(path).value_or("<missing>"); }

TEST(ServerBindingsTest, FileFormatOrderAndMode) {
  testing::TempDir dir;
  const std::string path = dir / "new/server-bindings.json";
  ServerBindings b(path);
  ASSERT_TRUE(b.Bind("zeta", "f2"));
  ASSERT_TRUE(b.Bind("alpha", "f1"));
  ASSERT_TRUE(b.Bind("zeta", "f1"));
  EXPECT_EQ(read(path),
            "{\n"
            "  \"alpha\": [\n"
            "    \"f1\"\n"
            "  ],\n"
            "  \"zeta\": [\n"
            "    \"f2\",\n"
            "    \"f1\"\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(b.CanManage("zeta", "f1"));
  EXPECT_FALSE(b.CanManage("zeta", "f3"));
  EXPECT_FALSE(b.CanManage("zeta", ""));
  EXPECT_FALSE(b.CanManage("nope", "f1"));
  EXPECT_EQ(b.ServersFor("f1"), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(b.ServersFor("f9").empty());

  auto reloaded = ServerBindings::loadFrom(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->snapshot(), b.snapshot());
}

TEST(ServerBindingsTest, BindTwiceStoresOnceWithoutRewriting) {
  testing::TempDir dir;
  const std::string path = dir / "server-bindings.json";
  ServerBindings b(path);
  ASSERT_TRUE(b.Bind("s1", "f1"));
  std::filesystem::remove(path);
  ASSERT_TRUE(b.Bind("s1", "f1"));
  EXPECT_FALSE(common::exists(path));
  EXPECT_EQ(b.snapshot().at("s1"), std::vector<std::string>{"f1"});
  // Empty arguments are accepted and store nothing.
  ASSERT_TRUE(b.Bind("", "f1"));
  ASSERT_TRUE(b.Bind("s2", ""));
  EXPECT_FALSE(common::exists(path));
  EXPECT_EQ(b.snapshot().size(), 1u);
}

TEST(ServerBindingsTest, RevokedClientLeavesEveryServer) {
  testing::TempDir dir;
  const std::string path = dir / "server-bindings.json";
  ServerBindings b(path);
  ASSERT_TRUE(b.Bind("s1", "gone"));
  ASSERT_TRUE(b.Bind("s2", "gone"));
  ASSERT_TRUE(b.Bind("s3", "keep"));
  ASSERT_TRUE(b.Bind("s3", "gone"));

  ASSERT_TRUE(b.RemoveClient("gone"));
  EXPECT_EQ(read(path), "{\n  \"s3\": [\n    \"keep\"\n  ]\n}");

  // Nothing to change: the file is not written.
  std::filesystem::remove(path);
  ASSERT_TRUE(b.RemoveClient("gone"));
  ASSERT_TRUE(b.RemoveServer("unknown"));
  EXPECT_FALSE(common::exists(path));

  ASSERT_TRUE(b.RemoveServer("s3"));
  EXPECT_EQ(read(path), "{}");
}

TEST(ServerBindingsTest, LoadForms) {
  testing::TempDir dir;
  const std::string path = dir / "server-bindings.json";
  auto missing = ServerBindings::loadFrom(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->snapshot().empty());
  EXPECT_FALSE(common::exists(path));

  struct Case {
    std::string text;
    std::map<std::string, std::vector<std::string>> want;
    std::string error;  // "" when the load succeeds
  } cases[] = {
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"a": null, "b": ["f1", null, "f2"], "c": []})", {{"b", {"f1", "f2"}}, {"c", {}}}, ""},
      {"[]", {}, "json: cannot unmarshal array into Go value of type map[string][]string"},
      {R"({"a": "f1"})", {}, "json: cannot unmarshal string into Go value of type []string"},
      {R"({"a": [1]})", {}, "json: cannot unmarshal number into Go value of type string"},
      {"{", {}, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(common::writeFileAtomic(path, c.text, 0600));
    auto store = ServerBindings::loadFrom(path);
    if (c.error.empty()) {
      ASSERT_TRUE(store) << c.text << ": " << store.error().message();
      EXPECT_EQ((*store)->snapshot(), c.want) << c.text;
      EXPECT_EQ(read(path), c.text);  // loading never rewrites
    } else {
      ASSERT_FALSE(store) << c.text;
      EXPECT_EQ(store.error().message(), path + ": " + c.error);
    }
  }

  testing::ScopedEnv root("KESSIMBAR_INSTANCES_ROOT", dir.path());
  ASSERT_TRUE(common::writeFileAtomic(path, R"({"s": ["f"]})", 0600));
  auto viaRoot = LoadServerBindings();
  ASSERT_TRUE(viaRoot);
  EXPECT_TRUE((*viaRoot)->CanManage("s", "f"));
  EXPECT_EQ(*serverBindingsPath(), path);
}

TEST(ServerBindingsTest, BindReportsSaveFailureAndKeepsBinding) {
  testing::TempDir dir;
  const std::string folder = dir / "root";
  ASSERT_TRUE(common::writeFileAtomic(folder, "x", 0600));  // a file where the folder should be
  ServerBindings b(folder + "/server-bindings.json");
  auto st = b.Bind("s1", "f1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(b.CanManage("s1", "f1"));
}

}  // namespace
}  // namespace kessimbar::manager
