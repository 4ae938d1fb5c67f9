/*
 * Exercises the vault files on a real temporary file system: atomic replacement with its modes,
 * failures and concurrent writers, then the round trip of salt and metadata, and the refusals of
 * TryUnlock. Expected error texts are compared in full or by their start and end, so rewording a
 * message in the code breaks tests here. Metadata that WriteVault would never produce is sealed
 * directly with Seal, which lets the decoding be tested apart from the encryption.
 */
#include "manager/vault/vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::vault {
namespace KESSIMBAR_TEST_FILE_NS {

using ::testing::EndsWith;
using ::testing::StartsWith;

Key randomKey() {
  auto b = randomBytes(32);
  Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// The names in a folder.
std::set<std::string> entries(const std::string& dir) {
  // A set makes the comparison independent of the order in which the file system lists names.
  // Hidden names are listed too, so a leftover ".f.tmp-" file would show up.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(VaultFilesTest, WriteAtomicReplacesAndEnforcesMode) {
  testing::TempDir dir;
  const std::string path = dir / "f";
  // The old content is longer and its mode wider than the new one, so leftover bytes or an
  // inherited mode would be noticed.
  ASSERT_TRUE(common::writeFileMode(path, "old, wider and longer", 0644));

  ASSERT_TRUE(writeAtomic(path, "new", 0600));
  EXPECT_EQ(*common::readFile(path), "new");
  EXPECT_EQ(testing::fileMode(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"f"}) << "temporary file left";
}

TEST(VaultFilesTest, WriteAtomicFailuresLeaveNoTemporaryFile) {
  testing::TempDir dir;
  auto missing = writeAtomic(dir / "no/such/f", "x", 0600);
  ASSERT_FALSE(missing.has_value());
  // The temporary file is opened beside the target, so a missing parent folder already fails the
  // open step. The rest of the temporary name varies, hence the match on the start only.
  EXPECT_THAT(missing.error().message(), StartsWith("open " + (dir / "no/such/.f.tmp-")));
  EXPECT_TRUE(missing.error().isNotExist());

  // Renaming a file over a directory fails after the data was written; the temporary file
  // goes with the failure.
  ASSERT_TRUE(common::mkdirAll(dir / "target/sub", 0700));
  // The target is a directory with a folder inside it, which a file cannot replace. The listing
  // below must still show it as the only entry.
  auto rename = writeAtomic(dir / "target", "x", 0600);
  ASSERT_FALSE(rename.has_value());
  EXPECT_THAT(rename.error().message(), StartsWith("rename " + (dir / ".target.tmp-")));
  EXPECT_THAT(rename.error().message(), EndsWith(" " + (dir / "target") + ": is a directory"));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"target"});
}

TEST(VaultFilesTest, ConcurrentWritersOfOnePathNeverMixTheirBytes) {
  testing::TempDir dir;
  const std::string path = dir / "f";
  std::vector<std::string> contents;
  // Eight texts of 64 KiB, each made of a single letter, so a file mixed from two writers would
  // equal none of them.
  for (char c = 'a'; c < 'a' + 8; ++c) contents.emplace_back(64 * 1024, c);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& text : contents) {
    // Each thread works on its own copy of its text, while the path and the failure counter are
    // shared; the counter is atomic for that reason.
    threads.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i) {
        if (!writeAtomic(path, text, 0600)) ++failures;
      }
    });
  }
  // All 160 writes must be finished before the counter and the file are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto final = common::readFile(path);
  ASSERT_TRUE(final.has_value());
  // Which writer comes last is left open; the file only has to hold one whole text.
  EXPECT_NE(std::find(contents.begin(), contents.end(), *final), contents.end());
}

TEST(VaultFilesTest, WriteVaultRoundTrip) {
  testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so WriteVault has to create the parents as well.
  const std::string vaultDir = dir / "a/b/vault";
  const Bytes salt(16, 0x42);
  const Key key = randomKey();
  const VaultMetadata meta{"srv-1", "My Server", 9012, 1700000000123};
  ASSERT_TRUE(WriteVault(vaultDir, salt, key, meta));

  EXPECT_EQ(testing::fileMode(vaultDir), 0700u);
  EXPECT_EQ(testing::fileMode(vaultDir + "/vault.salt"), 0600u);
  EXPECT_EQ(testing::fileMode(vaultDir + "/vault.meta"), 0600u);
  EXPECT_TRUE(IsVaultDir(vaultDir));
  EXPECT_EQ(*ReadVaultSalt(vaultDir), salt);

  auto sealed = ReadVaultSealed(vaultDir);
  ASSERT_TRUE(sealed.has_value());
  // Opened by hand first, so that the exact JSON bytes, including the order of the fields, are
  // checked and not just what TryUnlock reads back.
  auto plain = Open(key, common::asView(*sealed));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(common::asView(*plain),
            R"({"serverId":"srv-1","name":"My Server","port":9012,"createdAt":1700000000123})");
  auto back = TryUnlock(common::asView(*sealed), key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, meta);

  auto wrong = TryUnlock(common::asView(*sealed), randomKey());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "unlock failed");
}

