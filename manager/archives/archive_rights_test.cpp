#include "manager/archives/archive_rights.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

class ArchiveRightsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "state/archive-rights.json";
  std::shared_ptr<ArchiveRights> load() {
    auto t = ArchiveRights::loadFrom(path);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  std::string file() { return *common::readFile(path); }
};

TEST_F(ArchiveRightsTest, FileBytesFollowEveryChange) {
  auto t = load();
  ASSERT_TRUE(t->Set("demo", "read", kA, true));
  ASSERT_TRUE(t->Set("demo", "read", kB, true));
  ASSERT_TRUE(t->Set("demo", "read", kA, true));  // a second grant moves the key to the end
  ASSERT_TRUE(t->Set("abc", "push", kB, true));
  EXPECT_EQ(file(), "{\n  \"abc\": {\n    \"read\": null,\n    \"push\": [\n      \"" + kB +
                        "\"\n    ]\n  },\n  \"demo\": {\n    \"read\": [\n      \"" + kB +
                        "\",\n      \"" + kA + "\"\n    ],\n    \"push\": null\n  }\n}");
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(testing::fileMode(dir / "state"), 0700u);

  ASSERT_TRUE(t->Set("abc", "push", kB, false));  // the last right goes, and the entry with it
  ASSERT_TRUE(t->Set("demo", "push", kA, false));  // a revoke of a never-set list keeps it null
  auto back = load();
  EXPECT_EQ(back->encode(), t->encode());
  EXPECT_EQ(file().find("abc"), std::string::npos);
  EXPECT_NE(file().find("\"push\": null"), std::string::npos);
}

TEST_F(ArchiveRightsTest, ChecksAndLookups) {
  auto t = load();
  EXPECT_EQ(t->Set("demo", "write", kA, true).error().message(), "mode must be read|push");
  EXPECT_EQ(t->Set("demo", "read", "abc", true).error().message(),
            "fingerprint must be the full 64-hex key id");
  ASSERT_TRUE(t->Set("demo", "push", kA, true));
  EXPECT_TRUE(t->CanRead("demo", kA));  // push implies read
  EXPECT_TRUE(t->CanPush("demo", kA));
  EXPECT_FALSE(t->CanRead("demo", kB));
  EXPECT_FALSE(t->CanRead("other", kA));
  auto lists = t->For("demo");
  ASSERT_TRUE(lists.read && lists.push);
  EXPECT_TRUE(lists.read->empty());
  EXPECT_EQ(*lists.push, std::vector<std::string>{kA});
  auto none = t->For("nothing");
  EXPECT_FALSE(none.read || none.push);
  ASSERT_TRUE(t->RemoveToolbox("demo"));
  EXPECT_FALSE(t->CanRead("demo", kA));
  EXPECT_EQ(file(), "{}");
}

TEST_F(ArchiveRightsTest, LoadsNullAndRefusesBrokenFiles) {
  fs::create_directories(dir / "state");
  testing::writeText(path, "null");
  auto t = load();
  ASSERT_TRUE(t->Set("demo", "read", kA, true));
  EXPECT_EQ(file(), "{\n  \"demo\": {\n    \"read\": [\n      \"" + kA +
                        "\"\n    ],\n    \"push\": null\n  }\n}");
  for (std::string bad : {"{", R"({"demo":{"read":"x"}})", "[1]"}) {
    testing::writeText(path, bad);
    EXPECT_FALSE(ArchiveRights::loadFrom(path)) << bad;
  }
}

TEST_F(ArchiveRightsTest, AFailedWriteLeavesMemoryAsTheFileIs) {
  auto t = load();
  ASSERT_TRUE(t->Set("demo", "read", kA, true));
  const std::string before = t->encode();
  // A folder in the file's place: the rename that would replace it fails, even for root.
  fs::remove(path);
  fs::create_directories(path + "/blocker");
  EXPECT_FALSE(t->Set("demo", "push", kB, true));
  EXPECT_FALSE(t->Set("demo", "read", kA, false));
  EXPECT_FALSE(t->RemoveToolbox("demo"));
  EXPECT_EQ(t->encode(), before);
  EXPECT_FALSE(t->CanPush("demo", kB));
  EXPECT_TRUE(t->CanRead("demo", kA));
}

}  // namespace
}  // namespace kessimbar::manager
