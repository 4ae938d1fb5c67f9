#include "manager/trust/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/x509.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::LogCapture;

std::string commonName(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return "<unparsable>";
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  return cn;
}

TEST(GenerateCert, WritesAMatchingPairWithModesAndReplacesIt) {
  testing::TempDir tmp;
  const std::string serverDir = tmp / "inst/server";
  LogCapture log;
  ASSERT_TRUE(generateCert(serverDir, "srv-1"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(
      log.lines()[0].ends_with("launch: generating self-signed cert (CN=kessimbar-srv-1)\n"));

  const std::string certPath = serverDir + "/certs/cert.pem";
  const std::string keyPath = serverDir + "/certs/key.pem";
  EXPECT_EQ(testing::fileMode(serverDir + "/certs"), 0755u);
  EXPECT_EQ(testing::fileMode(certPath), 0644u);
  EXPECT_EQ(testing::fileMode(keyPath), 0600u);
  auto first = common::x509::loadX509KeyPair(certPath, keyPath);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(commonName(first->chain[0]), "kessimbar-srv-1");
  // Exactly one block per file, of the required types.
  auto certBlocks = common::x509::pemDecodeAll(common::readFile(certPath).value());
  auto keyBlocks = common::x509::pemDecodeAll(common::readFile(keyPath).value());
  ASSERT_EQ(certBlocks.size(), 1u);
  ASSERT_EQ(keyBlocks.size(), 1u);
  EXPECT_EQ(certBlocks[0].type, "CERTIFICATE");
  EXPECT_EQ(keyBlocks[0].type, "PRIVATE KEY");

  // A key file left world-readable is tightened; the second pair replaces the first.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  ASSERT_TRUE(generateCert(serverDir, "srv-1"));
  EXPECT_EQ(testing::fileMode(keyPath), 0600u);
  auto second = common::x509::loadX509KeyPair(certPath, keyPath);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->chain[0], first->chain[0]);
  EXPECT_NE(second->keyDer, first->keyDer);
  // No temporary files are left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(serverDir + "/certs"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);
}

TEST(GenerateCert, FailuresLeaveNoMismatchedPair) {
  testing::TempDir tmp;
  ASSERT_TRUE(common::writeFileMode(tmp / "file", "x", 0644));
  auto st = generateCert(tmp / "file", "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (tmp / "file") + ": not a directory");

  // key.pem cannot be replaced (a directory is in its way): the old certificate stays.
  const std::string serverDir = tmp / "server";
  ASSERT_TRUE(generateCert(serverDir, "a"));
  const std::string certPath = serverDir + "/certs/cert.pem";
  const std::string keyPath = serverDir + "/certs/key.pem";
  const std::string oldCert = common::readFile(certPath).value();
  ASSERT_EQ(::unlink(keyPath.c_str()), 0);
  ASSERT_TRUE(common::mkdirAll(keyPath + "/blocker", 0755));
  st = generateCert(serverDir, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "encode " + keyPath + ": is a directory");
  EXPECT_EQ(common::readFile(certPath).value(), oldCert);
}

// The server folder holds what a tarball or a repository brought: a "certs" there that is a link
// must not carry the new pair (and its overwrite of a key) somewhere else.
TEST(GenerateCert, NeverWritesThroughALinkInTheServerFolder) {
  testing::TempDir tmp;
  const std::string serverDir = tmp / "server";
  const std::string elsewhere = tmp / "elsewhere";
  ASSERT_TRUE(common::mkdirAll(serverDir, 0755));
  ASSERT_TRUE(common::mkdirAll(elsewhere, 0755));
  ASSERT_TRUE(common::writeFileMode(elsewhere + "/key.pem", "someone else's key", 0600));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (serverDir + "/certs").c_str()), 0);

  auto st = generateCert(serverDir, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mkdir " + serverDir + "/certs: too many levels of symbolic links");
  EXPECT_EQ(common::readFile(elsewhere + "/key.pem").value(), "someone else's key");
  EXPECT_FALSE(common::lexists(elsewhere + "/cert.pem"));
}

}  // namespace
}  // namespace kessimbar::manager
