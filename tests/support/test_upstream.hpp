// Test support (certificates: tests/support/test_cert.hpp): an in-process
// upstream server on a loopback port (plain TCP or TLS) that runs a handler per connection on
// its own thread and records the HTTP requests it reads. Header-only; for tests only.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "tests/support/test_cert.hpp"

namespace kessimbar::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      // The comparison is exact and stored names are lower-case, so ask for "content-length", not
      // "Content-Length".
      if (n == name) out.push_back(v);
    }
    return out;
  }
  std::optional<std::string> header(const std::string& name) const {
    auto v = values(name);
    if (v.empty()) return std::nullopt;
    // A repeated header yields its first value; values() gives them all, in order of arrival.
    return v.front();
  }
};

// One accepted connection, plain or TLS, with blocking reads and writes.
class TestConn {
 public:
  virtual ~TestConn() = default;
  virtual std::size_t readSome(char* buf, std::size_t n, boost::system::error_code& ec) = 0;
  virtual void writeAll(std::string_view data, boost::system::error_code& ec) = 0;
  // Drops the error; a handler that needs to know whether the write failed calls writeAll itself.
  void write(std::string_view data) {
    boost::system::error_code ec;
    writeAll(data, ec);
  }

  // Reads one request (head and Content-Length body); nullopt at the end of the connection.
  std::optional<RecordedRequest> readRequest() {
    boost::system::error_code ec;
    char buf[4096];
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = readSome(buf, sizeof buf, ec);
      // A connection that closes in the middle of a head also ends here, and the partial request
      // is not reported.
      if (ec || n == 0) return std::nullopt;
      pending.append(buf, n);
    }
    std::string head = pending.substr(0, end);
    // Whatever follows the blank line stays in pending: the start of the body, or even the next
    // request.
    pending.erase(0, end + 4);
    RecordedRequest r;
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from index 4:
    // "/a".
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      // The last header line has no CRLF of its own, because head was cut just before the blank
      // line's CRLFs.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(name, value);
      }
      pos = e + 2;
    }
    // Without a Content-Length the body is taken as empty; chunked bodies are not decoded.
    std::size_t length = 0;
    if (auto cl = r.header("content-length")) length = std::stoul(*cl);
    while (pending.size() < length) {
      std::size_t n = readSome(buf, sizeof buf, ec);
      if (ec || n == 0) return std::nullopt;
      pending.append(buf, n);
    }
    r.body = pending.substr(0, length);
    pending.erase(0, length);
    return r;
  }

  // Bytes read from the connection but not yet consumed. They must outlive a readRequest call,
  // since one read can bring in parts of two requests.
  std::string pending;
};

class TestUpstream {
 public:
  using Handler = std::function<void(TestConn&, TestUpstream&)>;

  // tls: serve TLS with that certificate.
  TestUpstream(Handler handler, std::optional<TestCert> tls = std::nullopt)
      : handler_(std::move(handler)),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      ctx_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ctx_->use_certificate_chain(boost::asio::buffer(tls->certPem));
      ctx_->use_private_key(boost::asio::buffer(tls->keyPem), boost::asio::ssl::context::pem);
    }
    // Started last, because the accept loop uses ctx_ without a lock. The acceptor is already
    // listening, so clients may connect as soon as the constructor returns.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: stop_ is set before the shutdown that wakes the blocked accept, and the
  // accept thread is joined before threads_ is walked, so no connection thread can be added
  // meanwhile.
  ~TestUpstream() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptThread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_, since a handler may still need it in record() to finish.
    for (auto& t : threads_) t.join();
  }

  // The acceptor binds to port 0, so the system picks a free port and this reads back which one.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  void record(RecordedRequest r) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const { return connections_; }

  // A handler that answers every request of a keep-alive connection with respond(request).
  static Handler http(std::function<std::string(const RecordedRequest&)> respond) {
    return [respond](TestConn& c, TestUpstream& self) {
      while (auto r = c.readRequest()) {
        // Recorded before the answer goes out, so a client that has its response will find the
        // request in requests().
        self.record(*r);
        c.write(respond(*r));
      }
    };
  }

 private:
  struct Plain : TestConn {
    explicit Plain(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
    std::size_t readSome(char* b, std::size_t n, boost::system::error_code& ec) override {
      return sock.read_some(boost::asio::buffer(b, n), ec);
    }
    void writeAll(std::string_view d, boost::system::error_code& ec) override {
      boost::asio::write(sock, boost::asio::buffer(d), ec);
    }
    boost::asio::ip::tcp::socket sock;
  };
  struct Tls : TestConn {
    Tls(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& ctx)
        : stream(std::move(s), ctx) {}
    std::size_t readSome(char* b, std::size_t n, boost::system::error_code& ec) override {
      return stream.read_some(boost::asio::buffer(b, n), ec);
    }
    void writeAll(std::string_view d, boost::system::error_code& ec) override {
      boost::asio::write(stream, boost::asio::buffer(d), ec);
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  };

  void acceptLoop() {
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      // Counted before any TLS handshake, so connections whose handshake fails are included.
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(s.native_handle());
      threads_.emplace_back([this, sock = std::move(s)]() mutable {
        std::unique_ptr<TestConn> conn;
        if (ctx_) {
          auto t = std::make_unique<Tls>(std::move(sock), *ctx_);
          boost::system::error_code hec;
          // The handshake runs on the connection's thread, so a slow client does not hold up
          // accepting others. If it fails, the handler is not called.
          t->stream.handshake(boost::asio::ssl::stream_base::server, hec);
          if (hec) return;
          conn = std::move(t);
        } else {
          conn = std::make_unique<Plain>(std::move(sock));
        }
        // Connections share this one handler and may run it at the same time, so state it captures
        // needs its own locking.
        handler_(*conn, *this);
      });
    }
  }

  Handler handler_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  boost::asio::io_context ioc_;
  // Null means plain TCP.
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  // Guards fds_, threads_ and requests_.
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<RecordedRequest> requests_;
};

// "HTTP/1.1 <status>" with the given header lines and a body with its Content-Length.
inline std::string rawResponse(int status, const std::vector<std::string>& headers,
                               const std::string& body) {
  // Header lines come without CRLF: status 404, {"A: b"} and "hi" give "HTTP/1.1 404 X", "A: b",
  // "Content-Length: 2", a blank line and "hi". Content-Length is added here, so callers leave it
  // out.
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

}  // namespace kessimbar::testing
