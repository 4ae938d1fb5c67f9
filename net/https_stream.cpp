/*
 * Carries out one HTTP exchange over a new TLS connection while the caller blocks. httpsStream
 * prepares the context and drives the coroutine run on a private io_context, so the body reader
 * and the handlers are called on the caller's thread. run sends the whole request before it reads
 * any of the answer, and moves both bodies through one fixed buffer. Expected failures come back
 * in Outcome, exceptions through the completion handler.
 */
#include "net/https_stream.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/ascii.hpp"
#include "net/client_tls.hpp"

namespace kessimbar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Status;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

struct Outcome {
  Status status;
};

// Most parameters are references into httpsStream's frame, which stays alive because it runs the
// context until this coroutine ends.
asio::awaitable<void> run(std::string host, std::uint16_t port, const StreamRequest& request,
                          const ClientOptions& options, const StreamHandlers& handlers,
                          ssl::context& ctx, ServerCheckState& state, Outcome& out) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // Makes each awaited operation store its error in ec instead of throwing, so ec has to be
  // checked after each one.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto failWith = [&](std::string what, int err) { out.status = common::fail(Error(what, err)); };

  beast::ssl_stream<beast::tcp_stream> stream(executor, ctx);
  beast::get_lowest_layer(stream).expires_after(options.timeout);

  if (auto opened = co_await openClientStream(stream, host, port, options.check, state); !opened) {
    out.status = common::fail(opened.error());
    co_return;
  }
  // Lifts the deadline once the stream is open, since the exchange itself may take any time.
  beast::get_lowest_layer(stream).expires_never();

  http::request<http::buffer_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target);
  for (const auto& field : request.headers) req.insert(field.name_string(), field.value());
  // Framing copied from the caller could contradict how the body is sent here, so it is dropped
  // and set anew.
  req.erase(http::field::content_length);
  req.erase(http::field::transfer_encoding);
  if (request.body != nullptr) {
    if (request.contentLength) {
      req.content_length(*request.contentLength);
    } else {
      req.chunked(true);
    }
  }
  req.keep_alive(false);

  std::array<char, kPiece> piece{};
  http::request_serializer<http::buffer_body> sr{req};
  if (request.body == nullptr) {
    req.body().data = nullptr;
    req.body().more = false;
    co_await http::async_write(stream, sr, token);
  } else {
    co_await http::async_write_header(stream, sr, token);
    while (!ec) {
      auto n = request.body->read(piece.data(), piece.size());
      if (!n) {
        out.status = common::fail(n.error());
        co_return;
      }
      // An empty read ends the body: no data and more = false let the serializer finish, which for
      // a chunked body writes the last chunk.
      req.body().data = *n == 0 ? nullptr : piece.data();
      req.body().size = *n;
      req.body().more = *n != 0;
      co_await http::async_write(stream, sr, token);
      // Not a failure: the serializer has used up this piece and asks for the next.
      if (ec == http::error::need_buffer) ec = {};
      if (*n == 0) break;
    }
  }
  if (ec) {
    failWith(ec.message(), EPIPE);
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  // An answer to HEAD has no body even if it declares a length.
  if (common::asciiLower(request.method) == "head") parser.skip(true);
  co_await http::async_read_header(stream, buffer, parser, token);
  if (ec) {
    failWith(ec == http::error::end_of_stream ? "EOF" : ec.message(), ECONNRESET);
    co_return;
  }
  const auto& head = parser.get();
  if (auto st = handlers.head(head.result_int(), head.base()); !st) {
    out.status = std::move(st);
    co_return;
  }
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // read_some hands over what has arrived; read would wait to fill the piece.
    co_await http::async_read_some(stream, buffer, parser, token);
    // Here it means that the piece is full, and what it holds is passed on below.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failWith(ec == http::error::partial_message ? "unexpected EOF" : ec.message(), ECONNRESET);
      co_return;
    }
    // The parser lowers size to the room left: 65536 minus 65000 left means 536 bytes arrived.
    const std::size_t n = piece.size() - parser.get().body().size;
    // A read may bring only chunk framing and no body bytes.
    if (n == 0) continue;
    if (auto st = handlers.chunk(std::string_view(piece.data(), n)); !st) {
      out.status = std::move(st);
      co_return;
    }
  }
  beast::get_lowest_layer(stream).close();
}

}  // namespace

Status httpsStream(std::string_view host, std::uint16_t port, const StreamRequest& request,
                   const ClientOptions& options, const StreamHandlers& handlers) {
  ssl::context ctx(ssl::context::tls_client);
  ServerCheckState state;
  if (auto st = prepareClientContext(ctx, options, state); !st) return st;
  asio::io_context ioc(1);
  Outcome outcome;
  std::exception_ptr failure;
  asio::co_spawn(ioc, run(std::string(host), port, request, options, handlers, ctx, state, outcome),
                 [&failure](std::exception_ptr e) { failure = e; });
  // Returns once the coroutine has finished, so outcome and failure are final.
  ioc.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return common::fail(e.what());
    }
  }
  return outcome.status;
}

}  // namespace kessimbar::net
