#include "desktop/framework/asset_server.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/page_headers.hpp"

namespace kessimbar::desktop::framework {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr auto kHeadTimeout = std::chrono::seconds(10);

std::string simple(int status, std::string_view reason, std::string_view extraHeaders,
                   std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\n{}Connection: close\r\n\r\n{}",
      status, reason, body.size(), extraHeaders, body);
}

std::string_view contentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::string assetResponse(std::string_view head, const Assets& assets) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return simple(400, "Bad Request", "", "bad request\n");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (method != "GET" && method != "HEAD") {
    return simple(405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "method not allowed\n");
  }
  if (path.empty() || path[0] != '/' || !assets.contains(path)) {
    return simple(404, "Not Found", "", "not found\n");
  }
  auto body = assets.get(path);
  if (!body) return simple(500, "Internal Server Error", "", "asset cannot be decoded\n");
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n",
      contentType(path), (*body)->size());
  for (const auto& h : net::kPageSecurityHeaders) out += fmt::format("{}: {}\r\n", h.name, h.value);
  out += "Connection: close\r\n\r\n";
  if (method == "GET") out += **body;
  return out;
}

struct AssetServer::Impl {
  tcp::acceptor acceptor;
  std::shared_ptr<const Assets> assets;
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
};

namespace {

asio::awaitable<void> serveConnection(tcp::socket sock, std::shared_ptr<const Assets> assets) {
  asio::steady_timer timer(sock.get_executor());
  timer.expires_after(kHeadTimeout);
  timer.async_wait([&sock](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignore;
      sock.close(ignore);
    }
  });
  asio::streambuf buf(kMaxHead);
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_read_until(sock, buf, "\r\n\r\n",
                                                  asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (ec) co_return;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
  std::string response = assetResponse(head, *assets);
  co_await asio::async_write(sock, asio::buffer(response),
                             asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<AssetServer::Impl> impl) {
  while (impl->acceptor.is_open()) {
    boost::system::error_code ec;
    // Each connection runs on its own strand, so its time-out never races its reads.
    tcp::socket sock =
        co_await impl->acceptor.async_accept(asio::make_strand(impl->acceptor.get_executor()),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(sock), impl->assets), asio::detached);
  }
}

}  // namespace

common::Result<std::unique_ptr<AssetServer>> AssetServer::start(
    asio::any_io_executor ex, std::shared_ptr<const Assets> assets) {
  auto impl = std::make_shared<Impl>(ex);
  impl->assets = std::move(assets);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::failf("listen: {}", ec.message());
  std::uint16_t port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return common::failf("listen: {}", ec.message());
  asio::co_spawn(ex, acceptLoop(impl), asio::detached);
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl), port));
}

AssetServer::~AssetServer() { stop(); }

std::string AssetServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void AssetServer::stop() {
  auto impl = impl_;
  if (!impl) return;
  // The acceptor belongs to the runtime's threads: close it there.
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_.reset();
}

}  // namespace kessimbar::desktop::framework
