#include "common/x509.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::common::x509 {
namespace KESSIMBAR_TEST_FILE_NS {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Deleter>;

Cert parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::time_t asTimeT(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

TEST(X509, ServerCertHasExactlyTheTemplate) {
  const auto now = std::chrono::system_clock::now();
  auto made = makeServerCert("kessimbar-abc", now);
  ASSERT_TRUE(made) << made.error().message();
  Cert cert = parse(made->certDer);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  // Subject: the common name only; issuer equals subject.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "kessimbar-abc");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Validity: now - 1 h to that + 3650 days.
  const std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  const std::time_t nb = asTimeT(X509_get0_notBefore(cert.get()));
  const std::time_t na = asTimeT(X509_get0_notAfter(cert.get()));
  EXPECT_EQ(nb, nowT - 3600);
  EXPECT_EQ(na - nb, 3650LL * 24 * 3600);

  // Extensions: key usage, EKU server auth only, CA false, no SAN, nothing else.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 3);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXTENDED_KEY_USAGE_free(eku);
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(crit, 1);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // SHA-256 with RSA, 2048-bit key that signed the certificate.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  // The PKCS #8 key belongs to the certificate.
  const auto* kp = reinterpret_cast<const unsigned char*>(made->keyDer.data());
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(made->keyDer.size()));
  ASSERT_NE(info, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, key), 1);
  EVP_PKEY_free(key);

  // Serial below 2^128; a second certificate has another serial and key.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_LE(serial->length, 16);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);
  auto again = makeServerCert("kessimbar-abc", now);
  ASSERT_TRUE(again);
  Cert cert2 = parse(again->certDer);
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert2.get())), 0);
  EXPECT_NE(again->keyDer, made->keyDer);
}

TEST(X509, Ed25519CertWithoutExtensions) {
  auto key = generateKey(KeyType::Ed25519);
  ASSERT_TRUE(key);
  CertTemplate t;
  t.commonName = "kessimbar-client";
  t.notBefore = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  t.notAfter = std::chrono::sys_days(std::chrono::year(2126) / 1 / 1);
  auto der = createSelfSigned(t, *key);
  ASSERT_TRUE(der) << der.error().message();
  Cert cert = parse(*der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ED25519);
  EXPECT_EQ(asTimeT(X509_get0_notAfter(cert.get())), 4922899200);  // 2126-01-01, GeneralizedTime
}

TEST(X509, PemRoundTripAndGoLayout) {
  std::string der(100, '\0');
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<char>(i * 7);
  const std::string pem = pemEncode("CERTIFICATE", der);
  // 100 bytes -> 136 base64 characters: lines of 64, 64 and 8.
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(pem.size(), 28 + 65 + 65 + 9 + 26);
  auto block = pemDecodeFirst(pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "CERTIFICATE");
  EXPECT_EQ(block->bytes, der);

  const std::string crlf = pemEncode("PRIVATE KEY", "abc", true);
  EXPECT_EQ(crlf, "-----BEGIN PRIVATE KEY-----\r\nYWJj\r\n-----END PRIVATE KEY-----\r\n");
  auto back = pemDecodeFirst(crlf);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, "abc");
}

TEST(X509, PemDecodeSkipsJunkBrokenBlocksAndHeaders) {
  const std::string text =
      "junk before\n"
      "-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nYWJj\n"
      "-----END RSA PRIVATE KEY-----\n"
      "-----BEGIN X-----\nZGVm\n-----END X-----\n";
  auto blocks = pemDecodeAll(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "RSA PRIVATE KEY");
  EXPECT_EQ(blocks[0].bytes, "abc");
  EXPECT_EQ(blocks[1].type, "X");
  EXPECT_EQ(blocks[1].bytes, "def");

  for (const char* bad :
       {"", "no pem", "-----BEGIN A-----\nYWJj\n", "-----BEGIN A-----\nYWJj\n-----END B-----\n",
        "x-----BEGIN A-----\nYWJj\n-----END A-----\n"}) {
    EXPECT_FALSE(pemDecodeFirst(bad)) << bad;
  }
}

