// The TLS rules of every context this project creates, server and client alike.
//
// applyTlsSettings puts them on a fresh context before it is first used:
//   - protocol TLS 1.2 at least; TLS 1.3 as the library provides it (its suites, all AEAD with
//     ephemeral key exchange);
//   - TLS 1.2 only with ECDHE key exchange and AEAD ciphers (kTls12Ciphers): no static-RSA key
//     exchange, no CBC suites, no SHA-1 MACs;
//   - no compression, no renegotiation in either direction;
//   - servers: a session cache and session tickets under one fixed session id context, so a
//     client that reconnects resumes its session (client certificates included).
// Certificates and their checks are left to the caller: the server's request-but-never-verify
// rule and the clients' pinning or chain verification do not change here.
#pragma once

#include <openssl/types.h>

namespace kessimbar::net {

enum class TlsRole { Server, Client };

// The TLS 1.2 suites, in OpenSSL's cipher-string form, in order of preference.
inline constexpr const char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Throws std::logic_error when the library refuses the fixed settings (a library built
// without these suites), which no supported build does.
void applyTlsSettings(SSL_CTX* ctx, TlsRole role);

}  // namespace kessimbar::net
