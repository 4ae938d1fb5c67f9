/*
 * Tests the functions that read and write the role in an instance's server/config.json, read the
 * identity and seed in its toolbox/toolbox.json, and rank roles. The fixture points the instances
 * root at a temporary folder, so an id given to the code under test resolves to a folder the
 * helpers filled beforehand. The tests write raw JSON, call a function, and compare its result or
 * the text left on disk. One test runs two writers on the same config.json in parallel to show
 * that neither undoes the other's key.
 */
#include "manager/core/instance_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "manager/core/lifecycle.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
namespace json = common::json;

// gtest builds a new fixture object for each test, so an id such as "s1" can be reused between
// tests without seeing earlier files.
class InstanceFilesTest : public ::testing::Test {
 protected:
  std::string instance(const std::string& id) { return tmp / id; }
  void writeConfig(const std::string& id, const std::string& text) {
    fs::create_directories(instance(id) + "/server");
    testing::writeText(instance(id) + "/server/config.json", text);
  }
  void writeToolbox(const std::string& id, const std::string& text) {
    fs::create_directories(instance(id) + "/toolbox");
    testing::writeText(instance(id) + "/toolbox/toolbox.json", text);
  }
  // Dereferences the result unchecked, so the config must have been written before.
  std::string readConfig(const std::string& id) {
    return *common::readFile(instance(id) + "/server/config.json");
  }

  // Must stay declared before root, whose initializer reads tmp.path(). Destruction runs in
  // reverse, so the variable is released while the folder object still exists.
  testing::TempDir tmp;
  testing::ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp.path()};
};

