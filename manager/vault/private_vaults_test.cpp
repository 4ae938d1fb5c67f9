/*
 * Drives PrivateVaults against real vault directories in a temporary folder. The fixture writes a
 * vault with WriteVault and loads it, which leaves it locked; the tests then unlock by key, look
 * up, lock, set mountpoints and reload. A directory path identifies a vault throughout, while the
 * key alone decides which vaults an unlock opens. Time comes from a fake clock that is shared by
 * the tests and set back before each one.
 */
#include "manager/vault/private_vaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::vault {
namespace KESSIMBAR_TEST_FILE_NS {

using namespace std::chrono_literals;

Key randomKey() {
  auto b = randomBytes(32);
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The clock is a plain function reading this variable, because setClock is handed a function
// pointer that can carry no state. A test moves time by changing the variable.
std::chrono::system_clock::time_point fakeNow;
std::chrono::system_clock::time_point fakeClock() { return fakeNow; }

class PrivateVaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable outlives each fixture, so without this reset a test would start at whatever
    // time an earlier one left behind.
    fakeNow = std::chrono::system_clock::time_point(1000s);
    vaults.setClock(&fakeClock);
  }
  std::string makeVault(const std::string& name, const Key& key, const std::string& serverID,
                        std::string display = "", int port = 9001) {
    std::string dir = root / name;
    // The key is passed in directly and never derived from the salt, so a constant salt of the
    // right length will do, and two vaults can share a key.
    EXPECT_TRUE(WriteVault(dir, Bytes(16, 0x11), key, {serverID, display, port, 1}));
    EXPECT_TRUE(vaults.LoadVaultFromDisk(dir));
    return dir;
  }

  testing::TempDir root;
  PrivateVaults vaults;
};

TEST_F(PrivateVaultsTest, OneKeyUnlocksEveryVaultItOpens) {
  const Key shared = randomKey();
  const std::string a = makeVault("a", shared, "srv-a", "Alpha", 9001);
  const std::string b = makeVault("b", shared, "srv-b", "", 9002);
  const std::string c = makeVault("c", randomKey(), "srv-c");
  EXPECT_EQ(vaults.Counts().total, 3);
  EXPECT_EQ(vaults.Counts().locked, 3);

  auto first = vaults.UnlockWithKey(shared);
  ASSERT_EQ(first.size(), 2u);
  // The matches are expected in the order a, b, which is both the load order and the path order.
  // Each carries the key as hex.
  EXPECT_EQ(first[0], (UnlockMatch{a, "srv-a", "Alpha", 9001, keyHex(shared)}));
  EXPECT_EQ(first[1], (UnlockMatch{b, "srv-b", "", 9002, keyHex(shared)}));
  // An empty display name leaves its field out of the JSON, as vault b shows.
  EXPECT_EQ(common::json::compact(toJSON(first[1])),
            R"({"vaultDir":")" + b + R"(","serverId":"srv-b","port":9002,"keyHex":")" +
                keyHex(shared) + R"("})");
  EXPECT_EQ(vaults.Counts().locked, 1);

  // Presenting the key again reports the same vaults and keeps their unlock times.
  fakeNow += 60s;
  auto again = vaults.UnlockWithKey(shared);
  EXPECT_EQ(again, first);
  // The clock now stands at 1060 s, so a value of 1000 s proves that the second unlock did not
  // overwrite the time of the first.
  EXPECT_EQ(vaults.Find(a)->Unlocked->UnlockedAt, std::chrono::system_clock::time_point(1000s));

  EXPECT_TRUE(vaults.UnlockWithKey(randomKey()).empty());
  EXPECT_FALSE(vaults.Find(c)->Unlocked.has_value());
}

