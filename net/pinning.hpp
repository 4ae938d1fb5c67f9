// Certificate pinning and the TLS client settings built around it.
//
//   - pem_to_der: the bytes of the first PEM block of a text (label not looked at; CR LF line
//     ends and text before the block are fine). Errors "no PEM block found",
//     "PEM base64: <reason>".
//   - parse_fingerprint: 64 hex characters (either case, white space around ignored) to the 32
//     bytes of a SHA-256 pin. Errors "fingerprint must be 64 hex chars, got <n>" (n = trimmed
//     length in bytes) and "bad fingerprint hex: invalid digit found in string".
//   - PinnedCert: accepts exactly the one server certificate whose DER SHA-256 equals the pin;
//     issuer chain, names, validity dates and revocation play no part. The handshake's own
//     signature is still verified by TLS with the presented certificate's key, so a server that
//     holds the certificate but not its key fails. A different certificate fails the handshake
//     with "certificate fingerprint mismatch (pinned <hex>, presented <hex>)".
//   - TlsClientConfig: immutable TLS client settings shared by every connection made with them:
//     the project's TLS rules (net/tls_settings.hpp), the library's default groups, the
//     signature schemes of PinnedCert in its order, and either a PinnedCert or ordinary
//     verification (chain against the system's CA bundle — the Linux form of a built-in root
//     set — plus host name or IP address and validity), optionally with a client certificate.
//   - pinned_tls_config / pinned_tls_config_with_identity / default_tls_config build them.
//     With an identity the key is read as PKCS #8 whatever its PEM label says (Ed25519 keys
//     included); a pair the library refuses gives "client auth config: <reason>".
//   - check_server_name: a host usable as TLS server name (IP address or DNS name).
// Nothing here logs; every failure is a returned text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kessimbar::net {

using Pin = std::array<std::uint8_t, 32>;

common::Result<std::string> pem_to_der(std::string_view text);
common::Result<Pin> parse_fingerprint(std::string_view text);

class PinnedCert {
 public:
  explicit PinnedCert(const Pin& pin) : pin_(pin) {}

  const Pin& pin() const { return pin_; }
  // "PinnedCert { pin: [..32 bytes..] }"
  std::string debug_text() const;
  // The end-entity certificate check: success when SHA-256(leafDer) equals the pin.
  common::Status verify_server_cert(std::string_view leafDer) const;
  // TLS SignatureScheme code points, in the order they are offered.
  static const std::vector<std::uint16_t>& supported_verify_schemes();
  bool requires_raw_public_keys() const { return false; }
  std::vector<std::string> root_hint_subjects() const { return {}; }

 private:
  Pin pin_;
};

// Per-connection record of what the certificate check refused; owned by the connection.
struct TlsConnState {
  std::string refusal;
};

class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // The shared context; connections are created from it and nothing changes it after build.
  boost::asio::ssl::context& context() const { return *ctx_; }
  const std::shared_ptr<const PinnedCert>& pinned() const { return pinned_; }
  bool hasClientCertificate() const { return clientCert_; }

  // Readies one connection's SSL object: the certificate check's state, the server name
  // indication (DNS names only) and, without a pin, the name or address check.
  void prepare(SSL* ssl, const std::string& host, TlsConnState* state) const;
  // The text of a failed handshake: the certificate check's refusal when there was one.
  static std::string handshakeError(SSL* ssl, const TlsConnState& state,
                                    const std::string& libraryText);

  // Builders; see the file comment.
  static common::Result<std::shared_ptr<const TlsClientConfig>> build(
      std::shared_ptr<const PinnedCert> pinned, std::string_view certDer, std::string_view keyDer);
  static std::shared_ptr<const TlsClientConfig> buildDefault(std::string_view identityPem);

 private:
  TlsClientConfig();
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  std::shared_ptr<const PinnedCert> pinned_;
  bool clientCert_ = false;
};

using TlsSettings = std::shared_ptr<const TlsClientConfig>;

common::Result<TlsSettings> pinned_tls_config(std::string_view fingerprint);
common::Result<TlsSettings> pinned_tls_config_with_identity(std::string_view fingerprint,
                                                            std::string_view certPem,
                                                            std::string_view keyPem);
// Ordinary verification; identityPem is the certificate PEM and key PEM in one text, used when
// it yields a usable pair and ignored otherwise ("" for none).
TlsSettings default_tls_config(std::string_view identityPem = {});

// A host usable as TLS server name: an IP address (then no SNI is sent) or a DNS name.
// Error "invalid dns name".
common::Result<bool /*isIp*/> check_server_name(std::string_view host);

// Lower-case hex of bytes.
std::string pinHex(const Pin& pin);
// The DER bytes of a certificate ("" when it cannot be encoded).
std::string certDer(X509* cert);

}  // namespace kessimbar::net
