#include "net/pinning.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/ssl/context.hpp>

#include <cstring>
#include <mutex>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/openssl_error.hpp"
#include "net/tls_settings.hpp"
#include "net/url.hpp"

namespace kessimbar::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using common::fail;
using common::opensslError;
using common::Result;

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int connStateIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces the library's chain verification with the pin check.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const PinnedCert*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state =
      ssl != nullptr ? static_cast<TlsConnState*>(SSL_get_ex_data(ssl, connStateIndex())) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  common::Status verdict = leaf == nullptr ? fail("server presented no certificate")
                                           : pinned->verify_server_cert(certDer(leaf));
  if (verdict) return 1;
  if (state != nullptr) state->refusal = verdict.error().message();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

constexpr char kSigAlgs[] =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:"
    "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:ed25519:ed448";

bool validDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string certDer(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string pinHex(const Pin& pin) {
  return common::hexEncode(std::string_view(reinterpret_cast<const char*>(pin.data()), pin.size()));
}

Result<std::string> pem_to_der(std::string_view text) {
  bool inside = false;
  std::string collected;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = trimSpace(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.starts_with("-----BEGIN ")) {
      inside = true;
    } else if (line.starts_with("-----END ")) {
      break;
    } else if (inside) {
      collected += line;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (collected.empty()) return fail("no PEM block found");
  auto der = common::base64Decode(collected);
  if (!der) return fail("PEM base64: " + der.error().message());
  return der;
}

Result<Pin> parse_fingerprint(std::string_view text) {
  std::string_view fp = trimSpace(text);
  if (fp.size() != 64)
    return fail(fmt::format("fingerprint must be 64 hex chars, got {}", fp.size()));
  Pin pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = common::hexDigitValue(fp[2 * i]);
    int lo = common::hexDigitValue(fp[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("bad fingerprint hex: invalid digit found in string");
    pin[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return pin;
}

std::string PinnedCert::debug_text() const {
  std::string bytes;
  for (std::size_t i = 0; i < pin_.size(); ++i) {
    if (i > 0) bytes += ", ";
    bytes += std::to_string(pin_[i]);
  }
  return "PinnedCert { pin: [" + bytes + "] }";
}

common::Status PinnedCert::verify_server_cert(std::string_view leafDer) const {
  common::Bytes digest = common::sha256(leafDer);
  if (digest.size() == pin_.size() && std::memcmp(digest.data(), pin_.data(), pin_.size()) == 0)
    return {};
  return fail(fmt::format("certificate fingerprint mismatch (pinned {}, presented {})",
                          pinHex(pin_), common::hexEncode(digest)));
}

const std::vector<std::uint16_t>& PinnedCert::supported_verify_schemes() {
  static const std::vector<std::uint16_t> schemes = {0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603,
                                                     0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
  return schemes;
}

TlsClientConfig::TlsClientConfig()
    : ctx_(std::make_unique<ssl::context>(ssl::context::tls_client)) {
  SSL_CTX* ctx = ctx_->native_handle();
  applyTlsSettings(ctx, TlsRole::Client);
  SSL_CTX_set1_sigalgs_list(ctx, kSigAlgs);
  // A client context keeps no sessions: every connection makes a full handshake.
}

TlsClientConfig::~TlsClientConfig() = default;

Result<TlsSettings> TlsClientConfig::build(std::shared_ptr<const PinnedCert> pinned,
                                           std::string_view certDerBytes, std::string_view keyDer) {
  std::shared_ptr<TlsClientConfig> cfg(new TlsClientConfig());
  SSL_CTX* ctx = cfg->ctx_->native_handle();
  cfg->pinned_ = std::move(pinned);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, const_cast<PinnedCert*>(cfg->pinned_.get()));
  if (!certDerBytes.empty() || !keyDer.empty()) {
    ERR_clear_error();
    const auto* cp = reinterpret_cast<const unsigned char*>(certDerBytes.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &cp, static_cast<long>(certDerBytes.size())), X509_free);
    if (!cert) return fail("client auth config: " + opensslError("invalid certificate"));
    const auto* kp = reinterpret_cast<const unsigned char*>(keyDer.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(keyDer.size())),
        PKCS8_PRIV_KEY_INFO_free);
    if (!p8) return fail("client auth config: " + opensslError("invalid PKCS#8 private key"));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(p8.get()),
                                                            EVP_PKEY_free);
    if (!key) return fail("client auth config: " + opensslError("unsupported private key"));
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return fail("client auth config: " + opensslError("private key does not match certificate"));
    }
    cfg->clientCert_ = true;
  }
  return TlsSettings(std::move(cfg));
}

TlsSettings TlsClientConfig::buildDefault(std::string_view identityPem) {
  std::shared_ptr<TlsClientConfig> cfg(new TlsClientConfig());
  SSL_CTX* ctx = cfg->ctx_->native_handle();
  cfg->ctx_->set_default_verify_paths();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!identityPem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(identityPem.data(), static_cast<int>(identityPem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio2(
        BIO_new_mem_buf(identityPem.data(), static_cast<int>(identityPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio2.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
        SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
        SSL_CTX_use_PrivateKey(ctx, key.get()) == 1) {
      cfg->clientCert_ = true;
    }
    ERR_clear_error();
  }
  return cfg;
}

void TlsClientConfig::prepare(SSL* ssl, const std::string& host, TlsConnState* state) const {
  SSL_set_ex_data(ssl, connStateIndex(), state);
  const bool ip = isIpLiteral(host);
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!pinned_) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set1_host(ssl, host.c_str());
    }
  }
}

std::string TlsClientConfig::handshakeError(SSL* ssl, const TlsConnState& state,
                                            const std::string& libraryText) {
  if (!state.refusal.empty()) return "invalid peer certificate: " + state.refusal;
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
  }
  return libraryText;
}

Result<TlsSettings> pinned_tls_config(std::string_view fingerprint) {
  auto pin = parse_fingerprint(fingerprint);
  if (!pin) return fail(pin.error());
  return TlsClientConfig::build(std::make_shared<const PinnedCert>(*pin), {}, {});
}

Result<TlsSettings> pinned_tls_config_with_identity(std::string_view fingerprint,
                                                    std::string_view certPem,
                                                    std::string_view keyPem) {
  auto pin = parse_fingerprint(fingerprint);
  if (!pin) return fail(pin.error());
  auto cert = pem_to_der(certPem);
  if (!cert) return fail(cert.error());
  auto key = pem_to_der(keyPem);
  if (!key) return fail(key.error());
  auto out = TlsClientConfig::build(std::make_shared<const PinnedCert>(*pin), *cert, *key);
  common::wipe(*key);
  return out;
}

TlsSettings default_tls_config(std::string_view identityPem) {
  return TlsClientConfig::buildDefault(identityPem);
}

Result<bool> check_server_name(std::string_view host) {
  if (isIpLiteral(host)) return true;
  if (validDnsName(host)) return false;
  return fail("invalid dns name");
}

}  // namespace kessimbar::net
