// The asset origin: a small HTTP/1.1 server on 127.0.0.1 at a free port that serves the
// embedded frontend, and nothing else, to the application's windows.
//
// GET and HEAD of an asset's key ("/index.html"; the query string is ignored) answer 200 with
// the decoded asset, "text/html; charset=utf-8" for .html files, "Cache-Control: no-store" and
// the page security headers of net/page_headers.hpp; any other path answers 404 (with
// "X-Content-Type-Options: nosniff"), other methods 405, a request
// that is not HTTP 400. One request per connection (the answer closes it). A client that sends
// no complete request head within 10 seconds, or a head over 16 KiB, is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "desktop/framework/assets.hpp"

namespace kessimbar::desktop::framework {

// The complete response (head and body) to one request head.
std::string assetResponse(std::string_view requestHead, const Assets& assets);

class AssetServer {
 public:
  // Binds 127.0.0.1:0 and starts accepting on the executor. Errors: "listen: <cause>".
  static common::Result<std::unique_ptr<AssetServer>> start(boost::asio::any_io_executor ex,
                                                            std::shared_ptr<const Assets> assets);
  ~AssetServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Stops accepting (connections already accepted finish).
  void stop();

  struct Impl;

 private:
  explicit AssetServer(std::shared_ptr<Impl> impl, std::uint16_t port)
      : impl_(std::move(impl)), port_(port) {}
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace kessimbar::desktop::framework
