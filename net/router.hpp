// The request router: paths to handlers with the matching rules of Go's http.ServeMux.
//
//   - A pattern is a rooted path. One that ends in "/" names a subtree ("/git/" matches
//     "/git/x/y"); any other pattern matches only its exact path. An exact match wins, then the
//     longest subtree pattern that prefixes the path.
//   - A path that is not clean ("." or ".." elements, repeated slashes) is redirected with 301
//     to its cleaned form, the query kept.
//   - A path that names a subtree pattern without its final slash ("/git" when only "/git/" is
//     registered) is redirected with 301 to the path with the slash, the query kept.
//   - Nothing matching: 404 "404 page not found\n" as text/plain; the request-target "*": 400.
// Matching is on the decoded path, letter case included; CONNECT requests are matched as sent.
// Registration may happen while requests are served; the router itself must outlive them.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_handler.hpp"

namespace kessimbar::net {

// Go's cleanPath of a request path: rooted, cleaned, a trailing slash kept.
std::string cleanRequestPath(std::string_view path);

class Router {
 public:
  // Registers a handler. An empty or unrooted pattern, an empty handler or a pattern registered
  // twice is a programming error (std::invalid_argument).
  void handle(std::string pattern, Handler handler);

  // Routes one request: runs the matching handler or answers the redirect or the error.
  void serve(Request& r, ResponseWriter& w) const;

  // A handler that calls serve on this router.
  Handler handler() const;

  // What serve decides for a request, without running anything.
  struct Route {
    enum class Kind { Serve, Redirect, NotFound, BadRequest };
    Kind kind = Kind::NotFound;
    std::string pattern;   // Serve: the pattern that matched
    std::string location;  // Redirect: the Location
  };
  Route route(const RequestHead& head) const;

 private:
  // The pattern that matches path exactly or by the longest subtree, nullptr for none.
  const std::pair<const std::string, Handler>* match(std::string_view path) const;
  bool wantsSlash(std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> patterns_;
  std::vector<std::string> subtrees_;  // patterns ending in "/", longest first
};

}  // namespace kessimbar::net
