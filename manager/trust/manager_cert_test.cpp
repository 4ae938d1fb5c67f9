/*
 * Runs the identity's life on disk: first creation, reload, replacement of unusable pairs and a
 * root that cannot be made. Each test has its own temporary root and captured log, and the
 * fingerprint is recomputed from the certificate file to compare with the one returned. The
 * replacement test is one sequence in which each step starts from the files the previous one left,
 * so its steps cannot be reordered.
 */
#include "manager/trust/manager_cert.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/x509.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

class ManagerCertTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Two levels that do not exist yet, so the first load must also create the parent directory.
  std::string root = tmp / "a/root";
  testing::ScopedEnv env{"KESSIMBAR_INSTANCES_ROOT", root};
  testing::LogCapture logs;

  std::string certPath() const { return root + "/manager-cert.pem"; }
  std::string keyPath() const { return root + "/manager-key.pem"; }
  // Reads only the certificate, without the key, and hashes the DER of its first PEM block; ""
  // when there is no block.
  std::string fileFingerprint() const {
    auto block = common::x509::pemDecodeFirst(common::readFile(certPath()).value());
    return block ? common::sha256Hex(block->bytes) : "";
  }
};

TEST_F(ManagerCertTest, CreatesOnceThenLoadsTheSamePair) {
  auto first = loadOrCreateManagerCert();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::fileMode(root), 0700u);
  EXPECT_EQ(testing::fileMode(certPath()), 0644u);
  EXPECT_EQ(testing::fileMode(keyPath()), 0600u);
  // SHA-256 gives 32 bytes, hence 64 hexadecimal characters.
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_EQ(first->fingerprint, fileFingerprint());
  EXPECT_EQ(first->fingerprint, certFingerprint(first->cert));
  EXPECT_TRUE(logs.lines().empty());  // a first creation is not a replacement

  auto second = loadOrCreateManagerCert();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // Equal key bytes show that the second call loaded the stored pair and did not generate another.
  EXPECT_EQ(second->cert.keyDer, first->cert.keyDer);
  EXPECT_FALSE(common::exists(certPath() + ".bak"));
  EXPECT_EQ(certFingerprint({}), "");
}

TEST_F(ManagerCertTest, UnusablePairsAreRegeneratedKeepingBackups) {
  auto original = loadOrCreateManagerCert();
  ASSERT_TRUE(original);
  const std::string oldCert = common::readFile(certPath()).value();
  const std::string oldKey = common::readFile(keyPath()).value();

  // Only the certificate present.
  ASSERT_EQ(::unlink(keyPath().c_str()), 0);
  auto a = loadOrCreateManagerCert();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NE(a->fingerprint, original->fingerprint);
  EXPECT_EQ(a->fingerprint, fileFingerprint());
  EXPECT_EQ(common::readFile(certPath() + ".bak").value(), oldCert);
  // The key had been deleted, so there was nothing to rename.
  EXPECT_FALSE(common::exists(keyPath() + ".bak"));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("manager-key.pem is missing"), std::string::npos)
      << logs.lines()[0];
  EXPECT_NE(logs.lines()[0].find(".bak"), std::string::npos);

  // A key of another certificate: both rewritten, both kept.
  ASSERT_TRUE(common::writeFileMode(keyPath(), oldKey, 0600));
  // Now the certificate of pair a stands beside the key of the original pair; each file is valid
  // alone but they do not belong together.
  const std::string cert2 = common::readFile(certPath()).value();
  auto b = loadOrCreateManagerCert();
  ASSERT_TRUE(b);
  EXPECT_NE(b->fingerprint, a->fingerprint);
  // The backup now holds a's certificate: the rename replaced the backup of the original one.
  EXPECT_EQ(common::readFile(certPath() + ".bak").value(), cert2);
  EXPECT_EQ(common::readFile(keyPath() + ".bak").value(), oldKey);
  EXPECT_EQ(testing::fileMode(keyPath()), 0600u);
  // The capture accumulates over the test, so the second replacement is at index 1.
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_NE(logs.lines()[1].find("tls: private key does not match public key"), std::string::npos);

  // Only the key present.
  ASSERT_EQ(::unlink(certPath().c_str()), 0);
  auto c = loadOrCreateManagerCert();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fingerprint, fileFingerprint());
  EXPECT_TRUE(common::x509::loadX509KeyPair(certPath(), keyPath()));
}

TEST_F(ManagerCertTest, RootThatCannotBeCreatedIsAnError) {
  ASSERT_TRUE(common::mkdirAll(tmp / "a", 0700));
  // A regular file occupies the path where the root directory should be.
  ASSERT_TRUE(common::writeFileMode(root, "x", 0600));
  auto r = loadOrCreateManagerCert();
  ASSERT_FALSE(r);
  // The mkdir error arrives as it was made, with no prefix added by the loader.
  EXPECT_EQ(r.error().message(), "mkdir " + root + ": not a directory");
}

}  // namespace
}  // namespace kessimbar::manager
