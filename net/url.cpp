#include "net/url.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace kessimbar::net {

using common::fail;
using common::Result;

namespace {

bool mustEncode(unsigned char c, bool inPath) {
  if (c <= 0x20 || c >= 0x7F) return true;
  if (c == '"' || c == '<' || c == '>' || c == '`') return true;
  return inPath && (c == '{' || c == '}');
}

std::string encode(std::string_view s, bool inPath) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (mustEncode(c, inPath)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// Characters that may not appear in a host name (WHATWG forbidden host code points).
bool forbiddenHostChar(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isIpLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool Url::hostIsIp() const { return isIpLiteral(host); }

std::string Url::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicitPort) h += fmt::format(":{}", port);
  return h;
}

std::string Url::target() const { return hasQuery ? path + "?" + query : path; }

std::string Url::str() const { return scheme + "://" + authority() + target(); }

Result<Url> parseUrl(std::string_view text) {
  Url url;
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return fail("relative URL without a base");
  std::string scheme = common::asciiLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https")
    return fail(fmt::format("unsupported URL scheme \"{}\"", scheme));
  url.scheme = scheme;
  std::string_view rest = text.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");

  std::string_view hostPart = authority;
  std::string_view portPart;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid IPv6 address");
      portPart = after.substr(1);
      hasPort = true;
    }
    std::string h(hostPart);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, h.c_str(), buf) != 1) return fail("invalid IPv6 address");
    url.host += common::asciiLower(hostPart);
  } else {
    auto c = authority.rfind(':');
    if (c != std::string_view::npos) {
      hostPart = authority.substr(0, c);
      portPart = authority.substr(c + 1);
      hasPort = true;
    }
    if (hostPart.empty()) return fail("empty host");
    for (char ch : hostPart) {
      if (forbiddenHostChar(static_cast<unsigned char>(ch)))
        return fail("invalid domain character");
      url.host += common::asciiLower(ch);
    }
  }
  if (url.host.empty()) return fail("empty host");

  const std::uint16_t defaultPort = url.https() ? 443 : 80;
  url.port = defaultPort;
  if (hasPort && !portPart.empty()) {
    unsigned long value = 0;
    for (char ch : portPart) {
      if (ch < '0' || ch > '9') return fail("invalid port number");
      value = value * 10 + static_cast<unsigned long>(ch - '0');
      if (value > 65535) return fail("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
    url.explicitPort = url.port != defaultPort;
  }

  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string_view path = tail;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    path = tail.substr(0, q);
    url.query = encode(tail.substr(q + 1), false);
    url.hasQuery = true;
  }
  url.path = path.empty() ? "/" : encode(path, true);
  return url;
}

}  // namespace kessimbar::net
