/*
 * Keeps cookies in a vector and picks the ones that fit a request URL. addCookieStr and setCookies
 * take the lock and pass each text to storeLocked, which parses the pair and its attributes,
 * settles domain, path and expiry, and replaces a cookie with the same name, domain and path.
 * cookiesFor filters the vector by expiry, host, path and scheme, then sorts and joins the
 * matches. now() reads clock_ without locking, so it must be called with mu_ held.
 */
#include "net/cookie_jar.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "common/ascii.hpp"

namespace kessimbar::net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return common::asciiLower(a) == common::asciiLower(b);
}

bool domainMatch(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  if (isIpLiteral(host)) return false;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool pathMatch(const std::string& requestPath, const std::string& cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // Matches whole path segments: /x covers /x/z because index 2 is a slash, but not /xy. back()
  // needs a non-empty cookiePath, which holds because storeLocked stores paths that start with a
  // slash.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// The directory of the request path, for cookies without a usable Path: /x/y gives /x, while /x
// gives /.
std::string defaultPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return "/";
  auto slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The colon (0x3A) is left out so that 07:28:00 stays one token, while the hyphen splits
// 21-Oct-2015 into three.
bool isDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Leading digits of a token: how many, and their value.
bool leadingDigits(std::string_view t, std::size_t minN, std::size_t maxN, int& value,
                   std::size_t& used) {
  used = 0;
  value = 0;
  while (used < t.size() && t[used] >= '0' && t[used] <= '9') {
    value = value * 10 + (t[used] - '0');
    ++used;
    // One digit beyond maxN fails the whole run, so 2015 is not taken as day 20; stopping here
    // also keeps value from overflowing.
    if (used > maxN) return false;
  }
  return used >= minN;
}

}  // namespace

std::optional<CookieJar::Clock::time_point> parseCookieDate(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // Each token fills the first open field it fits, tried in the order time, day, month, year. In
  // 21 Oct 2015, 21 becomes the day, Oct the month, and 2015 is too long for a day and becomes the
  // year. Tokens that fit nothing, such as Wed or GMT, are ignored.
  for (std::string_view t : tokens) {
    if (!haveTime) {
      // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT ( non-digit *OCTET )
      int h, m, s;
      std::size_t u1, u2, u3;
      if (leadingDigits(t, 1, 2, h, u1) && u1 < t.size() && t[u1] == ':' &&
          leadingDigits(t.substr(u1 + 1), 1, 2, m, u2) && u1 + 1 + u2 < t.size() &&
          t[u1 + 1 + u2] == ':' && leadingDigits(t.substr(u1 + u2 + 2), 1, 2, s, u3)) {
        haveTime = true;
        hour = h;
        minute = m;
        second = s;
        continue;
      }
    }
    int v;
    std::size_t used;
    if (!haveDay && leadingDigits(t, 1, 2, v, used) &&
        (used == t.size() || !(t[used] >= '0' && t[used] <= '9'))) {
      haveDay = true;
      day = v;
      continue;
    }
    if (!haveMonth && t.size() >= 3) {
      std::string m = common::asciiLower(t.substr(0, 3));
      bool found = false;
      for (int k = 0; k < 12; ++k) {
        if (m == kMonths[k]) {
          month = k + 1;
          found = true;
        }
      }
      if (found) {
        haveMonth = true;
        continue;
      }
    }
    if (!haveYear && leadingDigits(t, 2, 4, v, used) &&
        (used == t.size() || !(t[used] >= '0' && t[used] <= '9'))) {
      haveYear = true;
      year = v;
      continue;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  // Two-digit years split at 70: 94 becomes 1994 and 15 becomes 2015.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift the expiry by the local zone.
  time_t t = timegm(&tm);
  return CookieJar::Clock::from_time_t(t);
}

// The callback runs with mu_ held, so it must not call back into the jar, whose mutex is not
// recursive.
void CookieJar::setClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

CookieJar::Clock::time_point CookieJar::now() const { return clock_ ? clock_() : Clock::now(); }

void CookieJar::addCookieStr(std::string_view setCookie, const Url& url) {
  std::lock_guard lock(mu_);
  storeLocked(setCookie, url, now());
}

void CookieJar::setCookies(const std::vector<std::string>& values, const Url& url) {
  std::lock_guard lock(mu_);
  // One clock reading covers the whole batch, so its new cookies share a creation time and order
  // tells them apart.
  const auto t = now();
  for (const auto& v : values) storeLocked(v, url, t);
}

void CookieJar::storeLocked(std::string_view text, const Url& url, Clock::time_point t) {
  auto semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::string_view attrs =
      semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty()) return;
  // Control characters other than tab drop the whole cookie, which keeps line breaks out of the
  // Cookie header built later.
  for (char ch : c.name + c.value) {
    auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return;
  }

  std::optional<Clock::time_point> maxAge;
  std::optional<Clock::time_point> expires;
  std::string domainAttr;
  std::optional<std::string> pathAttr;
  while (!attrs.empty()) {
    auto next = attrs.find(';');
    std::string_view av = attrs.substr(0, next);
    attrs = next == std::string_view::npos ? std::string_view{} : attrs.substr(next + 1);
    auto aeq = av.find('=');
    std::string_view name = trim(av.substr(0, aeq));
    std::string_view value =
        aeq == std::string_view::npos ? std::string_view{} : trim(av.substr(aeq + 1));
    if (iequals(name, "expires")) {
      if (auto d = parseCookieDate(value)) expires = d;
    } else if (iequals(name, "max-age")) {
      if (value.empty()) continue;
      bool negative = value.front() == '-';
      std::string_view digits = negative ? value.substr(1) : value;
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                         [](char ch) { return ch >= '0' && ch <= '9'; })) {
        continue;
      }
      long long secs = 0;
      for (char ch : digits) {
        // Capped at 100 years (3,153,600,000 seconds) after each digit, so secs cannot overflow
        // however long the number is.
        secs = std::min<long long>(secs * 10 + (ch - '0'), 100LL * 365 * 24 * 3600);
      }
      // Zero or a negative number means expire now: the earliest time point is not after any clock
      // reading.
      maxAge = (negative || secs == 0) ? Clock::time_point::min() : t + std::chrono::seconds(secs);
    } else if (iequals(name, "domain")) {
      std::string_view d = value;
      if (!d.empty() && d.front() == '.') d.remove_prefix(1);
      domainAttr = common::asciiLower(d);
    } else if (iequals(name, "path")) {
      if (!value.empty() && value.front() == '/') {
        pathAttr = std::string(value);
      } else {
        pathAttr.reset();
      }
    } else if (iequals(name, "secure")) {
      c.secure = true;
    } else if (iequals(name, "httponly")) {
      c.httpOnly = true;
    }
  }
  // Max-Age wins over Expires whatever order they came in; with neither, the cookie has no expiry.
  c.expires = maxAge ? maxAge : expires;

  if (!domainAttr.empty()) {
    if (!domainMatch(url.host, domainAttr)) return;
    c.domain = domainAttr;
    // A Domain attribute opens the cookie to subdomains, except when it repeats an IP literal,
    // which has none.
    c.hostOnly = domainAttr == url.host && isIpLiteral(url.host);
  } else {
    c.domain = url.host;
    c.hostOnly = true;
  }
  c.path = pathAttr ? *pathAttr : defaultPath(url.path);
  c.created = t;
  c.order = ++counter_;

  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  const bool expired = c.expires && *c.expires <= t;
  if (same != cookies_.end()) {
    // A replaced cookie passes on its creation time and order, so an update does not change its
    // place in the header.
    c.created = same->created;
    c.order = same->order;
    cookies_.erase(same);
  }
  // An expired cookie is not stored, so together with the erase above it acts as a deletion.
  if (!expired) cookies_.push_back(std::move(c));
}

std::optional<std::string> CookieJar::cookiesFor(const Url& url) const {
  std::lock_guard lock(mu_);
  const auto t = now();
  // These pointers into cookies_ stay valid because the lock is held until the function returns.
  std::vector<const Cookie*> match;
  for (const auto& c : cookies_) {
    if (c.expires && *c.expires <= t) continue;
    if (c.hostOnly ? url.host != c.domain : !domainMatch(url.host, c.domain)) continue;
    if (!pathMatch(url.path, c.path)) continue;
    if (c.secure && !url.https()) continue;
    match.push_back(&c);
  }
  if (match.empty()) return std::nullopt;
  std::stable_sort(match.begin(), match.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->created != b->created) return a->created < b->created;
    return a->order < b->order;
  });
  std::string out;
  for (const Cookie* c : match) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

}  // namespace kessimbar::net
