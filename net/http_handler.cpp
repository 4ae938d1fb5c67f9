/*
 * Provides the server-side helpers around a request and its response: parsing the target, reading
 * the body, and sending plain, JSON, error or redirect replies. Replies go through
 * ResponseWriter::send, which puts out the head before the body and then flushes. Request reads
 * through a BodyReader that is either borrowed from the caller or owned for an in-memory body.
 * ResponseRecorder keeps a reply in memory instead, with code 0 meaning that no head has been
 * written yet.
 */
#include "net/http_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include "common/crypto.hpp"
#include "common/paths.hpp"

namespace kessimbar::net {

using common::Error;
using common::Result;
using common::Status;

namespace {

class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // pos_ never passes the body's size, so the subtraction cannot wrap. At the end k is 0, which
    // readers take as the end of the body.
    std::size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// Bytes that escapePath leaves as they are. "%" and "?" are not among them, so a literal one in a
// decoded path cannot be read back as an escape or the start of a query.
bool isUnreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes bytes from 0x80 up in lowercase hex, so the UTF-8 bytes C3 A9 become "%c3%a9". ASCII is
// untouched, which keeps escapes already in the location from being escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += fmt::format("%{:x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// Whether the location carries a scheme ("https:...") or an authority ("//host/...").
bool hasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) return true;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // Digits and "+-." count only after the first character, as in a URL scheme. A "/" or "?"
    // ahead of any colon ends the scan with false, so "a/b:c" is relative.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: for "a%4", i is 1 and i + 2 equals the size 3, so it
    // fails and reports "%4".
    if (i + 2 >= s.size() || common::hexDigitValue(s[i + 1]) < 0 ||
        common::hexDigitValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
      return common::failf("invalid URL escape \"{}\"", bad);
    }
    out +=
        static_cast<char>(common::hexDigitValue(s[i + 1]) * 16 + common::hexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// A query component with "+" read as a space; nullopt for a bad escape.
std::optional<std::string> unescapeQueryPart(std::string_view s) {
  std::string plus(s);
  // This has to come before decoding: "a+b%2B" becomes "a b%2B" and then "a b+". The other order
  // would turn the escaped plus into a space too.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  auto out = unescapePath(plus);
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace

// Returns the first usable value for the key, or an empty string, so a missing key and an empty
// value look alike. Pairs that contain ";" or a bad escape are skipped and the search goes on:
// "a=%zz&a=2" gives "2" for "a".
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    auto k = unescapeQueryPart(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v =
        unescapeQueryPart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return *v;
  }
  return {};
}

std::string PeerAddress::hostPort() const {
  // An IPv6 address has colons of its own, so brackets set it apart from the port: "[::1]:80".
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

bool PeerAddress::isLoopback() const {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

std::string RequestHead::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool isBodyTooLarge(const Error& e) { return e.message() == kBodyTooLarge; }

Request::Request(RequestHead head, BodyReader& body) : head_(std::move(head)), body_(&body) {}

Request::Request(RequestHead head, std::string body) : head_(std::move(head)) {
  // The real size replaces any length in the head, and must be taken before the body is moved
  // away.
  head_.contentLength = body.size();
  owned_ = std::make_unique<StringBodyReader>(std::move(body));
  body_ = owned_.get();
}

Request::~Request() = default;

Result<std::size_t> Request::read(char* buf, std::size_t n) {
  // A zero-length read returns early because the reader's 0 would otherwise be taken for the end
  // and set done_. After the end, the reader is not called again.
  if (done_ || n == 0) return std::size_t{0};
  auto r = body_->read(buf, n);
  if (r && *r == 0) done_ = true;
  return r;
}

Result<std::string> Request::readAll(std::size_t limit) {
  auto tooLarge = [] { return common::fail(Error(std::string(kBodyTooLarge), EFBIG)); };
  // A declared length over the limit fails before anything is read. Bodies without one are caught
  // by the count in the loop.
  if (!done_ && head_.contentLength && *head_.contentLength > limit) return tooLarge();
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    // Ask for at most one byte beyond the limit: that byte alone proves the body too large.
    std::size_t want = std::min(sizeof buf, limit - out.size() + 1);
    auto n = read(buf, want);
    if (!n) return common::fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return tooLarge();
  }
}

Status ResponseWriter::send(unsigned status, http::fields headers, std::string_view body) {
  headers.set(http::field::content_length, std::to_string(body.size()));
  if (auto st = writeHead(status, headers); !st) return st;
  // An empty body skips write(), but the head still has to be flushed.
  if (body.empty()) return flush();
  if (auto st = write(body); !st) return st;
  return flush();
}

void writeError(ResponseWriter& w, std::string_view text, unsigned status) {
  http::fields h;
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body += '\n';
  (void)w.send(status, std::move(h), body);
}

void sendJSON(ResponseWriter& w, unsigned status, std::string_view body, http::fields headers) {
  headers.set(http::field::content_type, "application/json");
  headers.set("X-Content-Type-Options", "nosniff");
  (void)w.send(status, std::move(headers), body);
}

// Resolves a relative location against the request path, while one with a scheme or host skips
// that step. From "/a/b", "../c?x=1" becomes "/a/../c?x=1"; the query is cut off, "/a/../c" is
// cleaned, and "?x=1" is put back.
void redirect(const Request& r, ResponseWriter& w, std::string_view location, unsigned status) {
  std::string url(location);
  if (!hasSchemeOrHost(url)) {
    std::string oldPath = r.path().empty() ? "/" : r.path();
    if (url.empty() || url[0] != '/') {
      url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    }
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted before cleaning so that a closing slash is kept whatever pathClean returns.
    bool trailing = url.ends_with('/');
    url = common::pathClean(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  http::fields h;
  h.set(http::field::location, hexEscapeNonASCII(url));
  std::string body;
  if (r.method() == "GET" || r.method() == "HEAD") {
    h.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (r.method() == "GET") {
    body = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url),
                       std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
  }
  (void)w.send(status, std::move(h), body);
}

// Expects a decoded path, since an existing "%" becomes "%25". A space, 0x20, is split into its
// high and low four bits and gives "%20".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (isUnreservedInPath(b)) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Splits a request target into a decoded path and a still encoded query, which queryValue decodes
// pair by pair. The query is cut off before decoding, so "/a%3Fb?c=1" gives the path "/a?b" and
// the query "c=1".
Result<ParsedTarget> parseRequestTarget(std::string_view target) {
  if (target == "*") return ParsedTarget{"*", ""};
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !hasSchemeOrHost(rest) ||
        rest.substr(colon + 1, 2) != "//") {
      return common::fail("invalid URI for request");
    }
    rest.remove_prefix(colon + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  ParsedTarget out;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = unescapePath(rest);
  if (!path) return common::fail(path.error());
  out.path = std::move(*path);
  return out;
}

Status ResponseRecorder::writeHead(unsigned status, const http::fields& h) {
  if (code != 0) return common::fail("http: superfluous response.WriteHeader call");
  code = status;
  // insert() adds a field without replacing one of the same name, so repeated headers such as
  // Set-Cookie are all kept.
  for (const auto& f : h) headers.insert(f.name_string(), f.value());
  return {};
}

Status ResponseRecorder::write(std::string_view chunk) {
  // A body written without a head implies status 200, and a later writeHead then fails.
  if (code == 0) code = 200;
  body.append(chunk);
  return {};
}

}  // namespace kessimbar::net