TEST_F(InstanceFilesTest, RoleIsReadAndWrittenKeepingEveryOtherKey) {
  // The keys are out of order at both levels on purpose, so the exact text expected below also
  // proves the sorting. A config without a role reads as an empty string, not as an error.
  writeConfig("s1", R"({"port": 9001, "capabilities": {"b": 1, "a": [2]}, "zeta": "z"})");
  auto none = readInstanceRole("s1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(writeInstanceRole("s1", "staging"));
  EXPECT_EQ(readConfig("s1"),
            "{\n  \"capabilities\": {\n    \"a\": [\n      2\n    ],\n    \"b\": 1\n  },\n"
            "  \"port\": 9001,\n  \"role\": \"staging\",\n  \"zeta\": \"z\"\n}\n");
  // The mask 0777 drops the file type bits of st_mode, leaving the permissions to compare.
  struct stat st {};
  ASSERT_EQ(::stat((instance("s1") + "/server/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*readInstanceRole("s1"), "staging");

  // Keys match without regard to case, as a typed reader does.
  writeConfig("s2", R"({"Role": "live"})");
  EXPECT_EQ(*readInstanceRole("s2"), "live");
}

TEST_F(InstanceFilesTest, ReadAndWriteFailures) {
  // Valid JSON that is not an object has no place for a role, so the write must fail and leave the
  // text as it was.
  writeConfig("arr", "[1,2]");
  auto w = writeInstanceRole("arr", "test");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("parse instance config: ")) << w.error().message();
  EXPECT_EQ(readConfig("arr"), "[1,2]");

  auto missing = writeInstanceRole("nothing", "test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read instance config: open "));

  writeConfig("typed", R"({"role": 3})");
  EXPECT_FALSE(readInstanceRole("typed"));
  writeConfig("broken", "{");
  EXPECT_FALSE(readInstanceRole("broken"));
  writeToolbox("tb", R"({"id": ["x"]})");
  EXPECT_FALSE(readInstanceToolboxIdentity("tb"));
  EXPECT_FALSE(readInstanceToolboxIdentity("nothing"));
}

TEST_F(InstanceFilesTest, BadServerIdsAreRefusedBeforeAnyFile) {
  // A config.json one level up must never be reached through "..".
  fs::create_directories(tmp / "server");
  testing::writeText(tmp / "server/config.json", R"({"role":"live"})");
  // The explicit length 3 keeps the NUL byte inside the string; built from the literal alone it
  // would end after "a" and be a different id.
  const std::vector<std::string> ids = {"",   ".", "..", "a/b", "a\\b", std::string("a\0b", 3),
                                        "x\n"};
  for (const std::string& id : ids) {
    // A generic lambda, because the four calls return different result types and only their
    // success and error are of interest here.
    auto msg = [](const auto& r) { return r ? std::string("<ok>") : r.error().message(); };
    EXPECT_EQ(msg(readInstanceRole(id)), "invalid server id") << id;
    EXPECT_EQ(msg(readInstanceToolboxIdentity(id)), "invalid server id") << id;
    EXPECT_EQ(msg(instanceSeededFrom(id)), "invalid server id") << id;
    EXPECT_EQ(msg(writeInstanceRole(id, "test")), "invalid server id") << id;
  }
  // An empty or "." id would join to exactly this file, so its unchanged text shows that no write
  // got through.
  EXPECT_EQ(*common::readFile(tmp / "server/config.json"), R"({"role":"live"})");
}

TEST_F(InstanceFilesTest, ToolboxIdentityAndSeededFrom) {
  writeToolbox(
      "s1",
      R"({"id":"tools","name":"My Tools","seededFrom":{"id":"seed-a","name":"A","at":"2026-01-31T09:15:00Z"}})");
  auto identity = readInstanceToolboxIdentity("s1");
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(identity->id, "tools");
  EXPECT_EQ(identity->name, "My Tools");
  EXPECT_EQ(*instanceSeededFrom("s1"), "seed-a");

  // A missing or null seededFrom means no seed and gives "", while a string in place of the object
  // is an error. A missing file is told apart by isNotExist.
  writeToolbox("plain", R"({"id":"tools"})");
  EXPECT_EQ(*instanceSeededFrom("plain"), "");
  writeToolbox("nullseed", R"({"id":"tools","seededFrom":null})");
  EXPECT_EQ(*instanceSeededFrom("nullseed"), "");
  writeToolbox("wrong", R"({"seededFrom":"seed-a"})");
  EXPECT_FALSE(instanceSeededFrom("wrong"));
  EXPECT_TRUE(instanceSeededFrom("absent").error().isNotExist());
}

// Both writers replace the whole file after reading it, so without a shared lock one could write
// back an old copy of the other's key.
TEST_F(InstanceFilesTest, RoleAndLifecycleWritersNeverLoseEachOthersKeys) {
  writeConfig("s1", R"({"port": 9001})");
  constexpr int kRounds = 40;
  std::thread roles([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(writeInstanceRole("s1", i % 2 ? "test" : "live"));
  });
  std::thread idle([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(setIdleShutdownMs(instance("s1"), 60'000 + i));
  });
  roles.join();
  idle.join();
  // The last round has i = 39: odd, so the role ends as "test", and the idle time ends as 60'000 +
  // 39 = 60'039. The port, which neither thread touches, must survive all 80 writes.
  auto doc = json::parse(readConfig("s1"));
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ((*doc)["port"], 9001);
  EXPECT_EQ((*doc)["role"], "test");
  EXPECT_EQ((*doc)["idleShutdownMs"], 60'000 + kRounds - 1);
}

TEST(ServerRoleTest, ValidityAndProtection) {
  for (const char* r : {"test", "staging", "live"}) EXPECT_TRUE(validServerRole(r)) << r;
  for (const char* r : {"", "Live", "LIVE", "prod", " test"}) EXPECT_FALSE(validServerRole(r)) << r;
  EXPECT_LT(roleProtection("test"), roleProtection("staging"));
  // An empty role is not valid to set, yet it ranks level with staging, so an instance without a
  // role is protected more than a test one.
  EXPECT_EQ(roleProtection(""), roleProtection("staging"));
  EXPECT_LT(roleProtection("staging"), roleProtection("live"));
}

}  // namespace
}  // namespace kessimbar::manager
