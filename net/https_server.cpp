/*
 * Serves HTTP/1.x over TLS or plain TCP with one thread per connection. An accept thread admits
 * callers against the caps and starts a worker, which loops in State::serve: read a head, run the
 * handler with a ConnBody and a ConnWriter, then keep or close the connection. Each Connection has
 * its own io_context, and run() drives one asynchronous operation on it at a time, so handlers can
 * be written as blocking code. The live set, the counters and the worker list are shared under
 * State::mu. stop() ends accepting first, then idle connections, then after the grace period the
 * rest, and joins the threads.
 */
#include "net/https_server.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/crypto.hpp"
#include "common/gotext.hpp"
#include "net/http_date.hpp"
#include "net/tls_settings.hpp"

namespace kessimbar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Error;
using common::Result;
using common::Status;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Buffered response bytes are sent once this many have gathered.
constexpr std::size_t kWriteBuffer = 32 * 1024;
// How long a closing connection waits for the client to finish (TLS close and unread bytes).
constexpr std::chrono::milliseconds kLingerTime = 500ms;

using SslStream = beast::ssl_stream<beast::tcp_stream>;

// The stream of one connection: TLS over TCP, or TCP alone for a plain-HTTP server. Beast's
// reads and writes see one stream type either way.
class ServerStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  // Fills exactly one of tls_ and plain_ for the life of the stream; the other methods choose by
  // whether tls_ is set.
  ServerStream(beast::tcp_stream tcp, ssl::context* tls) {
    if (tls != nullptr) {
      tls_.emplace(std::move(tcp), *tls);
    } else {
      plain_.emplace(std::move(tcp));
    }
  }

  bool isTls() const { return tls_.has_value(); }
  SslStream& tls() { return *tls_; }
  // The TCP layer under either kind of stream. Timeouts set on it also bound the TLS operations
  // above it.
  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  executor_type get_executor() { return tcp().get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  std::optional<SslStream> tls_;
  std::optional<beast::tcp_stream> plain_;
};

void setCloseOnExec(int fd) {
  // Adds the flag to the ones already set instead of overwriting them. A negative descriptor is
  // passed over.
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// A code without a known phrase still needs some text: 799 gives the status line "HTTP/1.1 799
// status code 799".
std::string reasonPhrase(unsigned status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(r);
}

// Header values never carry a line break onto the wire (Go turns them into blanks).
std::string headerValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Compares whole list items without regard to case: "keep-alive, Close" holds "close", while
// "closed" does not. An empty list is looked at once as one empty item, then pos passes the end.
bool hasToken(std::string_view list, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    pos = end + 1;
  }
  return false;
}

// The certificate is borrowed from the session and not freed here, while the DER copy is allocated
// by i2d_X509 and has to be. A client that showed no certificate gives "".
std::string peerFingerprint(SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return {};
  std::string fp =
      common::sha256Hex({reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return fp;
}

PeerAddress toPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return PeerAddress{addr.to_string(), ep.port()};
}

// Conditions that can pass by themselves, such as running out of descriptors. accept() retries
// after these and gives up on others.
bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE;
}

}  // namespace

// ---- connection ------------------------------------------------------------------------------

