#include "common/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/openssl_error.hpp"
#include "common/paths.hpp"

namespace kessimbar::common::x509 {

void PrivateKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

Error sslError(std::string_view what) { return Error(opensslError(what)); }

// Strict padded base64 after white space (CR, LF, blank, tab) has been removed; bits after the
// last byte are ignored, as PEM readers elsewhere do.
std::optional<std::string> pemBase64Decode(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    in += c;
  }
  auto out = base64Decode(in, Base64Tail::Lenient);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Splits off the next line (without its "\n"); the rest follows the line feed.
std::string_view nextLine(std::string_view& text) {
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// One block starting exactly at a "-----BEGIN " line; nullopt when it is malformed.
std::optional<PemBlock> decodeAt(std::string_view text, std::string_view* rest) {
  std::string_view line = trimLineEnd(nextLine(text));
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view dashes = "-----";
  if (!line.starts_with(begin) || !line.ends_with(dashes) ||
      line.size() < begin.size() + dashes.size()) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = std::string(line.substr(begin.size(), line.size() - begin.size() - dashes.size()));
  const std::string endLine = "-----END " + block.type + "-----";

  // Optional "Key: value" headers, ended by a blank line.
  std::string_view body = text;
  {
    std::string_view probe = text;
    std::string_view first = trimLineEnd(nextLine(probe));
    if (first.find(':') != std::string_view::npos && !first.starts_with("-----")) {
      std::string_view scan = text;
      for (;;) {
        if (scan.empty()) return std::nullopt;
        std::string_view h = trimLineEnd(nextLine(scan));
        if (h.empty()) break;
        if (h.find(':') == std::string_view::npos) return std::nullopt;
      }
      body = scan;
    }
  }

  std::string_view scan = body;
  std::size_t consumed = 0;
  for (;;) {
    if (scan.empty()) return std::nullopt;
    std::size_t before = scan.size();
    std::string_view l = trimLineEnd(nextLine(scan));
    if (l == endLine) break;
    if (l.starts_with("-----")) return std::nullopt;
    consumed += before - scan.size();
  }
  auto bytes = pemBase64Decode(body.substr(0, consumed));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  if (rest != nullptr) *rest = scan;
  return block;
}

// A PEM block staged beside `path` with exactly `mode`, written and synced. Errors name the
// target the way writePEMFile reports them: "open <path>: ..." when the temporary file cannot
// be made, "encode <path>: ..." when writing it fails.
Result<StagedFile> stage(const PathBelow& path, std::string_view type, std::string_view der,
                         mode_t mode) {
  auto staged = StagedFile::create(path, mode);
  if (!staged) return fail(Error::fromErrno("open " + path.full(), staged.error().sysErrno()));
  Status st = staged->write(pemEncode(type, der));
  if (st) st = staged->sync();
  if (!st) return fail(Error::fromErrno("encode " + path.full(), st.error().sysErrno()));
  return staged;
}

// Puts a staged file in place; a failure reads "encode <path>: ...".
Status commit(StagedFile& staged) {
  if (auto st = staged.commitReplace(); !st) {
    return fail(Error::fromErrno("encode " + staged.path(), st.error().sysErrno()));
  }
  return {};
}

Status setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (ASN1_TIME_set(field, secs) == nullptr) return fail(sslError("invalid validity time"));
  return {};
}

Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return fail(sslError("extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail(sslError("extension"));
  return {};
}

Result<X509Ptr> parseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail("x509: " + opensslError("malformed certificate"));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail("x509: trailing data");
  }
  return cert;
}

}  // namespace

Result<PrivateKey> generateKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::Rsa2048
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return fail(sslError("key generation failed"));
  return PrivateKey(key);
}

Result<std::string> randomSerial128() {
  auto serial = randomBytes(16);
  if (!serial) return fail(serial.error());
  return std::string(asView(*serial));
}

CertTemplate serverCertTemplate(std::string commonName, std::string serial,
                                std::chrono::system_clock::time_point now) {
  CertTemplate t;
  t.commonName = std::move(commonName);
  t.serial = std::move(serial);
  t.notBefore = now - std::chrono::hours(1);
  t.notAfter = t.notBefore + std::chrono::hours(24 * 3650);
  t.serverExtensions = true;
  return t;
}

Result<std::string> createSelfSigned(const CertTemplate& tmpl, const PrivateKey& key) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(sslError("out of memory"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(sslError("version"));

  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(tmpl.serial.data()),
                         static_cast<int>(tmpl.serial.size()), nullptr);
  if (bn == nullptr) return fail(sslError("serial"));
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (serial == nullptr) return fail(sslError("serial"));
  int ok = X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);
  if (ok != 1) return fail(sslError("serial"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(tmpl.commonName.data()),
                                 static_cast<int>(tmpl.commonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return fail(sslError("subject"));
  }
  if (auto st = setTime(X509_getm_notBefore(cert.get()), tmpl.notBefore); !st)
    return fail(st.error());
  if (auto st = setTime(X509_getm_notAfter(cert.get()), tmpl.notAfter); !st)
    return fail(st.error());
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(sslError("public key"));

  if (tmpl.serverExtensions) {
    if (auto st =
            addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
        !st) {
      return fail(st.error());
    }
    if (auto st = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !st)
      return fail(st.error());
    if (auto st = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !st) {
      return fail(st.error());
    }
  }

  const EVP_MD* md = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key.get(), md) <= 0) return fail(sslError("signing failed"));

  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return fail(sslError("encoding failed"));
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &p) != len) return fail(sslError("encoding failed"));
  return der;
}

