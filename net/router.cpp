/*
 * Decides for each request whether a registered handler, a redirect or an error answers it.
 * Registration fills a map for exact matches and, for patterns ending in a slash, a list kept
 * longest first, so a lookup can stop at the first prefix it finds. serve asks route for a
 * decision, then takes the lock again to copy the handler out. match and wantsSlash take no lock
 * themselves: they rely on route holding it.
 */
#include "net/router.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/paths.hpp"

namespace kessimbar::net {

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string np = common::pathClean(p);
  // p holds at least "/", so back() is valid. The root is left out because "/a/../" cleans to "/"
  // and would otherwise become "//".
  if (p.back() == '/' && np != "/") {
    // "/a/" stays as it is; "/a//" or "/a/./" become "/a/".
    np += '/';
  }
  return np;
}

void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("http: invalid pattern");
  if (!handler) throw std::invalid_argument("http: nil handler");
  std::unique_lock lock(mu_);
  if (patterns_.contains(pattern)) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  if (pattern.back() == '/') {
    // Inserting before the first shorter entry keeps the longest first. Patterns of equal length
    // cannot both prefix one path, so their order does not matter.
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const std::string& p) { return p.size() < pattern.size(); });
    subtrees_.insert(at, pattern);
  }
  patterns_.emplace(std::move(pattern), std::move(handler));
}

const std::pair<const std::string, Handler>* Router::match(std::string_view path) const {
  if (auto it = patterns_.find(path); it != patterns_.end()) return &*it;
  for (const auto& p : subtrees_) {
    if (path.starts_with(p)) return &*patterns_.find(p);
  }
  return nullptr;
}

bool Router::wantsSlash(std::string_view path) const {
  if (path.empty() || patterns_.find(path) != patterns_.end()) return false;
  std::string withSlash(path);
  withSlash += '/';
  return path.back() != '/' && patterns_.find(withSlash) != patterns_.end();
}

Router::Route Router::route(const RequestHead& head) const {
  std::shared_lock lock(mu_);
  Route out;
  if (head.target == "*") {
    out.kind = Route::Kind::BadRequest;
    return out;
  }
  auto withQuery = [&](const std::string& path) {
    std::string loc = escapePath(path);
    if (!head.rawQuery.empty()) loc += "?" + head.rawQuery;
    return loc;
  };
  std::string_view path = head.path;
  std::string cleaned;
  if (head.method != "CONNECT") {
    cleaned = cleanRequestPath(head.path);
    // Checked before the plain clean-up redirect, so "/x/../git" goes to "/git/" in one step
    // instead of by way of "/git".
    if (wantsSlash(cleaned)) {
      out.kind = Route::Kind::Redirect;
      out.location = withQuery(cleaned + "/");
      return out;
    }
    if (cleaned != head.path) {
      out.kind = Route::Kind::Redirect;
      out.location = withQuery(cleaned);
      return out;
    }
  }
  if (const auto* m = match(path)) {
    out.kind = Route::Kind::Serve;
    out.pattern = m->first;
  }
  return out;
}

void Router::serve(Request& r, ResponseWriter& w) const {
  Route decision = route(r.head());
  switch (decision.kind) {
    case Route::Kind::BadRequest: {
      http::fields h;
      h.set(http::field::connection, "close");
      (void)w.send(400, std::move(h), "");
      return;
    }
    case Route::Kind::Redirect:
      redirect(r, w, decision.location, 301);
      return;
    case Route::Kind::NotFound:
      writeError(w, "404 page not found", 404);
      return;
    case Route::Kind::Serve:
      break;
  }
  // The handler is copied under the lock and run after its release, so a slow handler does not
  // hold up handle, and one that registers a route does not deadlock.
  Handler handler;
  {
    std::shared_lock lock(mu_);
    auto it = patterns_.find(decision.pattern);
    if (it != patterns_.end()) handler = it->second;
  }
  if (!handler) {
    writeError(w, "404 page not found", 404);
    return;
  }
  handler(r, w);
}

Handler Router::handler() const {
  return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

}  // namespace kessimbar::net