struct HttpsServer::Connection {
  // The socket is built on ioc, so ioc has to stay declared before it: members are created in that
  // order and destroyed in reverse.
  explicit Connection(std::uint64_t id) : id(id), socket(ioc) {}
  ~Connection() {
    if (cutFd >= 0) ::close(cutFd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id;
  PeerAddress peer;            // the caller, known from the moment it is accepted
  bool countedRemote = false;  // counted against the caps of callers other than loopback
  asio::io_context ioc{1};
  tcp::socket socket;
  std::optional<ServerStream> stream;
  // Touched only on the connection's thread (directly or by handlers posted to ioc).
  bool closed = false;
  // True from the start and until a request head has been read, so stop() may also close a
  // connection that is still in its handshake.
  bool idle = true;

  // A duplicate of the socket's descriptor, so that another thread can cut the connection
  // (shutdown(2)) while this one may be blocked anywhere, without touching Asio's objects.
  std::mutex fdMu;
  int cutFd = -1;

  // Runs on the connection's thread, or on the accept thread before a worker exists. The socket
  // sits in `stream` once serve() has moved it there, hence the two cases. A second call finds
  // cutFd at -1 and does not close the descriptor again.
  void closeNow() {
    closed = true;
    error_code ec;
    if (stream) {
      stream->tcp().close();
    } else {
      socket.close(ec);
    }
    // Closing under the lock keeps cut() from shutting down a descriptor number that the system
    // has meanwhile given to something else.
    std::lock_guard lock(fdMu);
    if (cutFd >= 0) ::close(cutFd);
    cutFd = -1;
  }

  // From any thread: ends the TCP connection in both directions; the connection's thread sees
  // its next read or write fail.
  void cut() {
    std::lock_guard lock(fdMu);
    // shutdown() acts on the socket that both descriptors share. Closing the duplicate would leave
    // the TCP connection standing.
    if (cutFd >= 0) ::shutdown(cutFd, SHUT_RDWR);
  }

  // Runs one asynchronous operation to its end on this thread. `start` receives the
  // completion handler.
  template <class Start>
  error_code run(Start&& start, std::size_t* transferred = nullptr) {
    if (closed) return asio::error::operation_aborted;
    // The answer when ioc.run() returns without the completion handler having been called.
    error_code result = asio::error::operation_aborted;
    // An io_context that has run out of work counts as stopped, and run() would return at once
    // without this.
    ioc.restart();
    start([&result, transferred](error_code ec, auto... n) {
      // Takes both handler shapes: handshake and shutdown pass an error alone, reads and writes
      // pass an error and a byte count.
      result = ec;
      if constexpr (sizeof...(n) == 1) {
        if (transferred != nullptr) *transferred = (static_cast<std::size_t>(n), ...);
      }
    });
    // Also runs what postToAll() has queued, which is how a connection closes itself while
    // waiting. Returning after the operation is over is what lets the handler hold references to
    // locals.
    ioc.run();
    return result;
  }

  beast::tcp_stream& tcpStream() { return stream->tcp(); }

  // The buffers only point at the caller's bytes. They need no copy because the call does not
  // return before the write has ended.
  error_code writeAll(const std::vector<asio::const_buffer>& buffers) {
    return run([&](auto h) { asio::async_write(*stream, buffers, std::move(h)); });
  }
  error_code writeAll(std::string_view data) {
    return writeAll(std::vector<asio::const_buffer>{asio::buffer(data.data(), data.size())});
  }
};

struct HttpsServer::State : std::enable_shared_from_this<HttpsServer::State> {
  State(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        sslCtx(ssl::context::tls_server),
        acceptor(acceptIoc),
        retryTimer(acceptIoc) {}

  ServerOptions options;
  Handler handler;
  ssl::context sslCtx;
  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::chrono::milliseconds retryDelay{0};
  std::thread acceptThread;
  std::uint16_t port = 0;

  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<HttpsServer::Connection>> conns;
  // An entry is erased when its count falls to zero, so the map does not grow with each address
  // that ever called.
  std::map<std::string, std::size_t> remoteConns;  // live connections per non-loopback address
  std::size_t remoteTotal = 0;
  std::uint64_t nextId = 0;
  // Separate from conns.size(): a worker leaves the live set a little before it ends, and stop()
  // has to wait for both.
  std::size_t threads = 0;  // connection threads not yet ended
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread::id> finished;  // workers that ended and wait to be joined

  // Joins the workers that have ended (mu held; they no longer need it).
  void reapFinished() {
    // A worker lists its id here as its last step under mu, so join() cannot wait for a thread
    // that itself waits for mu. Erasing the entry matters because the system may give the same id
    // to a later thread.
    for (auto id : finished) {
      if (auto it = workers.find(id); it != workers.end()) {
        it->second.join();
        workers.erase(it);
      }
    }
    finished.clear();
  }
  // Lets one stop() run at a time, so two callers do not both join the accept thread.
  std::mutex stopMu;

  // Whether a connection from c.peer fits the caps, and if so counts it (mu held).
  bool admit(HttpsServer::Connection& c) {
    const PeerAddress& peer = c.peer;
    // The overall cap, which loopback callers count against too.
    if (conns.size() >= options.maxConnections) return false;
    if (peer.isLoopback()) return true;
    // What callers from other addresses may use together: 100 connections with a reserve of 10
    // leave 90. The min() turns a reserve above the maximum into 0 instead of a huge unsigned
    // number.
    const std::size_t shared =
        options.maxConnections - std::min(options.loopbackReserve, options.maxConnections);
    // operator[] creates a zero entry for a new address, so a refusal has to take it out again.
    std::size_t& mine = remoteConns[peer.ip];
    if (remoteTotal >= shared || mine >= options.maxPerRemoteAddress) {
      if (mine == 0) remoteConns.erase(peer.ip);
      return false;
    }
    ++mine;
    ++remoteTotal;
    c.countedRemote = true;
    return true;
  }

  // Takes a connection out of the live set and its caps; the connection itself (mu held).
  std::shared_ptr<HttpsServer::Connection> forget(std::uint64_t id) {
    // The connection is handed back instead of being dropped here, so that the caller can destroy
    // it after releasing mu. An unknown id gives null, and a connection that was not counted
    // leaves the counters alone.
    auto it = conns.find(id);
    if (it == conns.end()) return nullptr;
    auto conn = std::move(it->second);
    conns.erase(it);
    if (conn->countedRemote) {
      --remoteTotal;
      if (auto r = remoteConns.find(conn->peer.ip); r != remoteConns.end() && --r->second == 0) {
        remoteConns.erase(r);
      }
    }
    return conn;
  }

  void log(std::string_view line) const {
    if (options.errorLog) options.errorLog(line);
  }

  void accept();
  void serve(HttpsServer::Connection& c);
  void closeAfterResponse(HttpsServer::Connection& c);
  void postToAll(bool onlyIdle);
};

namespace {

// The body of one request, read from the connection as the handler asks.
class ConnBody : public BodyReader {
 public:
  using Parser = http::request_parser<http::buffer_body>;
  ConnBody(HttpsServer::Connection& c, beast::flat_buffer& buffer, Parser& parser,
           bool expectContinue, unsigned version)
      : c_(c),
        buffer_(buffer),
        parser_(parser),
        expectContinue_(expectContinue),
        version_(version) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    // A failed body stays failed: later reads repeat the first error and do not touch the parser
    // again.
    if (failed_) return common::fail(*failed_);
    if (parser_.is_done() || n == 0) return std::size_t{0};
    // The client is invited to send its body at the first read, not before, so a handler that
    // refuses by the head alone spares the upload. Once the final head is written the invitation
    // is no longer sent.
    if (expectContinue_ && !continueSent_ && !headWritten_) {
      continueSent_ = true;
      std::string line =
          version_ == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = c_.writeAll(line)) return failWith(ec);
    }
    // A read may consume framing, such as a chunk's size line, and yield no body bytes. Returning
    // 0 then would look like the end of the body, so it goes round again.
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      auto ec = c_.run(
          [&](auto h) { http::async_read_some(*c_.stream, buffer_, parser_, std::move(h)); });
      // The parser lowers `size` by what it stored: with n = 4096 and 1000 left over, 3096 bytes
      // arrived.
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      // Means that the caller's buffer is full, which is an ordinary end of one read.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return failWith(ec);
      received_ += got;
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_.has_value(); }
  bool continuePending() const { return expectContinue_ && !continueSent_; }
  void headWritten() { headWritten_ = true; }

  // Drops the rest of the body when it has already arrived (it sits in the read buffer), so
  // the connection can serve the next request. Never waits for the client: a body that is
  // still on its way means the connection closes after this answer instead.
  bool discardBuffered() {
    if (done()) return true;
    // After a failure the position in the stream is unknown. A client still waiting for "100
    // Continue" may or may not send its body, so the next bytes could not be told apart from a new
    // request.
    if (failed() || continuePending()) return false;
    char junk[16 * 1024];
    while (!parser_.is_done() && buffer_.size() > 0) {
      auto& body = parser_.get().body();
      body.data = junk;
      body.size = sizeof junk;
      error_code ec;
      // put() parses from memory without touching the socket. need_buffer means that junk is full
      // and is offered again; need_more means that the rest has not arrived.
      std::size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more) break;
      if (ec) return false;
      if (used == 0) break;
    }
    return parser_.is_done();
  }

 private:
  std::unexpected<Error> failWith(const error_code& ec) {
    // The various ways a client can vanish within a body read as one message. An error number is
    // kept only for system errors, since the numbers of other categories are not errno values.
    std::string text = (ec == http::error::partial_message || ec == http::error::end_of_stream ||
                        ec == asio::error::eof || ec == ssl::error::stream_truncated)
                           ? "unexpected EOF"
                           : ec.message();
    failed_ = Error(text, ec.category() == boost::system::system_category() ? ec.value() : 0);
    return common::fail(*failed_);
  }

  HttpsServer::Connection& c_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_;
  unsigned version_;
  bool continueSent_ = false;
  bool headWritten_ = false;
  std::uint64_t received_ = 0;
  std::optional<Error> failed_;
};

// The answer to one request, written to the connection.
class ConnWriter : public ResponseWriter {
 public:
  // Copies version and method out of `head`, because serve() moves the head into the Request right
  // after building the writer.
  ConnWriter(HttpsServer::Connection& c, ConnBody& body, const RequestHead& head,
             bool keepAliveWanted, const std::atomic<bool>& stopping)
      : c_(c),
        body_(body),
        version_(head.version),
        isHead_(head.method == "HEAD"),
        keepAliveWanted_(keepAliveWanted),
        stopping_(stopping) {}

