/*
 * Checks the two ways an answer is tied to this machine: the certificate in manager-cert.pem and
 * the reported host name. The fixture points the instances root at a temporary directory, so a
 * test starts without a certificate file and writes one when it needs it. The second test takes
 * that file through absent, valid and without PEM, repeating inputs to show that its state selects
 * the rule.
 */
#include "manager/trust/locality.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <vector>

#include "common/files.hpp"
#include "common/x509.hpp"
#include "platform/runtime.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::manager {
namespace KESSIMBAR_TEST_FILE_NS {

// The cast to unsigned char matters: std::isupper and its relatives are undefined for negative
// values other than EOF.
std::string swapCase(std::string s) {
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return s;
}

class LocalityTest : public ::testing::Test {
 protected:
  // Declared before root, because members are initialised in declaration order and root reads
  // tmp.path().
  testing::TempDir tmp;
  testing::ScopedEnv root{"KESSIMBAR_INSTANCES_ROOT", tmp.path()};
  const std::string host = platform::hostnameOrUnknown();

  std::string writeManagerCert() {
    auto made = common::x509::makeServerCert("kessimbar-manager", std::chrono::system_clock::now());
    EXPECT_TRUE(made);
    EXPECT_TRUE(
        common::x509::writePEMFile(tmp / "manager-cert.pem", "CERTIFICATE", made->certDer, 0644));
    return made->certDer;
  }
};

TEST_F(LocalityTest, SameMachineIgnoresCaseAndSurroundingSpace) {
  EXPECT_TRUE(isSameMachine(host));
  EXPECT_TRUE(isSameMachine("  " + swapCase(host) + "\t\n"));
  EXPECT_FALSE(isSameMachine(""));
  EXPECT_FALSE(isSameMachine("   "));
  // One extra character must fail, so a prefix match is not enough.
  EXPECT_FALSE(isSameMachine(host + "x"));
}

TEST_F(LocalityTest, CertificateDecidesWhenTheFileIsReadable) {
  const std::vector<std::string> none;
  // No file: undecided, the host decides.
  EXPECT_FALSE(localManagerCertFingerprint());
  EXPECT_FALSE(certRawMatchesLocalFile("abc").decided);
  const std::vector<std::string> other{"some other der"};
  EXPECT_TRUE(isLocalDaemonResp(other, host));
  EXPECT_FALSE(isLocalDaemonResp(other, "elsewhere"));

  const std::string der = writeManagerCert();
  ASSERT_EQ(localManagerCertFingerprint(), common::x509::fingerprint(der));
  // Only the leaf at index 0 counts; the second entry is not a real certificate.
  const std::vector<std::string> mine{der, "intermediate"};
  EXPECT_TRUE(isLocalDaemonResp(mine, "elsewhere"));
  EXPECT_FALSE(isLocalDaemonResp(other, host));  // another certificate, even with our host name
  EXPECT_TRUE(isLocalDaemonResp(none, host));    // no certificate presented: host decides
  EXPECT_FALSE(isLocalDaemonResp(none, ""));
  CertMatch empty = certRawMatchesLocalFile("");
  EXPECT_FALSE(empty.decided);

  // A file without any PEM block counts as not found.
  ASSERT_TRUE(common::writeFileMode(tmp / "manager-cert.pem", "not pem", 0644));
  EXPECT_FALSE(localManagerCertFingerprint());
  // The same call was false while a valid certificate was on disk.
  EXPECT_TRUE(isLocalDaemonResp(other, host));
}

}  // namespace
}  // namespace kessimbar::manager
