// X.509 certificates, PEM files and fingerprints (OpenSSL 3).
//
// The one place where both programs make, write, read and fingerprint certificates:
//   - generateKey / randomSerial128 / createSelfSigned / marshalPKCS8: the steps of making a
//     self-signed certificate; serverCertTemplate is the template of every TLS server
//     certificate the manager makes (its own identity and each server instance's): RSA-2048
//     key, serial uniform in [0, 2^128), validity from now - 1 h to that + 3650 days, key usage
//     digital signature + key encipherment (critical), extended key usage server
//     authentication only, basic constraints present with CA false (critical), no alternative
//     names, SHA-256 with RSA. makeServerCert runs all steps for one common name.
//   - pemEncode / pemDecodeFirst / pemDecodeAll: PEM text the way Go's encoding/pem writes and
//     reads it (64-character base64 lines, optional CR LF line ends when writing).
//   - writePEMFile writes one PEM block to a file atomically (temporary file in the same folder,
//     fsync, rename) with exactly the given mode, also over an existing file;
//     writePEMPair writes a certificate and its key so that a failure never leaves a new file
//     beside an old partner: both are staged before either replaces anything.
//   - fingerprint: the lower-case hexadecimal SHA-256 of DER bytes (64 characters);
//     chainFingerprint that of a chain's first (leaf) certificate, "" for an empty chain.
//   - x509KeyPair / loadX509KeyPair: a certificate chain and its private key from PEM, with the
//     check that the key belongs to the leaf certificate.
// Nothing here keeps state; every function is safe to call from any thread.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kessimbar::common::x509 {

struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const;
};
// An owned OpenSSL private key.
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

enum class KeyType { Rsa2048, Ed25519 };

// A fresh key pair from the operating system's random source.
Result<PrivateKey> generateKey(KeyType type);

// A uniformly random serial number in [0, 2^128) as big-endian bytes (16 bytes, leading zeros
// allowed).
Result<std::string> randomSerial128();

struct CertTemplate {
  std::string commonName;  // the subject's only attribute; the issuer is the same name
  std::string serial;      // big-endian magnitude; empty means 0
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
  // Key usage digital signature + key encipherment (critical), extended key usage server
  // authentication, basic constraints CA false (critical). Without it no extension is added.
  bool serverExtensions = false;
};

// The server certificate template for `commonName` created at `now`.
CertTemplate serverCertTemplate(std::string commonName, std::string serial,
                                std::chrono::system_clock::time_point now);

// A version-3 certificate built from the template, signed with its own key (SHA-256 for RSA,
// pure Ed25519 for Ed25519); its DER bytes.
Result<std::string> createSelfSigned(const CertTemplate& tmpl, const PrivateKey& key);

// The PKCS #8 DER encoding of the private key.
Result<std::string> marshalPKCS8(const PrivateKey& key);

// A made certificate: its DER bytes and its key's PKCS #8 DER bytes.
struct CertMaterial {
  std::string certDer;
  std::string keyDer;
};

// Every step for a server certificate with the common name, failures prefixed by their step:
// "generate key: ", "serial: ", "create cert: ", "marshal key: ".
Result<CertMaterial> makeServerCert(std::string_view commonName,
                                    std::chrono::system_clock::time_point now);

// ---- PEM ----------------------------------------------------------------------------------

struct PemBlock {
  std::string type;
  std::string bytes;
};

// "-----BEGIN <type>-----", base64 lines of 64 characters, "-----END <type>-----", each line
// ended by "\n" (or "\r\n" when crlf).
std::string pemEncode(std::string_view type, std::string_view der, bool crlf = false);

// The first well-formed PEM block in the text (any type; headers are skipped), nullopt when
// there is none. `rest`, when given, receives the text after that block.
std::optional<PemBlock> pemDecodeFirst(std::string_view text, std::string_view* rest = nullptr);
// Every well-formed PEM block, in order.
std::vector<PemBlock> pemDecodeAll(std::string_view text);

// Writes one PEM block of `type` with `der` to `path` atomically with exactly `mode`.
// Errors: "open <path>: <cause>" when the temporary file cannot be created, "encode <path>:
// <cause>" when writing, syncing or renaming it fails. No temporary file is left behind.
Status writePEMFile(const std::string& path, std::string_view type, std::string_view der,
                    mode_t mode);

// Writes a certificate file ("CERTIFICATE", certMode) and its key file ("PRIVATE KEY",
// keyMode). Both are staged in temporary files first; only then is the key file and then the
// certificate file put in place. When the second rename fails, the first new file is removed
// again, so an old certificate never sits beside a new key. Errors as writePEMFile's. The
// PathBelow form writes through no link below the base (common/files.hpp).
Status writePEMPair(const std::string& certPath, std::string_view certDer, mode_t certMode,
                    const std::string& keyPath, std::string_view keyDer, mode_t keyMode);
Status writePEMPair(const PathBelow& certPath, std::string_view certDer, mode_t certMode,
                    const PathBelow& keyPath, std::string_view keyDer, mode_t keyMode);

// ---- fingerprints and key pairs -----------------------------------------------------------

// Lower-case hexadecimal SHA-256 of the DER bytes.
std::string fingerprint(std::string_view der);

// A loaded TLS identity: the certificate chain (leaf first, DER) and the private key
// (PKCS #8 DER).
struct TlsCertificate {
  std::vector<std::string> chain;
  std::string keyDer;
};

// fingerprint of the chain's leaf; "" for an empty chain.
std::string chainFingerprint(const std::vector<std::string>& chain);

// Parses a certificate chain (every "CERTIFICATE" block) and a private key (the first block
// whose type is "PRIVATE KEY" or ends in " PRIVATE KEY"; PKCS #8, PKCS #1 or SEC 1) and checks
// that the key belongs to the leaf. Errors read as Go's crypto/tls does ("tls: failed to find
// any PEM data in certificate input", "tls: private key does not match public key", ...).
Result<TlsCertificate> x509KeyPair(std::string_view certPem, std::string_view keyPem);
// x509KeyPair over the contents of two files; a read error is returned as readFile gives it.
Result<TlsCertificate> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// Whether the DER bytes are exactly one well-formed X.509 certificate.
bool parsesAsCertificate(std::string_view der);

}  // namespace kessimbar::common::x509