  using ResponseWriter::writeHead;
  // Only fills pending_; the bytes leave with a later write, flush() or finish(). It also settles
  // two things for the rest of the answer: how the body is framed and whether the connection can
  // serve another request.
  Status writeHead(unsigned status, const http::fields& headers) override {
    if (status_ != 0) return common::fail("http: superfluous response.WriteHeader call");
    // Interim 1xx codes are refused because one head per answer is allowed, and it has to be the
    // final one.
    if (status < 200 || status > 999) return common::failf("http: invalid status code {}", status);
    status_ = status;
    body_.headWritten();

    http::fields h;
    for (const auto& f : headers) h.insert(f.name_string(), headerValue(f.value()));
    bool bodyAllowed = !(isHead_ || status == 204 || status == 304);
    bool closeAfter = false;
    if (auto it = h.find(http::field::connection);
        it != h.end() && hasToken(it->value(), "close")) {
      closeAfter = true;
    }
    auto te = h.find(http::field::transfer_encoding);
    bool chunkedAsked = te != h.end() && hasToken(te->value(), "chunked");
    if (auto cl = h.find(http::field::content_length); cl != h.end() && !chunkedAsked) {
      std::uint64_t n = 0;
      std::string_view v = cl->value();
      auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
      // Nineteen digits at most, so the sum below cannot overflow: 9999999999999999999 still fits
      // into 64 bits.
      if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), digit)) {
        // Takes the status back, so that the handler can still send a different head.
        status_ = 0;
        return common::failf("http: invalid Content-Length of {}", common::goQuote(v));
      }
      for (char ch : v) n = n * 10 + static_cast<unsigned>(ch - '0');
      // An answer to HEAD keeps the header, which tells the length a GET would have, while its
      // mode lets no body bytes out.
      mode_ = bodyAllowed ? Mode::Fixed : Mode::None;
      remaining_ = n;
      if (status == 204 || status == 304) h.erase(http::field::content_length);
    } else if (!bodyAllowed) {
      mode_ = Mode::None;
      if (status == 204 || status == 304) h.erase(http::field::transfer_encoding);
    } else if (version_ >= 11) {
      mode_ = Mode::Chunked;
      if (!chunkedAsked) h.set(http::field::transfer_encoding, "chunked");
    } else {
      // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body and
      // it cannot be kept.
      mode_ = Mode::UntilClose;
      h.erase(http::field::transfer_encoding);
      closeAfter = true;
    }

    bool keep = keepAliveWanted_ && !closeAfter && !stopping_.load();
    // What is left of the request body must be off the wire before the next request.
    if (keep && !body_.discardBuffered()) keep = false;
    close_ = !keep;
    // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so each version
    // is told just the departure from its default.
    if (close_) {
      h.set(http::field::connection, "close");
    } else if (version_ == 10) {
      h.set(http::field::connection, "keep-alive");
    }
    if (h.find(http::field::date) == h.end()) h.set(http::field::date, httpDate());

    pending_ =
        fmt::format("HTTP/1.{} {} {}\r\n", version_ == 10 ? 0 : 1, status, reasonPhrase(status));
    for (const auto& f : h) {
      pending_.append(f.name_string());
      pending_ += ": ";
      pending_.append(f.value());
      pending_ += "\r\n";
    }
    pending_ += "\r\n";
    return {};
  }

  Status write(std::string_view chunk) override {
    if (broken_) return common::fail(*broken_);
    if (status_ == 0) {
      if (auto st = writeHead(200); !st) return st;
    }
    // An empty chunk must not reach the wire: in chunked coding a size of zero ends the body.
    if (chunk.empty()) return {};
    switch (mode_) {
      case Mode::None:
        if (isHead_) return {};
        return common::fail("http: request method or response status code does not allow body");
      case Mode::Fixed:
        // The piece is refused whole and remaining_ is left as it was, so the handler may still
        // write a shorter one.
        if (chunk.size() > remaining_) {
          return common::fail("http: wrote more than the declared Content-Length");
        }
        remaining_ -= chunk.size();
        break;
      case Mode::Chunked:
        // The size goes out in hexadecimal before the bytes: a piece of 300 is framed as "12c",
        // line break, the 300 bytes, line break.
        pending_ += fmt::format("{:x}\r\n", chunk.size());
        break;
      case Mode::UntilClose:
        break;
    }
    const char* trailer = mode_ == Mode::Chunked ? "\r\n" : "";
    if (pending_.size() + chunk.size() < kWriteBuffer) {
      pending_.append(chunk);
      pending_ += trailer;
      if (pending_.size() >= kWriteBuffer) return sendPending();
      return {};
    }
    // A large piece goes out directly, without being copied into the buffer.
    std::vector<asio::const_buffer> out{
        asio::buffer(pending_), asio::buffer(chunk.data(), chunk.size()),
        asio::buffer(trailer, std::char_traits<char>::length(trailer))};
    // The head or size line in pending_, the piece and its trailer go out in that order, and
    // pending_ is cleared only after all of it was sent.
    if (auto ec = c_.writeAll(out)) return breakWith(ec);
    pending_.clear();
    return {};
  }

  Status flush() override {
    if (broken_) return common::fail(*broken_);
    if (status_ == 0) {
      if (auto st = writeHead(200); !st) return st;
    }
    return sendPending();
  }

  bool headWritten() const override { return status_ != 0; }
  unsigned status() const override { return status_; }

  // Completes the answer after the handler returned; false when the connection must close.
  bool finish() {
    // Nothing was written, so the length is known to be zero, and saying so avoids chunked framing
    // for an empty answer.
    if (status_ == 0) {
      http::fields h;
      h.set(http::field::content_length, "0");
      (void)writeHead(200, h);
    }
    if (broken_) return false;
    if (mode_ == Mode::Chunked) pending_ += "0\r\n\r\n";
    // The client still expects the missing bytes, and anything sent next would be taken for them;
    // closing shows it that the answer ended early.
    if (mode_ == Mode::Fixed && remaining_ > 0) close_ = true;  // the answer is short
    if (!sendPending()) return false;
    // A request body that failed midway leaves no known start for the next request, so the
    // connection is given up.
    return !close_ && !body_.failed();
  }

 private:
  enum class Mode { None, Fixed, Chunked, UntilClose };

  Status sendPending() {
    if (pending_.empty()) return {};
    if (auto ec = c_.writeAll(pending_)) return breakWith(ec);
    pending_.clear();
    return {};
  }

  std::unexpected<Error> breakWith(const error_code& ec) {
    // Remembered so that later writes fail with the same error without trying the connection
    // again.
    broken_ =
        Error(ec.message(), ec.category() == boost::system::system_category() ? ec.value() : 0);
    close_ = true;
    return common::fail(*broken_);
  }

  HttpsServer::Connection& c_;
  ConnBody& body_;
  unsigned version_;
  bool isHead_;
  bool keepAliveWanted_;
  const std::atomic<bool>& stopping_;
  unsigned status_ = 0;
  Mode mode_ = Mode::None;
  std::uint64_t remaining_ = 0;
  bool close_ = false;
  std::string pending_;
  std::optional<Error> broken_;
};

}  // namespace

