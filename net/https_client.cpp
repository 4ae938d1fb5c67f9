#include "net/https_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cctype>
#include <memory>
#include <optional>

#include "common/ascii.hpp"
#include "common/crypto.hpp"
#include "net/pinning.hpp"
#include "net/tls_settings.hpp"
#include "net/url.hpp"

namespace kessimbar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;

namespace {

constexpr char kNoCertificate[] = "peer presented no certificate";
constexpr char kPinMismatch[] = "peer certificate does not match the pinned fingerprint";

std::string derFingerprint(X509* cert) {
  std::string der = certDer(cert);
  return der.empty() ? std::string() : common::sha256Hex(der);
}

// What the certificate check saw, for the error text of a failed handshake.
struct CheckState {
  ServerCheck check;
  std::string pin;
  std::string seen;  // fingerprint of the presented leaf
  const char* refusal = nullptr;
};

// Replaces OpenSSL's chain verification for Pinned and AnyCertificate.
int verifyLeaf(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<CheckState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    state->refusal = kNoCertificate;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  state->seen = derFingerprint(leaf);
  if (state->check == ServerCheck::AnyCertificate) return 1;
  if (state->pin.empty() || state->seen != state->pin) {
    state->refusal = kPinMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

Result<void> useClientCertificate(SSL_CTX* ctx, const ClientOptions& o) {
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

// "Get", "Post", "Delete" ... as Go names the operation in its errors.
std::string operationName(http::verb method) {
  std::string name(http::to_string(method));
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = common::asciiLower(name[i]);
  }
  return name;
}

bool isIPAddress(std::string_view host) { return isIpLiteral(host); }

std::string hostHeader(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct Exchange {
  Result<ClientResponse> result = common::fail("no answer");
};

asio::awaitable<void> run(std::string host, std::uint16_t port, const ClientRequest& request,
                          const ClientOptions& options, ssl::context& ctx, CheckState& state,
                          Exchange& out) {
  auto executor = co_await asio::this_coro::executor;
  const std::string addr = hostHeader(host, port);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  auto timedOut = [&] {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted;
  };
  auto failWith = [&](std::string what, int err) { out.result = common::fail(Error(what, err)); };

  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  beast::get_lowest_layer(stream).expires_at(deadline);

  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), token);
  if (ec) {
    failWith(timedOut() ? "Client.Timeout exceeded while awaiting headers"
                        : fmt::format("dial tcp: lookup {}: {}", host, ec.message()),
             timedOut() ? ETIMEDOUT : EHOSTUNREACH);
    co_return;
  }
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, token);
  if (ec) {
    if (timedOut()) {
      failWith(fmt::format("dial tcp {}: i/o timeout", addr), ETIMEDOUT);
    } else {
      int err = ec.category() == boost::system::system_category() ? ec.value() : ECONNREFUSED;
      failWith(fmt::format("dial tcp {}: connect: {}", addr, Error::errnoText(err)), err);
    }
    co_return;
  }

  if (!isIPAddress(host)) {
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    if (options.check == ServerCheck::SystemRoots) {
      SSL_set1_host(stream.native_handle(), host.c_str());
    }
  } else if (options.check == ServerCheck::SystemRoots) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), host.c_str());
  }
  co_await stream.async_handshake(ssl::stream_base::client, token);
  if (ec) {
    if (timedOut()) {
      failWith("net/http: TLS handshake timeout", ETIMEDOUT);
    } else if (state.refusal != nullptr) {
      failWith(std::string("tls: ") + state.refusal, ECONNRESET);
    } else {
      failWith("tls: " + ec.message(), ECONNRESET);
    }
    co_return;
  }
  if (X509* leaf = SSL_get0_peer_certificate(stream.native_handle()))
    state.seen = derFingerprint(leaf);

  http::request<http::string_body> req{request.method, request.target, 11};
  for (const auto& field : request.headers) req.set(field.name_string(), field.value());
  req.set(http::field::host, addr);
  if (req.find(http::field::user_agent) == req.end())
    req.set(http::field::user_agent, "kessimbar-manager");
  req.body() = request.body;
  if (!request.body.empty() || request.method == http::verb::post ||
      request.method == http::verb::put) {
    req.prepare_payload();
  }
  req.keep_alive(false);

  co_await http::async_write(stream, req, token);
  if (ec) {
    failWith(timedOut() ? "Client.Timeout exceeded while awaiting headers" : ec.message(),
             timedOut() ? ETIMEDOUT : EPIPE);
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  if (request.method == http::verb::head) parser.skip(true);
  if (options.cutAtLimit) {
    // Read piece by piece and stop once the limit is reached: memory stays near the limit.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, token);
    while (!ec && !parser.is_done() && parser.get().body().size() < options.bodyLimit) {
      co_await http::async_read_some(stream, buffer, parser, token);
    }
    if (!ec && parser.get().body().size() > options.bodyLimit) {
      parser.get().body().resize(options.bodyLimit);
    }
  } else {
    parser.body_limit(options.bodyLimit);
    co_await http::async_read(stream, buffer, parser, token);
  }
  if (ec) {
    if (timedOut()) {
      failWith("Client.Timeout exceeded while awaiting headers", ETIMEDOUT);
    } else if (ec == http::error::body_limit) {
      failWith("http: response body too large", EFBIG);
    } else {
      failWith(ec == http::error::end_of_stream ? "EOF" : ec.message(), ECONNRESET);
    }
    co_return;
  }

  auto res = parser.is_done() ? parser.release() : std::move(parser.get());
  ClientResponse response;
  response.status = res.result_int();
  for (const auto& field : res) response.headers.insert(field.name_string(), field.value());
  response.body = std::move(res.body());
  response.peerFingerprint = state.seen;
  out.result = std::move(response);

  // The exchange is complete; the connection is not reused, so it is simply closed.
  beast::get_lowest_layer(stream).close();
}

}  // namespace

Result<ClientResponse> httpsRequest(std::string_view host, std::uint16_t port,
                                    const ClientRequest& request, const ClientOptions& options) {
  const std::string url = fmt::format("https://{}{}", hostHeader(host, port), request.target);
  auto wrapped = [&](const Error& e) {
    return common::fail(Error::wrapWithMessage(
        fmt::format("{} \"{}\": {}", operationName(request.method), url, e.message()), e));
  };

  ssl::context ctx(ssl::context::tls_client);
  applyTlsSettings(ctx.native_handle(), TlsRole::Client);
  CheckState state{options.check, options.pinnedFingerprint, {}, nullptr};
  if (options.check == ServerCheck::SystemRoots) {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.native_handle(), verifyLeaf, &state);
  }
  if (auto st = useClientCertificate(ctx.native_handle(), options); !st) return wrapped(st.error());

  asio::io_context ioc(1);
  Exchange exchange;
  std::exception_ptr failure;
  asio::co_spawn(ioc, run(std::string(host), port, request, options, ctx, state, exchange),
                 [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return wrapped(Error(e.what()));
    }
  }
  if (!exchange.result) return wrapped(exchange.result.error());
  return exchange.result;
}

}  // namespace kessimbar::net
