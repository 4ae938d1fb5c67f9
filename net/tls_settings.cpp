/*
 * Puts one set of protocol, cipher and option rules on an OpenSSL context, and on servers also
 * what session resumption needs. A failed setting ends in an exception.
 */
#include "net/tls_settings.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace kessimbar::net {

namespace {

// Sessions of one server are only resumed by that server's kind of connection.
constexpr unsigned char kSessionContext[] = "kessimbar-https";

[[noreturn]] void refused(const char* what) {
  // Leftover queue entries could mislead later OpenSSL calls on this thread.
  ERR_clear_error();
  throw std::logic_error(std::string("tls settings: ") + what);
}

}  // namespace

void applyTlsSettings(SSL_CTX* ctx, TlsRole role) {
  // A maximum of 0 means the highest version the library supports.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    refused("protocol versions");
  }
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) refused("cipher suites");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  if (role == TlsRole::Server) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    if (SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1) {
      refused("session id context");
    }
  }
}

}  // namespace kessimbar::net