// ---- serving -----------------------------------------------------------------------------------

void HttpsServer::State::accept() {
  // Waits for one connection and then calls itself for the next. The id 0 is a placeholder;
  // admitted connections are numbered from 1.
  auto conn = std::make_shared<HttpsServer::Connection>(0);
  acceptor.async_accept(conn->socket, [self = shared_from_this(), conn](error_code ec) {
    if (self->stopping.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (isTemporaryAcceptError(ec)) {
        auto& delay = self->retryDelay;
        // Doubles from 5 ms to a ceiling of one second: 5, 10, 20 and so on to 640, then 1000. A
        // successful accept sets it back to zero.
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        self->log(
            fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count()));
        self->retryTimer.expires_after(self->retryDelay);
        self->retryTimer.async_wait([self](error_code e) {
          if (!e && !self->stopping.load()) self->accept();
        });
        return;
      }
      // Any other error ends accepting for good, since accept() is not called again; connections
      // already open carry on.
      if (self->options.serveFailed) {
        self->options.serveFailed(Error(
            fmt::format("accept tcp {}:{}: {}", self->options.address, self->port, ec.message()),
            ec.value()));
      }
      return;
    }
    self->retryDelay = 0ms;
    setCloseOnExec(conn->socket.native_handle());
    conn->cutFd = ::fcntl(conn->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    error_code peerEc;
    const tcp::endpoint remote = conn->socket.remote_endpoint(peerEc);
    if (!peerEc) conn->peer = toPeer(remote);
    {
      // Held until the worker is in the map. A worker needs mu to sign off, so even one that ends
      // at once cannot list itself as finished before its entry exists.
      std::lock_guard lock(self->mu);
      if (peerEc || !self->admit(*conn)) {
        // Over the caps the connection is closed without an answer, before a thread or a handshake
        // is spent on it.
        conn->closeNow();
      } else {
        conn->id = ++self->nextId;
        self->conns.emplace(conn->id, conn);
        try {
          self->reapFinished();
          ++self->threads;
          // The thread holds no owning reference to the state: stop() (and so the
          // destructor) joins every connection thread.
          std::thread worker([st = self.get(), conn]() mutable {
            st->serve(*conn);
            const std::uint64_t id = conn->id;
            // Both references are dropped outside mu, and before the thread count falls, so the
            // connection is gone by the time stop() sees zero threads.
            conn.reset();
            std::shared_ptr<HttpsServer::Connection> last;
            {
              std::lock_guard l(st->mu);
              last = st->forget(id);
            }
            last.reset();
            std::lock_guard l(st->mu);
            --st->threads;
            st->finished.push_back(std::this_thread::get_id());
            st->cv.notify_all();
          });
          self->workers.emplace(worker.get_id(), std::move(worker));
        } catch (const std::system_error& e) {
          // The thread could not be started, so its count and its place in the live set are taken
          // back; otherwise stop() would wait for a worker that does not exist.
          --self->threads;
          self->forget(conn->id);
          conn->closeNow();
          self->log(fmt::format("http: cannot start a connection thread: {}", e.what()));
        }
      }
    }
    self->accept();
  });
}

