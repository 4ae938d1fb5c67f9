/*
 * Exercises sealing and opening against fake machine-id files in a temporary directory, so the
 * host's own identity does not matter. The cases cover the round trip, the two refusal messages,
 * bad id files and the process-wide path override.
 */
#include "platform/machine_key.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::platform {
namespace KESSIMBAR_TEST_FILE_NS {

// Gives each test two valid, different ids, standing for two machines.
class MachineKeyTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string idA = dir / "machine-id-a";
  std::string idB = dir / "machine-id-b";
  void SetUp() override {
    ASSERT_TRUE(common::writeFileMode(idA, "0123456789abcdef0123456789abcdef\n", 0644));
    ASSERT_TRUE(common::writeFileMode(idB, "fedcba9876543210fedcba9876543210\n", 0644));
  }
};

TEST_F(MachineKeyTest, SealsAndOpensOnTheSameMachineOnly) {
  const std::string secret(32, '\x5a');
  auto blob = protectForMachine(secret, idA);
  ASSERT_TRUE(blob) << blob.error().message();
  // Version, salt, nonce, ciphertext and tag: 77 bytes.
  EXPECT_EQ(blob->size(), 1u + 16 + 12 + 32 + 16);
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ(common::asView(*blob).find(secret), std::string_view::npos);

  auto back = unprotectForMachine(common::asView(*blob), idA);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(common::asView(*back), secret);

  // Fresh salt and nonce: sealing twice gives different blobs.
  auto again = protectForMachine(secret, idA);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);

  auto foreign = unprotectForMachine(common::asView(*blob), idB);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), kMachineKeyWrongMachine);

  common::Bytes tampered = *blob;
  // Index 20 lies in the nonce (bytes 17 to 28), so the blob passes the format check and fails at
  // the tag instead.
  tampered[20] ^= 1;
  auto bad = unprotectForMachine(common::asView(tampered), idA);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kMachineKeyWrongMachine);
}

TEST_F(MachineKeyTest, MalformedBlobsAndMachineIds) {
  auto blob = protectForMachine("x", idA);
  ASSERT_TRUE(blob);
  common::Bytes otherVersion = *blob;
  otherVersion[0] = 2;
  // In turn: no bytes at all, a blob with the right version but one byte short of the 45-byte
  // minimum, and a full-length blob with an unknown version.
  for (const std::string& bad :
       {std::string(), std::string(44, '\x01'), std::string(common::asView(otherVersion))}) {
    auto r = unprotectForMachine(bad, idA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kMachineKeyInvalidData);
  }

  auto missing = protectForMachine("x", dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");
  // White space alone trims to nothing, so this file counts as empty though it has two bytes.
  ASSERT_TRUE(common::writeFileMode(dir / "empty", " \n", 0644));
  auto empty = protectForMachine("x", dir / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "machine id " + (dir / "empty") + " is empty");
}

TEST_F(MachineKeyTest, ProcessWidePathOverride) {
  setMachineIdPath(idA);
  auto blob = protectForMachine("data");
  ASSERT_TRUE(blob);
  EXPECT_TRUE(unprotectForMachine(common::asView(*blob), idA));
  setMachineIdPath(idB);
  // The call without a path now reads the second id, so a blob sealed under the first no longer
  // opens.
  EXPECT_FALSE(unprotectForMachine(common::asView(*blob)));
  // The override outlives the test in this process, so it is cleared here.
  setMachineIdPath("");
  EXPECT_EQ(machineIdPath(), "/etc/machine-id");
}

}  // namespace
}  // namespace kessimbar::platform
