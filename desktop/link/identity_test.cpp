// The desktop identity, its files and the nickname.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.hpp"
#include "desktop/link/identity.hpp"
#include "tests/support/test_env.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string asn1TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(Identity, FirstStartCreatesTheFilesAndASecondKeepsThem) {
  testing::TempDir root;
  const std::string dir = root.path() + "/data/app.kessimbar.manager.desktop";
  IdentityCell first;
  ASSERT_TRUE(ensure_identity_in(first, dir));
  ASSERT_NE(first.get(), nullptr);
  EXPECT_EQ(testing::fileMode(dir), 0700u);
  EXPECT_EQ(testing::fileMode(dir + "/identity-key.pem"), 0600u);
  const std::string certPem = readAll(dir + "/identity-cert.pem");
  const std::string keyPem = readAll(dir + "/identity-key.pem");
  EXPECT_EQ(first.get()->cert_pem, certPem);
  EXPECT_EQ(first.get()->key_pem, keyPem);
  EXPECT_EQ(fs::directory_iterator(dir) == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
      << "no temporary file is left";

  // PEM: every line (markers included) ends in CR LF, base64 lines of at most 64 characters.
  for (const std::string& pem : {certPem, keyPem}) {
    ASSERT_TRUE(pem.ends_with("\r\n"));
    std::size_t start = 0;
    while (start < pem.size()) {
      const auto end = pem.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const std::string line = pem.substr(start, end - start);
      EXPECT_EQ(line.find('\n'), std::string::npos);
      if (!line.starts_with("-----")) {
        EXPECT_LE(line.size(), 64u);
      }
      start = end + 2;
    }
  }
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

  // The certificate's fields, read back with OpenSSL.
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ED25519);
  char name[128];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/CN=kessimbar-client");
  X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/CN=kessimbar-client");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
  EXPECT_EQ(asn1TimeText(X509_get0_notBefore(cert)), "2026-01-01 00:00:00");
  EXPECT_EQ(asn1TimeText(X509_get0_notAfter(cert)), "2126-01-01 00:00:00");
  EXPECT_EQ(X509_get_ext_count(cert), 0);
  EXPECT_EQ(X509_verify(cert, pub), 1);
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert, &der);
  const std::string fp = common::sha256Hex(std::string_view(reinterpret_cast<char*>(der), derLen));
  OPENSSL_free(der);
  X509_free(cert);
  EXPECT_EQ(first.get()->fingerprint, fp);

  // identity_info
  auto info = identity_info_of(first);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["fingerprint"], fp);
  EXPECT_EQ((*info)["nickname"], *fingerprint_nickname(fp));
  EXPECT_EQ((*info)["desktop"], true);

  // A second start reads the same files and reports the same fingerprint.
  IdentityCell second;
  ASSERT_TRUE(ensure_identity_in(second, dir));
  EXPECT_EQ(second.get()->fingerprint, fp);
  EXPECT_EQ(readAll(dir + "/identity-cert.pem"), certPem);

  // Set once: a later call with another folder changes nothing.
  ASSERT_TRUE(ensure_identity_in(second, std::string("/nonexistent/never")));
  EXPECT_EQ(second.get()->fingerprint, fp);
}

TEST(Identity, AnExistingFolderAndKeyGetThePrivateModes) {
  testing::TempDir root;
  const std::string dir = root.path() + "/app";
  IdentityCell first;
  ASSERT_TRUE(ensure_identity_in(first, dir));
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir + "/identity-key.pem", fs::perms(0644));
  IdentityCell second;
  ASSERT_TRUE(ensure_identity_in(second, dir));
  EXPECT_EQ(second.get()->fingerprint, first.get()->fingerprint) << "the same pair, kept";
  EXPECT_EQ(testing::fileMode(dir), 0700u);
  EXPECT_EQ(testing::fileMode(dir + "/identity-key.pem"), 0600u);
  EXPECT_EQ(testing::fileMode(dir + "/identity-cert.pem"), 0644u);

  // A folder made before the first start (mode 0755): the new pair's folder is private too.
  const std::string made = root.path() + "/made";
  fs::create_directories(made);
  fs::permissions(made, fs::perms(0755));
  IdentityCell third;
  ASSERT_TRUE(ensure_identity_in(third, made));
  EXPECT_EQ(testing::fileMode(made), 0700u);
}

TEST(Identity, FailureCases) {
  testing::TempDir root;
  const std::string dir = root.path();
  {  // only the certificate present: a new pair replaces it
    IdentityCell a;
    ASSERT_TRUE(ensure_identity_in(a, dir));
    const std::string old = a.get()->fingerprint;
    fs::remove(dir + "/identity-key.pem");
    IdentityCell b;
    ASSERT_TRUE(ensure_identity_in(b, dir));
    EXPECT_NE(b.get()->fingerprint, old);
    EXPECT_TRUE(fs::exists(dir + "/identity-key.pem"));
  }
  {  // a certificate without any PEM block: error, no identity, files untouched
    std::ofstream(dir + "/identity-cert.pem") << "not pem";
    IdentityCell c;
    auto st = ensure_identity_in(c, dir);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "identity cert unparsable: no PEM block found");
    EXPECT_EQ(c.get(), nullptr);
    EXPECT_EQ(identity_info_of(c), std::nullopt);
    EXPECT_EQ(readAll(dir + "/identity-cert.pem"), "not pem");
  }
  {  // text after the END line and a second block: only the first block counts
    IdentityCell d;
    fs::remove(dir + "/identity-cert.pem");
    ASSERT_TRUE(ensure_identity_in(d, dir));
    const std::string pem = readAll(dir + "/identity-cert.pem");
    std::ofstream(dir + "/identity-cert.pem") << pem << "trailing\r\n" << pem;
    IdentityCell e;
    ASSERT_TRUE(ensure_identity_in(e, dir));
    EXPECT_EQ(e.get()->fingerprint, d.get()->fingerprint);
  }
  {  // no data folder
    IdentityCell f;
    auto st = ensure_identity_in(
        f, common::Result<std::string>(std::unexpected(common::Error("unknown path: HOME"))));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no app data dir: unknown path: HOME");
  }
  {  // a folder that cannot be created: the system's text alone
    std::ofstream(dir + "/file") << "x";
    IdentityCell g;
    auto st = ensure_identity_in(g, dir + "/file/sub");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().find("identity"), std::string::npos) << st.error().message();
    EXPECT_EQ(g.get(), nullptr);
  }
}

TEST(Identity, NicknameTable) {
  EXPECT_EQ(bip39_words().size(), 2048u);
  EXPECT_EQ(bip39_words().front(), "abandon");
  EXPECT_EQ(bip39_words().back(), "zoo");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0000000000", "abandon-abandon-abandon"},
      {"ffffffffffabc", "zoo-zoo-zoo"},
      {"FFFFFFFFFF", "zoo-zoo-zoo"},
      {"0123456789", "abuse-boss-fly"},
      {"ffffffff7f", "zoo-zoo-zone"},
      {"012345678", std::nullopt},
      {"01234g6789", std::nullopt},
      {"0123-56789", std::nullopt},
  };
  for (const auto& [fp, want] : cases) EXPECT_EQ(fingerprint_nickname(fp), want) << fp;
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_lower(""), "");
}

}  // namespace
}  // namespace kessimbar::desktop::link
