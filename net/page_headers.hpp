// The security headers of the pages that this project's servers hand to a browser: the daemon's
// web console (also under /peer/<ref>/), the companion's start page and the desktop's asset
// origin.
//
//   X-Content-Type-Options: nosniff
//   Referrer-Policy: no-referrer
//   Content-Security-Policy: frame-ancestors <loopback origins>
//
// Only pages of a loopback origin may frame them: the desktop's start page (asset origin
// http://127.0.0.1:<port>) frames the companion's page through a loopback proxy, and that page
// frames the console through another one, each on a port the system picks. A host source of a
// Content-Security-Policy names one host, never a range, and cannot hold an IPv6 literal: the
// list admits http and https on 127.0.0.1 and localhost at any port, which are the addresses
// the desktop, its proxies and the companion use. A page on any other origin, another loopback
// address such as 127.0.0.2 or [::1] included, cannot frame them.
#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace kessimbar::net {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

inline constexpr HeaderField kPageSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "frame-ancestors http://127.0.0.1:* https://127.0.0.1:* http://localhost:* "
     "https://localhost:*"},
};

// Sets every header of kPageSecurityHeaders on `headers` (replacing earlier values).
void setPageSecurityHeaders(boost::beast::http::fields& headers);

}  // namespace kessimbar::net
