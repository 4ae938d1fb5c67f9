/*
 * Opens TLS client connections and decides how the server is judged. prepareClientContext sets up
 * the context and gives verifyLeaf a pointer to the caller's ServerCheckState; openClientStream
 * then resolves, connects, sets the names through prepareClientConnection and runs the handshake.
 * During the handshake verifyLeaf writes the leaf's fingerprint and any refusal into that state,
 * and handshakeErrorText reads the refusal to word the failure. Both steps must therefore be given
 * the same state object.
 */
#include "net/client_tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "net/pinning.hpp"
#include "net/tls_settings.hpp"
#include "net/url.hpp"

namespace kessimbar::net {

namespace ssl = boost::asio::ssl;

namespace {

constexpr char kNoCertificate[] = "peer presented no certificate";
constexpr char kPinMismatch[] = "peer certificate does not match the pinned fingerprint";

std::string derFingerprint(X509* cert) {
  std::string der = certDer(cert);
  // An empty encoding gives an empty fingerprint, because hashing zero bytes would still yield a
  // digest that looks real.
  return der.empty() ? std::string() : common::sha256Hex(der);
}

// Replaces OpenSSL's chain verification for Pinned and AnyCertificate.
int verifyLeaf(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<ServerCheckState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    state->refusal = kNoCertificate;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  state->seen = derFingerprint(leaf);
  if (state->check == ServerCheck::AnyCertificate) return 1;
  // An empty pin is refused outright: derFingerprint can also return an empty string, and the two
  // would otherwise compare equal. The match is exact text, so a pin must have the form sha256Hex
  // produces.
  if (state->pin.empty() || state->seen != state->pin) {
    state->refusal = kPinMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The certificate is presented whenever the server asks, whatever authorities it names.
common::Status useClientCertificate(SSL_CTX* ctx, const ClientOptions& o) {
  // Both texts empty means no client certificate is wanted. With just one set, the other yields no
  // PEM object and the call fails below.
  if (o.clientCertPem.empty() && o.clientKeyPem.empty()) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(o.clientCertPem.data(), static_cast<int>(o.clientCertPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(o.clientKeyPem.data(), static_cast<int>(o.clientKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key)
    return common::fail("tls: failed to find any PEM data in certificate or key input");
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return common::fail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

common::Status prepareClientContext(ssl::context& ctx, const ClientOptions& options,
                                    ServerCheckState& state) {
  applyTlsSettings(ctx.native_handle(), TlsRole::Client);
  // Clears seen and refusal, so text from an earlier use of state cannot reach handshakeErrorText.
  state = ServerCheckState{options.check, options.pinnedFingerprint, {}, nullptr};
  if (options.check == ServerCheck::SystemRoots) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    // SSL_VERIFY_PEER is what makes a zero from verifyLeaf end the handshake; with verification
    // off, an OpenSSL client carries on after a failed check.
    SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.native_handle(), verifyLeaf, &state);
  }
  return useClientCertificate(ctx.native_handle(), options);
}

void prepareClientConnection(SSL* ssl, const std::string& host, ServerCheck check) {
  // SNI carries host names but not IP addresses, so a literal gets no server name. With
  // SystemRoots the literal is checked against the certificate's IP address entries instead; the
  // other checks compare no name.
  if (!isIpLiteral(host)) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (check == ServerCheck::SystemRoots) SSL_set1_host(ssl, host.c_str());
  } else if (check == ServerCheck::SystemRoots) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

boost::asio::awaitable<common::Status> openClientStream(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, const std::string& host,
    std::uint16_t port, ServerCheck check, const ServerCheckState& state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using common::Error;
  const std::string addr = hostPort(host, port);
  boost::system::error_code ec;
  // Each awaited step overwrites ec instead of throwing, so ec has to be checked before the next
  // step starts.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto timedOut = [&] {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted;
  };

  asio::ip::tcp::resolver resolver(stream.get_executor());
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), token);
  if (ec) {
    if (timedOut())
      co_return common::fail(Error("Client.Timeout exceeded while awaiting headers", ETIMEDOUT));
    co_return common::fail(
        Error(fmt::format("dial tcp: lookup {}: {}", host, ec.message()), EHOSTUNREACH));
  }
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, token);
  if (ec) {
    if (timedOut())
      co_return common::fail(Error(fmt::format("dial tcp {}: i/o timeout", addr), ETIMEDOUT));
    // Only system-category values are errno numbers; a code from another category would be misread
    // as one, so it is reported as ECONNREFUSED.
    int err = ec.category() == boost::system::system_category() ? ec.value() : ECONNREFUSED;
    co_return common::fail(
        Error(fmt::format("dial tcp {}: connect: {}", addr, Error::errnoText(err)), err));
  }
  // Must come before the handshake, since the server name travels in its first message.
  prepareClientConnection(stream.native_handle(), host, check);
  co_await stream.async_handshake(ssl::stream_base::client, token);
  if (ec) {
    if (timedOut()) co_return common::fail(Error("net/http: TLS handshake timeout", ETIMEDOUT));
    co_return common::fail(Error(handshakeErrorText(state, ec), ECONNRESET));
  }
  co_return common::Status{};
}

std::string handshakeErrorText(const ServerCheckState& state, const boost::system::error_code& ec) {
  // The refusal comes first because ec then holds just OpenSSL's general verification failure.
  if (state.refusal != nullptr) return std::string("tls: ") + state.refusal;
  return "tls: " + ec.message();
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 literal, whose own colons would run into the port: ::1 with port 443
  // gives [::1]:443. The host must come without brackets.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kessimbar::net