Result<std::string> marshalPKCS8(const PrivateKey& key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  if (info == nullptr) return fail(sslError("cannot encode key"));
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  std::string der(len > 0 ? static_cast<std::size_t>(len) : 0, '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  int written = len > 0 ? i2d_PKCS8_PRIV_KEY_INFO(info, &p) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (written <= 0 || written != len) return fail(sslError("cannot encode key"));
  return der;
}

Result<CertMaterial> makeServerCert(std::string_view commonName,
                                    std::chrono::system_clock::time_point now) {
  auto key = generateKey(KeyType::Rsa2048);
  if (!key) return failWrap("generate key", key.error());
  auto serial = randomSerial128();
  if (!serial) return failWrap("serial", serial.error());
  auto der = createSelfSigned(serverCertTemplate(std::string(commonName), *serial, now), *key);
  if (!der) return failWrap("create cert", der.error());
  auto keyDer = marshalPKCS8(*key);
  if (!keyDer) return failWrap("marshal key", keyDer.error());
  return CertMaterial{std::move(*der), std::move(*keyDer)};
}

// ---- PEM ----------------------------------------------------------------------------------

std::string pemEncode(std::string_view type, std::string_view der, bool crlf) {
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::string out = "-----BEGIN ";
  out += type;
  out += "-----";
  out += eol;
  const std::string b64 = base64Encode(der);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += std::string_view(b64).substr(i, 64);
    out += eol;
  }
  out += "-----END ";
  out += type;
  out += "-----";
  out += eol;
  return out;
}

std::optional<PemBlock> pemDecodeFirst(std::string_view text, std::string_view* rest) {
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find("-----BEGIN ", pos);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n') {
      if (auto block = decodeAt(text.substr(at), rest)) return block;
    }
    pos = at + 1;
  }
}

std::vector<PemBlock> pemDecodeAll(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view rest = text;
  while (auto block = pemDecodeFirst(rest, &rest)) blocks.push_back(std::move(*block));
  return blocks;
}

Status writePEMFile(const std::string& path, std::string_view type, std::string_view der,
                    mode_t mode) {
  auto staged = stage(leafOf(path), type, der, mode);
  if (!staged) return fail(staged.error());
  return commit(*staged);
}

Status writePEMPair(const std::string& certPath, std::string_view certDer, mode_t certMode,
                    const std::string& keyPath, std::string_view keyDer, mode_t keyMode) {
  return writePEMPair(leafOf(certPath), certDer, certMode, leafOf(keyPath), keyDer, keyMode);
}

Status writePEMPair(const PathBelow& certPath, std::string_view certDer, mode_t certMode,
                    const PathBelow& keyPath, std::string_view keyDer, mode_t keyMode) {
  auto cert = stage(certPath, "CERTIFICATE", certDer, certMode);
  if (!cert) return fail(cert.error());
  auto key = stage(keyPath, "PRIVATE KEY", keyDer, keyMode);
  if (!key) return fail(key.error());
  if (auto st = commit(*key); !st) return st;
  if (auto st = commit(*cert); !st) {
    // The new key must not stay beside the old certificate. (A certificate that was renamed
    // into place, with only the folder sync failing afterwards, matches the new key.)
    if (!cert->tempPath().empty()) key->removeCommitted();
    return st;
  }
  return {};
}

// ---- fingerprints and key pairs -----------------------------------------------------------

std::string fingerprint(std::string_view der) { return sha256Hex(der); }

std::string chainFingerprint(const std::vector<std::string>& chain) {
  return chain.empty() ? std::string() : fingerprint(chain.front());
}

bool parsesAsCertificate(std::string_view der) { return parseCert(der).has_value(); }

Result<TlsCertificate> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  TlsCertificate out;
  std::vector<std::string> skipped;
  for (auto& block : pemDecodeAll(certPem)) {
    if (block.type == "CERTIFICATE") {
      out.chain.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (out.chain.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    std::string list;
    for (const auto& t : skipped) list += (list.empty() ? "" : " ") + t;
    return fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: [" +
        list + "]");
  }

  std::optional<PemBlock> keyBlock;
  bool sawCert = false;
  for (auto& block : pemDecodeAll(keyPem)) {
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      keyBlock = std::move(block);
      break;
    }
    if (block.type == "CERTIFICATE") sawCert = true;
  }
  if (!keyBlock) {
    if (sawCert)
      return fail("tls: found a certificate rather than a key in the PEM for the private key");
    return fail("tls: failed to find any PEM data in key input");
  }

  auto leaf = parseCert(out.chain.front());
  if (!leaf) return fail(leaf.error());

  const auto* p = reinterpret_cast<const unsigned char*>(keyBlock->bytes.data());
  PrivateKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->bytes.size())));
  ERR_clear_error();
  if (!key) return fail("tls: failed to parse private key");

  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  if (pub == nullptr || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  auto keyDer = marshalPKCS8(key);
  if (!keyDer) return fail(keyDer.error());
  out.keyDer = std::move(*keyDer);
  return out;
}

Result<TlsCertificate> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readFile(certFile);
  if (!certPem) return fail(certPem.error());
  auto keyPem = readFile(keyFile);
  if (!keyPem) return fail(keyPem.error());
  auto pair = x509KeyPair(*certPem, *keyPem);
  wipe(*keyPem);
  return pair;
}

}  // namespace kessimbar::common::x509