// The life of one connection on its own thread: handshake, then requests in turn until one side
// wants to end. Its exits all close the connection, so the worker only has to sign off afterwards.
void HttpsServer::State::serve(HttpsServer::Connection& c) {
  error_code ec;
  const PeerAddress peer = c.peer;
  c.stream.emplace(beast::tcp_stream(std::move(c.socket)), options.plainHTTP ? nullptr : &sslCtx);
  // Catches a stop() that began after this connection was accepted but before its thread came this
  // far.
  if (stopping.load()) {
    c.closeNow();
    return;
  }

  std::string fingerprint;
  if (c.stream->isTls()) {
    c.tcpStream().expires_after(options.handshakeTimeout.value_or(options.headerTimeout));
    ec = c.run(
        [&](auto h) { c.stream->tls().async_handshake(ssl::stream_base::server, std::move(h)); });
    if (ec) {
      // A handshake that closeNow() cut short is our own doing and is not logged as the client's
      // error.
      if (!c.closed)
        log(fmt::format("http: TLS handshake error from {}: {}", peer.hostPort(), ec.message()));
      c.closeNow();
      return;
    }
    fingerprint = peerFingerprint(c.stream->tls().native_handle());
  }
  // Used to tell malformed requests, which get an answer, from network errors and timeouts, which
  // do not.
  const auto httpCategory = &http::make_error_code(http::error::end_of_stream).category();

  // Outlives the single request, because a read may already have brought in the start of the next
  // one.
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // Wait for the next request; an idle connection is what stop() closes first.
    c.idle = true;
    // Bytes left in the buffer belong to a request that has begun, so there is nothing to wait
    // for. The first request skips this step too and is held to headerTimeout from the start.
    if (!first && buffer.size() == 0) {
      if (stopping.load()) break;
      c.tcpStream().expires_after(options.idleTimeout);
      std::size_t n = 0;
      ec =
          c.run([&](auto h) { c.stream->async_read_some(buffer.prepare(4096), std::move(h)); }, &n);
      // The client left, the idle time ran out or stop() closed the connection. No request has
      // begun, so there is nothing to answer.
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    c.tcpStream().expires_after(options.headerTimeout);
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
    // No limit here: how large a body may be is for the handler to decide, through readAll().
    parser.body_limit(boost::none);
    ec = c.run([&](auto h) { http::async_read_header(*c.stream, buffer, parser, std::move(h)); });
    c.idle = false;
    // Answers a request that cannot be served, the way Go's server does, and ends the
    // connection.
    auto refuse = [&](std::string_view statusLine) {
      std::string text(statusLine);
      c.tcpStream().expires_after(options.headerTimeout);
      (void)c.writeAll(
          fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n{}",
                      text, text));
      closeAfterResponse(c);
    };
    if (ec) {
      if (ec == http::error::header_limit) {
        refuse("431 Request Header Fields Too Large");
      } else if (&ec.category() == httpCategory && ec != http::error::end_of_stream &&
                 ec != http::error::partial_message) {
        refuse("400 Bad Request");
      }
      break;
    }
    // The handler runs without a timer on the connection, so slow body reads and writes are not
    // cut off; stop() can still end them.
    c.tcpStream().expires_never();

    const auto& msg = parser.get();
    RequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.version = msg.version() == 10 ? 10 : 11;
    for (const auto& f : msg) head.headers.insert(f.name_string(), f.value());
    head.peer = peer;
    head.clientFingerprint = fingerprint;
    head.tls = c.stream->isTls();
    if (parser.chunked()) {
      head.contentLength.reset();
    } else {
      // Without chunked coding and without a Content-Length the request has no body, hence 0.
      head.contentLength = parser.content_length().value_or(0);
    }
    if (msg.version() != 10 && msg.version() != 11) {
      refuse("505 HTTP Version Not Supported: unsupported protocol version");
      break;
    }
    // Counted over all fields, since find() would show the first Host and hide a second one.
    auto hosts = std::count_if(msg.begin(), msg.end(),
                               [](const auto& f) { return f.name() == http::field::host; });
    if (head.version == 11 && hosts == 0) {
      refuse("400 Bad Request: missing required Host header");
      break;
    }
    if (hosts > 1) {
      refuse("400 Bad Request: too many Host headers");
      break;
    }
    auto target = parseRequestTarget(head.target);
    if (!target) {
      refuse("400 Bad Request");
      break;
    }
    head.path = std::move(target->path);
    head.rawQuery = std::move(target->rawQuery);

    // Stays false for a body declared as empty, as there is nothing to invite. A chunked body has
    // no declared length, and nullopt differs from 0, so it does count.
    bool expectContinue = false;
    if (auto it = msg.find(http::field::expect); it != msg.end()) {
      if (!beast::iequals(it->value(), "100-continue")) {
        c.tcpStream().expires_after(options.headerTimeout);
        (void)c.writeAll(
            fmt::format("HTTP/1.{} 417 Expectation Failed\r\nConnection: close\r\n"
                        "Content-Length: 0\r\nDate: {}\r\n\r\n",
                        head.version == 10 ? 0 : 1, httpDate()));
        closeAfterResponse(c);
        break;
      }
      // HTTP/1.0 clients cannot take an interim answer; theirs is ignored.
      expectContinue = head.version == 11 && head.contentLength != 0;
    }

    ConnBody body(c, buffer, parser, expectContinue, head.version);
    ConnWriter writer(c, body, head, msg.keep_alive(), stopping);
    Request request(std::move(head), body);
    bool keep = false;
    try {
      handler(request, writer);
      keep = writer.finish();
    } catch (const std::exception& e) {
      // What was still buffered of the answer is dropped and the connection closed at once, so the
      // client does not take a partial answer for a complete one.
      log(fmt::format("http: panic serving {}: {}", peer.hostPort(), e.what()));
      c.closeNow();
      return;
    }
    if (!keep) {
      if (!c.closed) closeAfterResponse(c);
      break;
    }
  }
  c.closeNow();
}

