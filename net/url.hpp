// Absolute http/https URLs as the HTTP client and the cookie jar need them.
//
// parseUrl accepts "http://" or "https://" (scheme in any case), an authority of a host (a DNS
// name, an IPv4 address or a bracketed IPv6 address) with an optional port, and an optional
// path, query and fragment. User information is refused. The host is lower-cased; a port equal
// to the scheme's default is dropped, as browsers and common URL libraries do. Characters that
// may not stand in a request target (controls, space, non-ASCII, '"', '<', '>', '`', and in
// the path '{' and '}') are percent-encoded; the fragment is dropped. Errors are short texts
// ("empty host", "invalid port number", ...) that callers put after their own context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kessimbar::net {

struct Url {
  std::string scheme;         // "http" or "https"
  std::string host;           // lower case; IPv6 without brackets
  std::uint16_t port = 0;     // the effective port (the default one when none was given)
  bool explicitPort = false;  // a non-default port was written
  std::string path = "/";     // never empty
  std::string query;          // without "?", empty when none
  bool hasQuery = false;

  bool https() const { return scheme == "https"; }
  bool hostIsIp() const;
  // host[:port] as a Host header carries it (IPv6 in brackets, port only when not default).
  std::string authority() const;
  // path plus "?query" when there is one: the request target.
  std::string target() const;
  // scheme://authority/target
  std::string str() const;
};

common::Result<Url> parseUrl(std::string_view text);

// Whether the text is an IPv4 or IPv6 address literal (IPv6 without brackets).
bool isIpLiteral(std::string_view host);

}  // namespace kessimbar::net
