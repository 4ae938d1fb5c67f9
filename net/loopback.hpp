// Loopback addresses, names and browser origins.
//
// isLoopbackIP: an IP address literal (no brackets, no name) in 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.x address; anything that does not parse as an address is not loopback.
// isLoopbackHost: "localhost", an IPv4 address in 127.0.0.0/8, or an IPv6 loopback address
// (also an IPv4-mapped 127.x address), bracketed or not; letter case is ignored.
// isLoopbackOrigin: an Origin header value of the form http(s)://<loopback host>[:<digits>]
// and nothing else — no path, query, fragment, user information or empty port. "null" and
// every other scheme are foreign. The API, the companion and the desktop proxies use it to
// refuse state-changing requests that a web page of another origin sends through the user's
// own browser.
#pragma once

#include <string_view>

namespace kessimbar::net {

bool isLoopbackIP(std::string_view address);
bool isLoopbackHost(std::string_view host);
bool isLoopbackOrigin(std::string_view origin);

}  // namespace kessimbar::net