// Ends a connection after an answer: TLS close, then the sending half of TCP, then whatever
// the client still sends is read and dropped for a moment, so that an unread request body does
// not turn into a reset that destroys the answer before the client has read it.
void HttpsServer::State::closeAfterResponse(HttpsServer::Connection& c) {
  auto& tcpStream = c.tcpStream();
  // Set once for all the steps below, so shutdown and draining share half a second, or less with a
  // shorter headerTimeout.
  tcpStream.expires_after(std::min<std::chrono::milliseconds>(kLingerTime, options.headerTimeout));
  if (c.stream->isTls()) (void)c.run([&](auto h) { c.stream->tls().async_shutdown(std::move(h)); });
  error_code ec;
  tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char junk[4096];
  // A timeout closes the socket, which ends the loop, as does an error or the client's own close.
  // The reads go to the TCP layer directly, because bytes that are thrown away need no decryption.
  while (!c.closed && tcpStream.socket().is_open()) {
    if (c.run([&](auto h) { tcpStream.async_read_some(asio::buffer(junk), std::move(h)); })) break;
  }
  c.closeNow();
}

void HttpsServer::State::postToAll(bool onlyIdle) {
  std::lock_guard lock(mu);
  for (auto& [id, conn] : conns) {
    // Works even while the thread is inside a handler: the handler's next read or write fails. The
    // posted close alone would wait until that thread runs its io_context again.
    if (!onlyIdle) conn->cut();
    // Runs on the connection's own thread at its next wait. A weak reference: a handler that
    // never runs stays queued in the connection's io_context and must not keep it alive.
    asio::post(conn->ioc, [weak = std::weak_ptr<HttpsServer::Connection>(conn), onlyIdle] {
      auto c = weak.lock();
      // The idle flag is tested on the connection's own thread, so it cannot change between the
      // test and the close.
      if (c && (!onlyIdle || c->idle)) c->closeNow();
    });
  }
}

