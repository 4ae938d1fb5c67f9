// Test helper: throw-away self-signed certificates (EC P-256, RSA-2048 or Ed25519; valid now or
// entirely in the past) with their keys as PEM, the DER and the lower-case hex SHA-256 of it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "common/crypto.hpp"

namespace kessimbar::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;  // lower-case hex SHA-256 of the DER
  std::string der;
};

enum class KeyKind { Ec, Rsa, Ed25519 };

inline TestCert makeCert(KeyKind kind = KeyKind::Ec, bool expired = false,
                         const std::string& commonName = "test") {
  EVP_PKEY* key = kind == KeyKind::Ec    ? EVP_EC_gen("P-256")
                  : kind == KeyKind::Rsa ? EVP_RSA_gen(2048)
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("makeCert");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -3600L * 24 * 30 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600L * 24 : 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, kind == KeyKind::Ed25519 ? nullptr : EVP_sha256());

  auto toString = [](BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  TestCert out;
  out.certPem = toString(cb);
  out.keyPem = toString(kb);
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  out.fingerprint = common::sha256Hex(out.der);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The common case: a valid EC certificate.
inline TestCert makeTestCert(const std::string& commonName = "test") {
  return makeCert(KeyKind::Ec, false, commonName);
}

}  // namespace kessimbar::testing
