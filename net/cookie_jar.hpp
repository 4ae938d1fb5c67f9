// A cookie store for HTTP clients, after RFC 6265.
//
// setCookies stores the Set-Cookie values of a response for the URL that was requested
// (Domain, Path, Max-Age, Expires, Secure and HttpOnly are honoured; SameSite is kept out of
// the decision); addCookieStr stores one Set-Cookie-style text as if a response for that URL had
// set it. A text that is no cookie (no "=", an empty name, a Domain that does not cover the
// host) is dropped without error. cookiesFor gives the Cookie header value for a URL — the
// matching, unexpired cookies, longest path first, then oldest first — or nullopt when none
// matches. The jar guards itself with a lock and may be shared between a client and its owner.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.hpp"

namespace kessimbar::net {

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  void addCookieStr(std::string_view setCookie, const Url& url);
  void setCookies(const std::vector<std::string>& setCookieValues, const Url& url);
  std::optional<std::string> cookiesFor(const Url& url) const;

  // Time source, for tests of expiry.
  void setClockForTesting(std::function<Clock::time_point()> now);

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    bool hostOnly = true;
    std::string path;
    bool secure = false;
    bool httpOnly = false;
    std::optional<Clock::time_point> expires;  // none: session cookie
    Clock::time_point created;
    std::uint64_t order = 0;  // creation order for equal times
  };

  void storeLocked(std::string_view setCookie, const Url& url, Clock::time_point now);
  Clock::time_point now() const;

  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;
  std::uint64_t counter_ = 0;
  std::function<Clock::time_point()> clock_;
};

// The cookie-date of RFC 6265 section 5.1.1 ("Thu, 01 Jan 1970 00:00:00 GMT" and its looser
// forms); nullopt when the text holds no valid date.
std::optional<CookieJar::Clock::time_point> parseCookieDate(std::string_view text);

}  // namespace kessimbar::net