// ---- the server --------------------------------------------------------------------------------

HttpsServer::HttpsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// No grace period: busy connections are cut at once. It still waits for their threads, so a
// handler that does not return holds up the destructor.
HttpsServer::~HttpsServer() { stop(0ms); }

std::uint16_t HttpsServer::port() const { return state_->port; }

std::size_t HttpsServer::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::start(ServerOptions options, Handler handler) {
  // Shared ownership is needed from the start, because accept() calls shared_from_this().
  auto st = std::make_shared<State>(std::move(options), std::move(handler));
  const ServerOptions& o = st->options;

  // TLS: the one certificate, and a client certificate asked for but never verified.
  error_code ec;
  if (!o.plainHTTP) {
    SSL_CTX* ctx = st->sslCtx.native_handle();
    applyTlsSettings(ctx, TlsRole::Server);
    st->sslCtx.use_certificate_chain(asio::buffer(o.certPem), ec);
    if (ec) return common::fail("tls: failed to find any PEM data in certificate input");
    {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(o.keyPem.data(), static_cast<int>(o.keyPem.size())), BIO_free);
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
      if (!key) {
        // OpenSSL keeps its errors in a queue per thread; leftovers could be mistaken for the
        // failure of a later TLS call on this thread.
        ERR_clear_error();
        return common::fail("tls: failed to find any PEM data in key input");
      }
      if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return common::fail("tls: private key does not match public key");
      }
    }
    // Without the flag that makes a certificate mandatory, clients that have none get through as
    // well. The callback accepts whatever is shown, so handlers have to judge a client by its
    // fingerprint.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(
        ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  }

  const std::string where = fmt::format("{}:{}", o.address, o.port);
  auto address = asio::ip::make_address(o.address, ec);
  if (ec) return common::failf("listen tcp {}: invalid address", where);
  tcp::endpoint endpoint(address, o.port);
  auto& acc = st->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec)
    return common::fail(Error::fromErrno(fmt::format("listen tcp {}: socket", where), ec.value()));
  setCloseOnExec(acc.native_handle());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec)
    return common::fail(Error::fromErrno(fmt::format("listen tcp {}: bind", where), ec.value()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return common::fail(Error::fromErrno(fmt::format("listen tcp {}: listen", where), ec.value()));
  // Read back from the socket because port 0 in the options asks the system to choose one.
  st->port = acc.local_endpoint().port();

  // The first accept is queued before the thread starts; with no work waiting, run() would return
  // at once and end the thread.
  st->accept();
  st->acceptThread = std::thread([raw = st.get()] { raw->acceptIoc.run(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(st)));
}

// Returns once all connections and their threads have ended. A later call finds no accept thread
// to join and nothing to wait for.
void HttpsServer::stop(std::chrono::milliseconds grace) {
  State& st = *state_;
  std::lock_guard stopLock(st.stopMu);
  // Set first, so that answers begun from now on announce "Connection: close" and busy connections
  // end by themselves after the current request.
  st.stopping.store(true);
  if (st.acceptThread.joinable()) {
    // Posted so that the acceptor and the timer are touched on their own thread. With both
    // cancelled, run() has no work left and the join returns; after that no new connection can
    // join the live set.
    asio::post(st.acceptIoc, [&st] {
      error_code ec;
      st.acceptor.close(ec);
      st.retryTimer.cancel();
    });
    st.acceptThread.join();
  }
  st.postToAll(/*onlyIdle=*/true);
  std::unique_lock lock(st.mu);
  auto allEnded = [&] { return st.conns.empty() && st.threads == 0; };
  if (!st.cv.wait_for(lock, grace, allEnded)) {
    // postToAll() takes mu itself, and the mutex cannot be locked twice by one thread.
    lock.unlock();
    st.postToAll(/*onlyIdle=*/false);
    lock.lock();
    // No time limit here: the connections are cut, but a handler busy with something else has to
    // return before its thread can end.
    st.cv.wait(lock, allEnded);
  }
  st.reapFinished();
}

}  // namespace kessimbar::net