TEST(VaultFilesTest, EmptyNameIsOmittedAndReadsBackEmpty) {
  testing::TempDir dir;
  const Key key = randomKey();
  ASSERT_TRUE(WriteVault(dir.path(), Bytes(16, 1), key, {"srv", "", 9001, 5}));
  auto sealed = ReadVaultSealed(dir.path());
  // The name field is missing altogether, not written as an empty string, and reading it back
  // gives the default.
  EXPECT_EQ(common::asView(*Open(key, common::asView(*sealed))),
            R"({"serverId":"srv","port":9001,"createdAt":5})");
  auto back = TryUnlock(common::asView(*sealed), key);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "");
}

TEST(VaultFilesTest, TryUnlockRefusesWhatIsNotMetadata) {
  const Key key = randomKey();
  for (std::string_view plain : {"not json", "[1,2]", R"({"port":"x"})", R"({"serverId":1})",
                                 R"({"serverId":"a"} trailing)"}) {
    // Sealed under the right key, so the box opens and each refusal comes from decoding: two texts
    // do not parse, one is an array, and two have a field of the wrong type.
    auto sealed = Seal(key, plain);
    auto r = TryUnlock(common::asView(*sealed), key);
    ASSERT_FALSE(r.has_value()) << plain;
    EXPECT_EQ(r.error().message(), "unlock failed") << plain;
  }
  // Too short to be a sealed box, so this one fails in Open, yet with the same text.
  EXPECT_EQ(TryUnlock("short", key).error().message(), "unlock failed");
  // Keys bind without regard to case, unknown keys are ignored.
  auto sealed = Seal(key, R"({"ServerID":"x","PORT":7,"extra":true})");
  auto r = TryUnlock(common::asView(*sealed), key);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ServerID, "x");
  EXPECT_EQ(r->Port, 7);
}

TEST(VaultFilesTest, BadSaltLengthCreatesDirectoryButWritesNothing) {
  testing::TempDir dir;
  const std::string vaultDir = dir / "v";
  // The directory is made before the salt length is checked, which is why it exists afterwards and
  // is empty.
  auto st = WriteVault(vaultDir, Bytes(15, 1), randomKey(), {"s", "", 1, 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "WriteVault: bad salt length 15 (want 16)");
  EXPECT_TRUE(common::isDir(vaultDir));
  EXPECT_TRUE(std::filesystem::is_empty(vaultDir));

  ASSERT_TRUE(common::writeFileMode(dir / "file", "", 0600));
  // A regular file cannot hold a folder. The salt length is valid here, so the error can only come
  // from the mkdir step.
  auto mk = WriteVault(dir / "file/v", Bytes(16, 1), randomKey(), {"s", "", 1, 1});
  ASSERT_FALSE(mk.has_value());
  EXPECT_THAT(mk.error().message(), StartsWith("mkdir vault: "));
}

TEST(VaultFilesTest, ReadErrorsAndIsVaultDir) {
  testing::TempDir dir;
  EXPECT_FALSE(IsVaultDir(dir.path()));
  EXPECT_TRUE(ReadVaultSalt(dir.path()).error().isNotExist());
  EXPECT_TRUE(ReadVaultSealed(dir.path()).error().isNotExist());

  ASSERT_TRUE(common::writeFileMode(dir / "vault.salt", std::string(15, 's'), 0600));
  // Refused because vault.meta is absent, not because of the short salt, as IsVaultDir does not
  // look at contents.
  EXPECT_FALSE(IsVaultDir(dir.path()));
  EXPECT_EQ(ReadVaultSalt(dir.path()).error().message(),
            "vault.salt has unexpected length 15 (want 16)");

  // Any kind of entry counts for vault.meta.
  ASSERT_TRUE(common::mkdirAll(dir / "vault.meta", 0700));
  // The salt is still 15 bytes long and vault.meta is a folder, yet both names exist and that is
  // all that is asked.
  EXPECT_TRUE(IsVaultDir(dir.path()));
}

}  // namespace
}  // namespace kessimbar::manager::vault
