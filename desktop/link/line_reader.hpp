// The buffered line reader over a companion's standard output: 8,192-byte reads, lines split
// at LF with one CR just before it removed, a last line without LF delivered at the end, and a
// line that is not valid UTF-8 a read error. Lines have no length limit. The same reader (with
// the bytes it has already buffered) goes from the announce to the event reader.
//
// Not safe for concurrent use: one task reads at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/error.hpp"

namespace kessimbar::desktop::link {

class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Takes ownership of the descriptor (the read end of a pipe).
  LineReader(boost::asio::any_io_executor executor, int fd);

  // The next line; none at the end of the stream. Errors: the read's own text, or "stream did
  // not contain valid UTF-8".
  boost::asio::awaitable<common::Result<std::optional<std::string>>> next_line();

  // Cancels a pending read (it then fails with the cancellation's text).
  void cancel();

 private:
  boost::asio::posix::stream_descriptor stream_;
  std::string buffered_;
  bool ended_ = false;
};

}  // namespace kessimbar::desktop::link
