#include "desktop/link/line_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gotext.hpp"

namespace kessimbar::desktop::link {

namespace asio = boost::asio;

LineReader::LineReader(asio::any_io_executor executor, int fd) : stream_(executor, fd) {}

void LineReader::cancel() {
  boost::system::error_code ignored;
  stream_.cancel(ignored);
}

asio::awaitable<common::Result<std::optional<std::string>>> LineReader::next_line() {
  std::size_t searched = 0;
  for (;;) {
    const auto nl = buffered_.find('\n', searched);
    if (nl != std::string::npos || (ended_ && !buffered_.empty())) {
      const std::size_t take = nl != std::string::npos ? nl + 1 : buffered_.size();
      std::string line = buffered_.substr(0, nl != std::string::npos ? nl : take);
      buffered_.erase(0, take);
      if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
      if (common::findInvalidUtf8(line)) {
        co_return common::fail("stream did not contain valid UTF-8");
      }
      co_return std::optional<std::string>(std::move(line));
    }
    if (ended_) co_return std::optional<std::string>();
    searched = buffered_.size();
    char chunk[kBufferSize];
    boost::system::error_code ec;
    const std::size_t n = co_await stream_.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return common::fail(ec.message());
    }
    buffered_.append(chunk, n);
  }
}

}  // namespace kessimbar::desktop::link
