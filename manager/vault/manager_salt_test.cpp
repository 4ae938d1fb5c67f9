/*
 * Runs the salt resolution in temporary directories and checks both the returned bytes and what is
 * left on disk. With an empty table the file or the random source decides; with vaults written and
 * loaded first, the table does. One test finds the root through the environment, while the others
 * pass it in directly.
 */
#include "manager/vault/manager_salt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::vault {
namespace KESSIMBAR_TEST_FILE_NS {

// The key need not be kept: these tests look at salts, which can be read while a vault is locked.
Key randomKey() {
  auto b = randomBytes(32);
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

TEST(ManagerSaltTest, CreatedOnceThenReadBack) {
  testing::TempDir tmp;
  const std::string root = tmp / "inst";  // created on demand
  PrivateVaults vaults;
  auto first = resolveManagerSaltFrom(vaults, root);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 16u);
  auto text = common::readFile(root + "/manager.salt");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, common::hexEncode(*first));  // 32 lower-case hex, no newline
  EXPECT_EQ(text->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/manager.salt").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Equality proves the file was read, since a second random salt would differ.
  EXPECT_EQ(*resolveManagerSaltFrom(vaults, root), *first);
}

TEST(ManagerSaltTest, FileContentIsTakenExactlyAsStored) {
  testing::TempDir root;
  PrivateVaults vaults;
  const std::string path = root / "manager.salt";
  const std::string lower = "00112233445566778899aabbccddeeff";

  // Upper-case hex of the right length is accepted and left as it is.
  ASSERT_TRUE(common::writeFileMode(path, "00112233445566778899AABBCCDDEEFF", 0600));
  EXPECT_EQ(common::hexEncode(*resolveManagerSaltFrom(vaults, root.path())), lower);
  EXPECT_EQ(*common::readFile(path), "00112233445566778899AABBCCDDEEFF");

  // A trailing newline, a short text or garbage is replaced by a new random salt.
  for (std::string bad : {lower + "\n", lower.substr(0, 30), std::string("zz") + lower.substr(2)}) {
    // Each text fails in its own way: 33 characters, 30 characters (15 bytes), and 32 characters
    // that do not start with hex digits.
    ASSERT_TRUE(common::writeFileMode(path, bad, 0600));
    auto salt = resolveManagerSaltFrom(vaults, root.path());
    ASSERT_TRUE(salt.has_value());
    EXPECT_NE(common::hexEncode(*salt), lower) << bad;
    EXPECT_EQ(*common::readFile(path), common::hexEncode(*salt)) << bad;
  }
}

TEST(ManagerSaltTest, LoadedVaultImposesItsSalt) {
  testing::TempDir root;
  PrivateVaults vaults;
  const std::string path = root / "manager.salt";
  // A valid salt of sixteen 0xaa bytes, so the file would be used if the vaults did not take
  // precedence.
  ASSERT_TRUE(common::writeFileMode(path, std::string(32, 'a'), 0600));

  const Bytes vaultSalt(16, 0x3c);
  ASSERT_TRUE(WriteVault(root / "v1", vaultSalt, randomKey(), {"s1", "", 1, 1}));
  ASSERT_TRUE(WriteVault(root / "v2", Bytes(16, 0x77), randomKey(), {"s2", "", 1, 1}));
  ASSERT_TRUE(vaults.LoadVaultFromDisk(root / "v1"));
  ASSERT_TRUE(vaults.LoadVaultFromDisk(root / "v2"));

  std::string log;
  // The lambda ends the log capture before the assertions run; the text is copied out while the
  // capture still exists.
  auto salt = [&] {
    testing::LogCapture capture;
    auto result = resolveManagerSaltFrom(vaults, root.path());
    log = capture.text();
    return result;
  }();
  ASSERT_TRUE(salt.has_value());
  // The table is ordered by directory path, not by load order.
  EXPECT_EQ(*salt, vaultSalt);  // v1 comes first in table order
  EXPECT_EQ(*common::readFile(path), common::hexEncode(vaultSalt));
  EXPECT_THAT(log, ::testing::HasSubstr("manager-salt: vault " + (root / "v2") +
                                        " has a foreign salt \u2014 re-seal it under this "
                                        "manager to unlock"));
  EXPECT_EQ(*adoptSaltFromVaults(vaults), vaultSalt);
  EXPECT_FALSE(adoptSaltFromVaults(PrivateVaults{}).has_value());
}

TEST(ManagerSaltTest, UnwritableRootStillGivesASalt) {
  testing::TempDir tmp;
  // A regular file where a directory is needed makes creation fail even for a privileged user,
  // whom permission bits would not stop.
  ASSERT_TRUE(common::writeFileMode(tmp / "file", "", 0600));
  PrivateVaults vaults;
  auto a = resolveManagerSaltFrom(vaults, tmp / "file/root");
  auto b = resolveManagerSaltFrom(vaults, tmp / "file/root");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // Nothing could be cached, so each call draws its own salt.
  EXPECT_NE(*a, *b);
}

TEST(ManagerSaltTest, ResolvesUnderTheInstancesRoot) {
  testing::TempDir tmp;
  testing::ScopedEnv env("KESSIMBAR_INSTANCES_ROOT", tmp.path());
  PrivateVaults vaults;
  auto salt = resolveManagerSalt(vaults);
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(*common::readFile(tmp / "manager.salt"), common::hexEncode(*salt));
}

}  // namespace
}  // namespace kessimbar::manager::vault
