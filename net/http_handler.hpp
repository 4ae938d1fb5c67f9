// Requests and responses as HTTP handlers see them, independent of the connection that
// carries them.
//
// A handler is `void(Request&, ResponseWriter&)`. It runs on the thread of its connection and may
// block as long as it needs.
//
//   - Request: the head (method, raw target, percent-decoded path, raw query, headers, peer
//     address, client certificate fingerprint, TLS flag) and a body the handler pulls in chunks
//     with read() or whole with readAll(limit). readAll refuses a body over the limit with the
//     error "http: request body too large" (isBodyTooLarge), without reading it when its declared
//     length already says so; a handler answers that with 413.
//   - ResponseWriter: writeHead(status, headers) once, then write() any number of chunks, then
//     return. The body is framed by the Content-Length header when the handler sets one, else
//     with chunked encoding (HTTP/1.1) or by closing the connection (HTTP/1.0). write() before
//     writeHead sends a 200 head first; a handler that writes nothing answers 200 with an empty
//     body. Writes are buffered; flush() pushes what is buffered to the client now.
//     send(status, headers, body) is the whole answer in one call, with its Content-Length.
//
// Helpers that answer the way Go's net/http does: writeError (plain text + "\n"), redirect
// (Location, and for GET a small HTML body), escapePath (path escaping of URL.EscapedPath), and
// parseRequestTarget (the path and query of a request-target, as ParseRequestURI splits them).
//
// For tests and in-process calls, Request can be built from a head and a string body, and
// ResponseRecorder collects an answer in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "common/error.hpp"

namespace kessimbar::net {

namespace http = boost::beast::http;

// The TCP address of the other end of a connection.
struct PeerAddress {
  std::string ip;  // "127.0.0.1", "::1" (IPv4-mapped IPv6 addresses are shown as IPv4)
  std::uint16_t port = 0;

  // "127.0.0.1:5000" or "[::1]:5000".
  std::string hostPort() const;
  // 127.0.0.0/8 or ::1.
  bool isLoopback() const;
};

struct RequestHead {
  std::string method;     // as sent: "GET", "POST", ...
  std::string target;     // the raw request-target: "/a%20b?x=1"
  std::string path;       // percent-decoded path without the query: "/a b"
  std::string rawQuery;   // after "?", still encoded: "x=1"
  unsigned version = 11;  // 10 or 11
  http::fields headers;
  PeerAddress peer;
  std::string clientFingerprint;  // SHA-256 of the client's leaf certificate (DER), "" for none
  bool tls = false;
  // The declared body length; nullopt for a chunked body.
  std::optional<std::uint64_t> contentLength = 0;

  // The first value of a header, "" when absent.
  std::string header(std::string_view name) const;
};

// The text of the body-limit error and a test for it.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
bool isBodyTooLarge(const common::Error& e);

// A source of request body bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 once the body has ended.
  virtual common::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class Request {
 public:
  // A request whose body comes from `body` (which must outlive the request).
  Request(RequestHead head, BodyReader& body);
  // A request with an in-memory body (tests and in-process calls); contentLength is set.
  Request(RequestHead head, std::string body);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const RequestHead& head() const { return head_; }
  const std::string& method() const { return head_.method; }
  const std::string& path() const { return head_.path; }
  const std::string& rawQuery() const { return head_.rawQuery; }
  const std::string& target() const { return head_.target; }
  const http::fields& headers() const { return head_.headers; }
  std::string header(std::string_view name) const { return head_.header(name); }
  const PeerAddress& peer() const { return head_.peer; }
  const std::string& clientFingerprint() const { return head_.clientFingerprint; }
  bool tls() const { return head_.tls; }

  // The next piece of the body: up to n bytes, 0 at its end.
  common::Result<std::size_t> read(char* buf, std::size_t n);
  // The whole remaining body. More than `limit` bytes fail with kBodyTooLarge; a declared
  // length over the limit fails before any byte is read.
  common::Result<std::string> readAll(std::size_t limit);
  // Whether the whole body has been read.
  bool bodyDone() const { return done_; }

 private:
  RequestHead head_;
  std::unique_ptr<BodyReader> owned_;
  BodyReader* body_;
  bool done_ = false;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sends the status line and headers. A second call fails.
  virtual common::Status writeHead(unsigned status, const http::fields& headers) = 0;
  common::Status writeHead(unsigned status) { return writeHead(status, http::fields{}); }
  // Appends to the body (a 200 head is sent first when none was).
  virtual common::Status write(std::string_view chunk) = 0;
  // Sends what is buffered to the client.
  virtual common::Status flush() = 0;
  virtual bool headWritten() const = 0;
  // The status sent, 0 before writeHead.
  virtual unsigned status() const = 0;

  // writeHead with Content-Length = body.size(), then the body.
  common::Status send(unsigned status, http::fields headers, std::string_view body);
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Go's http.Error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff",
// the text and one line feed.
void writeError(ResponseWriter& w, std::string_view text, unsigned status);

// The whole of a JSON answer: `headers` with Content-Type "application/json" and
// X-Content-Type-Options "nosniff" (a browser never reads an answer as a page or a script, even
// one whose strings hold markup), the status, and `body` (JSON text) as given. Every JSON answer
// of the daemon's API and of the companion is written through it.
void sendJSON(ResponseWriter& w, unsigned status, std::string_view body, http::fields headers = {});

// Go's http.Redirect for a same-host location: a relative location is resolved against the
// request's directory, the path part cleaned (its trailing slash kept) and the query kept;
// non-ASCII bytes are %-escaped. GET and HEAD get Content-Type "text/html; charset=utf-8", GET
// also the body `<a href="...">Moved Permanently</a>.` and two line feeds.
void redirect(const Request& r, ResponseWriter& w, std::string_view location, unsigned status);

// The escaped form of a decoded path (Go's URL.EscapedPath without a raw path): everything but
// letters, digits, "-_.~$&+,/:;=@" is %-escaped.
std::string escapePath(std::string_view path);

// Go's url.ParseRequestURI for a server: origin form ("/p?q"), absolute form ("http://h/p?q")
// or "*". The path is percent-decoded; a bad escape or any other form is an error.
struct ParsedTarget {
  std::string path;
  std::string rawQuery;
};
common::Result<ParsedTarget> parseRequestTarget(std::string_view target);

// Go's url.ParseQuery(rawQuery).Get(key): the first value of `key`, "" when it is absent. Pairs
// are split at "&"; a pair holding ";" or a bad %-escape is skipped; "+" reads as a space.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Collects an answer in memory.
class ResponseRecorder : public ResponseWriter {
 public:
  common::Status writeHead(unsigned status, const http::fields& headers) override;
  using ResponseWriter::writeHead;
  common::Status write(std::string_view chunk) override;
  common::Status flush() override { return {}; }
  bool headWritten() const override { return code != 0; }
  unsigned status() const override { return code; }

  unsigned code = 0;
  http::fields headers;
  std::string body;
};

}  // namespace kessimbar::net
