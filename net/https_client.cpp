/*
 * Sends one HTTPS request over a fresh connection and hands back the answer or a worded error.
 * httpsRequest prepares a TLS context, then blocks in a private io_context while the coroutine
 * run() connects, writes and reads. The coroutine leaves its outcome in an Exchange, and a
 * ServerCheckState shared with the stream setup carries the fingerprint of the server's
 * certificate. The context has to be prepared before the stream is built on it. The coroutine
 * reports bare causes; httpsRequest puts the method and the URL in front of them.
 */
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
#include "net/client_tls.hpp"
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

// "Get", "Post", "Delete" ... as Go names the operation in its errors.
std::string operationName(http::verb method) {
  // The loop starts at 1, so the first letter keeps its case: "DELETE" becomes "Delete".
  std::string name(http::to_string(method));
  for (std::size_t i = 1; i < name.size(); ++i) {
    name[i] = common::asciiLower(name[i]);
  }
  return name;
}

// Starts out as a failure, so a coroutine that ends without storing an outcome reads as an error
// and not as an empty success.
struct Exchange {
  Result<ClientResponse> result = common::fail("no answer");
};

// The reference parameters are locals or arguments of httpsRequest, which stays in ioc.run() until
// this coroutine has ended. A caller that does not wait like that would leave them dangling.
asio::awaitable<void> run(std::string host, std::uint16_t port, const ClientRequest& request,
                          const ClientOptions& options, ssl::context& ctx, ServerCheckState& state,
                          Exchange& out) {
  auto executor = co_await asio::this_coro::executor;
  const std::string addr = hostPort(host, port);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  boost::system::error_code ec;
  // Errors land in ec instead of being thrown, so ec has to be looked at after each co_await that
  // uses this token, before the next one overwrites it.
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  auto timedOut = [&] {
    return ec == beast::error::timeout || ec == asio::error::operation_aborted;
  };
  auto failWith = [&](std::string what, int err) { out.result = common::fail(Error(what, err)); };

  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  beast::get_lowest_layer(stream).expires_at(deadline);

  if (auto opened = co_await openClientStream(stream, host, port, options.check, state); !opened) {
    out.result = common::fail(opened.error());
    co_return;
  }
  std::string leafDer;
  if (X509* leaf = SSL_get0_peer_certificate(stream.native_handle())) {
    leafDer = certDer(leaf);
    state.seen = leafDer.empty() ? std::string() : common::sha256Hex(leafDer);
  }

  http::request<http::string_body> req{request.method, request.target, 11};
  // set() replaces, so a header name given twice keeps its last value. Host is set after this loop
  // and so wins over one from the caller.
  for (const auto& field : request.headers) req.set(field.name_string(), field.value());
  req.set(http::field::host, addr);
  if (req.find(http::field::user_agent) == req.end())
    req.set(http::field::user_agent, "kessimbar-manager");
  req.body() = request.body;
  // A POST or PUT without a body still goes out with "Content-Length: 0"; a GET without one
  // carries no length at all.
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
  // An answer to HEAD may declare a length with no body behind it; without skip the parser would
  // wait for those bytes.
  if (request.method == http::verb::head) parser.skip(true);
  if (options.cutAtLimit) {
    // Read piece by piece and stop once the limit is reached: memory stays near the limit.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, token);
    while (!ec && !parser.is_done() && parser.get().body().size() < options.bodyLimit) {
      co_await http::async_read_some(stream, buffer, parser, token);
    }
    // The last read may overshoot: with a limit of 1000, 900 bytes held and 300 more arriving, the
    // body is 1200 long and is cut back to 1000.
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

  // release() needs a finished parser. A body cut at the limit leaves it unfinished, so the
  // message is moved out of it instead.
  auto res = parser.is_done() ? parser.release() : std::move(parser.get());
  ClientResponse response;
  response.status = res.result_int();
  for (const auto& field : res) response.headers.insert(field.name_string(), field.value());
  response.body = std::move(res.body());
  response.peerFingerprint = state.seen;
  response.peerCertificate = std::move(leafDer);
  out.result = std::move(response);

  // The exchange is complete; the connection is not reused, so it is simply closed.
  beast::get_lowest_layer(stream).close();
}

}  // namespace

Result<ClientResponse> httpsRequest(std::string_view host, std::uint16_t port,
                                    const ClientRequest& request, const ClientOptions& options) {
  const std::string url = fmt::format("https://{}{}", hostPort(host, port), request.target);
  auto wrapped = [&](const Error& e) {
    return common::fail(Error::wrapWithMessage(
        fmt::format("{} \"{}\": {}", operationName(request.method), url, e.message()), e));
  };

  ssl::context ctx(ssl::context::tls_client);
  ServerCheckState state;
  if (auto st = prepareClientContext(ctx, options, state); !st) return wrapped(st.error());

  asio::io_context ioc(1);
  Exchange exchange;
  std::exception_ptr failure;
  asio::co_spawn(ioc, run(std::string(host), port, request, options, ctx, state, exchange),
                 [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  // An exception that left the coroutine is kept by the completion handler and turned into an
  // ordinary error here, worded like the others.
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
