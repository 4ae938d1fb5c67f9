// A request head as the API listener reads it: the HTTP parser with the listener's limits, then
// the checks and the request-target split the listener applies before any handler runs.
#include <algorithm>

#include <boost/beast/http.hpp>

#include "fuzz/fuzz_target.hpp"
#include "net/http_handler.hpp"

namespace kessimbar::fuzz {

void fuzzOne(std::string_view data) {
  namespace http = boost::beast::http;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_header_done() && used < data.size()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    if (n == 0) break;
    used += n;
  }
  if (ec || !parser.is_header_done()) return;
  const auto& msg = parser.get();
  net::RequestHead head;
  head.method = std::string(msg.method_string());
  head.target = std::string(msg.target());
  for (const auto& f : msg) head.headers.insert(f.name_string(), f.value());
  head.contentLength = parser.chunked()
                           ? std::nullopt
                           : std::optional<std::uint64_t>(parser.content_length().value_or(0));
  (void)std::count_if(msg.begin(), msg.end(),
                      [](const auto& f) { return f.name() == http::field::host; });
  if (auto target = net::parseRequestTarget(head.target)) {
    head.path = target->path;
    head.rawQuery = target->rawQuery;
  }
  (void)head.header("Origin");
}

}  // namespace kessimbar::fuzz
