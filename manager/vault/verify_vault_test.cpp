#include "manager/vault/verify_vault.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/vault/sparseimage.hpp"
#include "manager/vault/vault.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager::vault {
namespace KESSIMBAR_TEST_FILE_NS {

constexpr const char* kDiskImageError =
    "private-server sparseimage support is macOS-only (current KESSIMBAR_TARGET_OS=linux)";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(int (*handler)(const cli::Args&, cli::CliIO&), cli::Args args) {
  std::istringstream in;
  std::ostringstream out, err;
  cli::CliIO io{in, out, err};
  int status = handler(args, io);
  return {status, out.str(), err.str()};
}

std::string transcriptAfterScratch(const std::string& scratch) {
  return "verify-vault: scratch dir = " + scratch +
         "\n"
         "\n"
         "crypto:\n"
         "  derive + seal \u2026 ok\n"
         "  open with right key \u2026 ok\n"
         "  open with wrong key (must fail) \u2026 ok\n"
         "\n"
         "vault metadata:\n"
         "  seal + open VaultMetadata \u2026 ok\n"
         "\n"
         "sparseimage (this will take a few seconds):\n"
         "  create (100MB encrypted UDSP) \u2026 FAIL\n"
         "    " +
         std::string(kDiskImageError) + "\n";
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DiskImageTest, EveryOperationFailsWithTheFixedError) {
  testing::TempDir dir;
  EXPECT_EQ(CreateSparseimage(dir / "x.sparseimage", "pw", 1).error().message(), kDiskImageError);
  EXPECT_EQ(MountSparseimage(dir / "x.sparseimage", "pw").error().message(), kDiskImageError);
  EXPECT_EQ(UnmountSparseimage(dir.path()).error().message(), kDiskImageError);
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(VerifyVaultTest, TemporaryScratchDirectoryIsRemoved) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path());
  Outcome r = run(runVerifyVaultCLI, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("scratch dir = (.*)\n")));
  const std::string scratch = m[1];
  EXPECT_EQ(common::pathDir(scratch), tmp.path());
  EXPECT_THAT(common::pathBase(scratch), ::testing::StartsWith("kessimbar-verify-vault-"));
  EXPECT_EQ(r.out, transcriptAfterScratch(scratch));
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST(VerifyVaultTest, MissingDirectoryIsCreatedAndLeftEmpty) {
  testing::TempDir tmp;
  const std::string dir = tmp / "new/scratch";
  Outcome r = run(runVerifyVaultCLI, {dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, transcriptAfterScratch(dir));
  ASSERT_TRUE(common::isDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(listDir(dir).empty());
}

TEST(VerifyVaultTest, ExistingVaultIsNeverTouched) {
  testing::TempDir tmp;
  const std::string dir = tmp / "vault";
  auto key = randomBytes(32);
  Key k;
  std::copy(key->begin(), key->end(), k.begin());
  ASSERT_TRUE(WriteVault(dir, Bytes(16, 9), k, {"real", "Real", 9050, 1}));
  ASSERT_TRUE(common::writeFileMode(dir + "/server-data", "keep", 0600));
  const std::string salt = *common::readFile(dir + "/vault.salt");
  const std::string meta = *common::readFile(dir + "/vault.meta");

  Outcome r = run(runVerifyVaultCLI, {dir});
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("scratch dir = (.*)\n")));
  const std::string scratch = m[1];
  EXPECT_EQ(common::pathDir(scratch), dir);  // worked in a subfolder
  EXPECT_EQ(r.out, transcriptAfterScratch(scratch));

  EXPECT_EQ(*common::readFile(dir + "/vault.salt"), salt);
  EXPECT_EQ(*common::readFile(dir + "/vault.meta"), meta);
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"server-data", "vault.meta", "vault.salt"}));
}

TEST(VerifyVaultTest, UnusableTemporaryFolder) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp / "missing");
  Outcome r = run(runVerifyVaultCLI, {""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("verify-vault: tmpdir: "));
}

TEST(TestMountTest, UsageAndFailure) {
  for (cli::Args args : {cli::Args{}, cli::Args{"only-image"}}) {
    Outcome r = run(runTestMountCLI, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: kessimbar-manager test-mount <sparseimage-path> <password>\n");
  }
  Outcome r = run(runTestMountCLI, {"/nonexistent/x.sparseimage", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "test-mount: FAIL: " + std::string(kDiskImageError) + "\n");
}

}  // namespace
}  // namespace kessimbar::manager::vault