TEST(X509, WritePEMFileEnforcesModeOverExistingFile) {
  testing::TempDir dir;
  const std::string path = dir / "key.pem";
  ASSERT_TRUE(writeFileMode(path, "old", 0644));
  ASSERT_TRUE(writePEMFile(path, "PRIVATE KEY", "secret", 0600));
  EXPECT_EQ(testing::fileMode(path), 0600u);
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, pemEncode("PRIVATE KEY", "secret"));
}

// Failures name the step the way launch errors show them, and leave no temporary file and no
// new key beside an old certificate.
TEST(X509, PEMWriteFailuresReadOpenOrEncode) {
  testing::TempDir dir;
  auto err = writePEMFile(dir / "missing/x.pem", "CERTIFICATE", "x", 0644);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "open " + (dir / "missing/x.pem") + ": no such file or directory");

  // A folder where the certificate goes: the staged file cannot be renamed into place.
  ASSERT_EQ(::mkdir((dir / "cert.pem").c_str(), 0700), 0);
  err = writePEMFile(dir / "cert.pem", "CERTIFICATE", "x", 0644);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "encode " + (dir / "cert.pem") + ": is a directory");

  ASSERT_TRUE(writeFileMode(dir / "key.pem", "old key", 0600));
  err = writePEMPair(dir / "cert.pem", "cert", 0644, dir / "key.pem", "key", 0600);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "encode " + (dir / "cert.pem") + ": is a directory");
  EXPECT_FALSE(lexists(dir / "key.pem")) << "a new key beside the old certificate";
  auto listing = readDir(dir.path());
  ASSERT_TRUE(listing);
  std::vector<std::string> left;
  for (const auto& e : *listing) left.push_back(e.name);
  EXPECT_EQ(left, std::vector<std::string>{"cert.pem"});
}

TEST(X509, KeyPairLoadChecksTheKeyAndFingerprint) {
  testing::TempDir dir;
  auto a = makeServerCert("kessimbar-a", std::chrono::system_clock::now());
  auto b = makeServerCert("kessimbar-b", std::chrono::system_clock::now());
  ASSERT_TRUE(a && b);
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  ASSERT_TRUE(writePEMPair(cert, a->certDer, 0644, key, a->keyDer, 0600));
  EXPECT_EQ(testing::fileMode(cert), 0644u);
  EXPECT_EQ(testing::fileMode(key), 0600u);

  auto pair = loadX509KeyPair(cert, key);
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_EQ(pair->chain.size(), 1u);
  EXPECT_EQ(pair->chain[0], a->certDer);
  EXPECT_EQ(pair->keyDer, a->keyDer);
  EXPECT_EQ(chainFingerprint(pair->chain), sha256Hex(a->certDer));
  EXPECT_EQ(chainFingerprint({}), "");

  auto mismatch =
      x509KeyPair(pemEncode("CERTIFICATE", a->certDer), pemEncode("PRIVATE KEY", b->keyDer));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
  auto noCert = x509KeyPair("", pemEncode("PRIVATE KEY", a->keyDer));
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().message(), "tls: failed to find any PEM data in certificate input");
  auto certAsKey =
      x509KeyPair(pemEncode("CERTIFICATE", a->certDer), pemEncode("CERTIFICATE", a->certDer));
  ASSERT_FALSE(certAsKey);
  EXPECT_EQ(certAsKey.error().message(),
            "tls: found a certificate rather than a key in the PEM for the private key");
  EXPECT_FALSE(
      x509KeyPair(pemEncode("CERTIFICATE", "garbage"), pemEncode("PRIVATE KEY", a->keyDer)));
  EXPECT_TRUE(parsesAsCertificate(a->certDer));
  EXPECT_FALSE(parsesAsCertificate(a->certDer + "x"));
}

}  // namespace
}  // namespace kessimbar::common::x509
