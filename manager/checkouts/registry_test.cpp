#include "manager/checkouts/registry.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/gotext.hpp"

#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::writeText;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CheckoutRegistryTest, RegistrationsKeyedByTheExactPath) {
  testing::IsolatedMachine machine;
  const std::string file = machine.path() + "/state/checkouts.json";
  CheckoutRegistry reg(file);

  auto first = reg.Add({"demo", "/w/demo", "https://h/git/demo", 0});
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->addedAt, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(reg.Add({"other", "/w/other", "", 0}).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Adopting the same path again replaces id and origin and keeps addedAt (and so its place).
  auto again = reg.Add({"demo2", "/w/demo", "", 0});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->addedAt, first->addedAt);
  EXPECT_EQ(again->toolboxId, "demo2");
  EXPECT_EQ(again->origin, "");

  // Paths are compared byte for byte: no separator or case folding.
  EXPECT_TRUE(reg.Get("/w/demo").has_value());
  for (const char* other : {"/w/demo/", "/W/demo", "/w//demo", "w/demo"}) {
    EXPECT_FALSE(reg.Get(other).has_value()) << other;
  }

  auto list = reg.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/w/demo");
  EXPECT_EQ(list[1].path, "/w/other");

  // The file: records in field order by addedAt, origin left out when empty, two-space
  // indentation, no final newline; 0600 in a 0700 folder.
  auto text = common::readFile(file);
  ASSERT_TRUE(text.has_value());
  const std::string expected = fmt::format(
      "[\n  {{\n    \"toolboxId\": \"demo2\",\n    \"path\": \"/w/demo\",\n    \"addedAt\": {}\n  "
      "}},\n  {{\n    \"toolboxId\": \"other\",\n    \"path\": \"/w/other\",\n    \"addedAt\": {}\n"
      "  }}\n]",
      list[0].addedAt, list[1].addedAt);
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(machine.path() + "/state"), 0700u);

  // Forgetting: once found and saved, then not registered.
  auto removed = reg.Remove("/w/other");
  EXPECT_TRUE(removed.existed);
  EXPECT_TRUE(removed.saved.has_value());
  EXPECT_FALSE(reg.Remove("/w/other").existed);
  auto reloaded = CheckoutRegistry::loadFrom(file);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ((*reloaded)->List(), reg.List());
}

TEST(CheckoutRegistryTest, OriginsAreKeptWithoutTheirCredentials) {
  testing::IsolatedMachine machine;
  CheckoutRegistry reg(machine.path() + "/checkouts.json");
  auto added = reg.Add({"demo", "/w/demo", "https://alice:s3cret@git.example/demo.git", 0});
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->origin, "https://alice:xxxxx@git.example/demo.git");
  EXPECT_EQ(common::readFile(machine.path() + "/checkouts.json")->find("s3cret"), std::string::npos);
}

TEST(CheckoutRegistryTest, LoadingTakesTheLaterDuplicateAndRefusesBrokenFiles) {
  testing::IsolatedMachine machine;
  const std::string file = machine.path() + "/checkouts.json";
  auto missing = CheckoutRegistry::loadFrom(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE((*missing)->List().empty());

  writeText(file, R"([{"toolboxId":"a","path":"/p","addedAt":5},)"
                  R"({"toolboxId":"b","path":"/p","origin":"o","addedAt":7}])");
  auto loaded = CheckoutRegistry::loadFrom(file);
  ASSERT_TRUE(loaded.has_value());
  auto list = (*loaded)->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Checkout{"b", "/p", "o", 7}));

  for (const char* broken : {"{", R"({"path":"/p"})", R"([{"path":7}])", "[1]"}) {
    writeText(file, broken);
    EXPECT_FALSE(CheckoutRegistry::loadFrom(file).has_value()) << broken;
  }
}

TEST(CheckoutRegistryTest, AFailedSaveIsReported) {
  testing::IsolatedMachine machine;
  // The registry's folder is a file, so no write can succeed.
  writeText(machine.path() + "/blocker", "");
  CheckoutRegistry reg(machine.path() + "/blocker/checkouts.json");
  auto added = reg.Add({"demo", "/w/demo", "", 0});
  EXPECT_FALSE(added.has_value());
  auto removed = reg.Remove("/w/demo");
  EXPECT_TRUE(removed.existed);
  EXPECT_FALSE(removed.saved.has_value());
}

TEST(CheckoutRegistryTest, ManifestIdAndVerification) {
  testing::IsolatedMachine machine;
  const std::string dir = machine.path() + "/co";
  std::filesystem::create_directories(dir);

  auto none = readToolboxManifestID(dir);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with(
      "not a toolbox checkout (no toolbox.json): open " + dir + "/toolbox.json"))
      << none.error().message();
  for (const char* bad : {"[]", "{}", R"({"id":""})", R"({"id":7})", "not json"}) {
    writeText(dir + "/toolbox.json", bad);
    auto id = readToolboxManifestID(dir);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error().message(), "toolbox.json has no id") << bad;
  }

  const Checkout c{"demo", dir, "", 1};
  EXPECT_EQ(verifyCheckout(c), std::make_pair(false, std::string("missing (path gone or not a git repo)")));
  std::filesystem::create_directories(dir + "/.git");
  EXPECT_EQ(verifyCheckout(c), std::make_pair(false, std::string("present but no readable toolbox.json")));
  writeText(dir + "/toolbox.json", R"({"id":"renamed"})");
  EXPECT_EQ(verifyCheckout(c), std::make_pair(false, std::string("toolbox id changed (renamed)")));
  writeText(dir + "/toolbox.json", R"({"id":"demo","name":"Demo"})");
  EXPECT_EQ(verifyCheckout(c), std::make_pair(true, std::string()));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(verifyCheckout(c).second, "missing (path gone or not a git repo)");
}

}  // namespace
}  // namespace kessimbar::manager