TEST_F(PrivateVaultsTest, LockVerifyAndFind) {
  const Key key = randomKey();
  const std::string a = makeVault("a", key, "srv-a");
  const std::string b = makeVault("b", key, "srv-b");
  EXPECT_FALSE(vaults.FindByServerID("srv-a").has_value());  // locked vaults never match
  // The key is the right one, yet verification fails because the vault has not been unlocked.
  EXPECT_FALSE(vaults.VerifyKey(a, keyHex(key)));
  vaults.UnlockWithKey(key);

  auto found = vaults.FindByServerID("srv-a");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->VaultDir, a);
  EXPECT_FALSE(vaults.FindByServerID("SRV-A").has_value());
  EXPECT_TRUE(vaults.VerifyKey(a, keyHex(key)));
  // The hex text is compared exactly, so upper-case digits do not match, nor do an empty text or
  // one cut from 64 characters to 63.
  EXPECT_FALSE(vaults.VerifyKey(a, upper(keyHex(key))));
  EXPECT_FALSE(vaults.VerifyKey(a, ""));
  EXPECT_FALSE(vaults.VerifyKey(a, keyHex(key).substr(0, 63)));
  EXPECT_FALSE(vaults.VerifyKey(root / "unknown", keyHex(key)));

  EXPECT_TRUE(vaults.Lock(a));
  // Lock reports whether it changed something: a vault that is already locked and an unknown path
  // both give false.
  EXPECT_FALSE(vaults.Lock(a));
  EXPECT_FALSE(vaults.Lock(root / "unknown"));
  EXPECT_FALSE(vaults.FindByServerID("srv-a").has_value());
  EXPECT_FALSE(vaults.VerifyKey(a, keyHex(key)));
  EXPECT_TRUE(vaults.FindByServerID("srv-b").has_value());

  vaults.UnlockWithKey(key);
  // Vault a was locked above and b stayed open. Unlocking again opens a, so LockAll counts 2, and
  // a second call finds nothing left to lock.
  EXPECT_EQ(vaults.LockAll(), 2);
  EXPECT_EQ(vaults.LockAll(), 0);
  EXPECT_EQ(vaults.Counts().locked, 2);
}

TEST_F(PrivateVaultsTest, MountpointAndReload) {
  const Key key = randomKey();
  const std::string a = makeVault("a", key, "srv-a");
  // A mountpoint belongs to the unlocked state, so a locked vault refuses it, with a different
  // message from the one for an unknown path.
  EXPECT_EQ(vaults.SetMountpoint(a, "/mnt/x").error().message(), "vault is locked");
  EXPECT_EQ(vaults.SetMountpoint(root / "nope", "/mnt/x").error().message(), "unknown vault");
  vaults.UnlockWithKey(key);
  ASSERT_TRUE(vaults.SetMountpoint(a, "/mnt/x"));
  EXPECT_EQ(vaults.Find(a)->Unlocked->Mountpoint, "/mnt/x");

  // A fresh load of the same directory makes the vault locked again.
  ASSERT_TRUE(vaults.LoadVaultFromDisk(a));
  EXPECT_FALSE(vaults.Find(a)->Unlocked.has_value());
  // The reload replaced the row for this path and did not add a second one.
  EXPECT_EQ(vaults.Counts().total, 1);
}

TEST_F(PrivateVaultsTest, LoadFailuresAddNoRow) {
  const std::string dir = root / "bad";
  ASSERT_TRUE(common::mkdirAll(dir, 0700));
  // The salt is one byte short and the metadata is no sealed box. The error must name the salt.
  ASSERT_TRUE(common::writeFileMode(dir + "/vault.salt", std::string(15, 'x'), 0600));
  ASSERT_TRUE(common::writeFileMode(dir + "/vault.meta", std::string(40, 'x'), 0600));
  auto st = vaults.LoadVaultFromDisk(dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "vault.salt has unexpected length 15 (want 16)");

  ASSERT_TRUE(common::writeFileMode(dir + "/vault.salt", std::string(16, 'x'), 0600));
  ::unlink((dir + "/vault.meta").c_str());
  // With the salt now 16 bytes long, the load gets as far as the absent vault.meta and passes on
  // its not-exist error. Neither failed load may leave a row behind.
  EXPECT_TRUE(vaults.LoadVaultFromDisk(dir).error().isNotExist());
  EXPECT_EQ(vaults.Counts().total, 0);
}

}  // namespace
}  // namespace kessimbar::manager::vault
