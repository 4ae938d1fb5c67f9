/*
 * Checks the router's decisions, the responses it writes and the HTTP helpers it builds on. The
 * routing table test calls route directly and compares kinds, patterns and locations, while the
 * next one goes through serve and inspects what a recorder captured. The remaining tests cover
 * registration errors, path cleaning, target parsing, query lookup, redirects, body limits and
 * peer addresses.
 */
#include "net/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

// Each handler sends its own text, so the body of a response shows which pattern was served.
Handler answer(std::string text) {
  return [text](Request&, ResponseWriter& w) { (void)w.send(200, {}, text); };
}

RequestHead head(std::string method, std::string target) {
  RequestHead h;
  h.method = std::move(method);
  h.target = target;
  auto parsed = parseRequestTarget(target);
  // A target that does not parse leaves path and query empty. For "*" the outcome makes no
  // difference, because route decides that case from target before it looks at the path.
  if (parsed) {
    h.path = parsed->path;
    h.rawQuery = parsed->rawQuery;
  }
  return h;
}

// "/api/", "/api/info" and "/api/peers/" overlap on purpose, so that exact, longest and shorter
// subtree matches compete. "/exact" has no subtree, and nothing is mounted at "/", which leaves
// room for 404 answers.
void addApiLikeRoutes(Router& r) {
  r.handle("/api/", answer("api"));
  r.handle("/api/info", answer("info"));
  r.handle("/api/peers/", answer("peers"));
  r.handle("/git/", answer("git"));
  r.handle("/peer/", answer("peer"));
  r.handle("/exact", answer("exact"));
}

TEST(RouterTest, MatchesExactAndSubtreePatternsAndRedirectsLikeServeMux) {
  using Kind = Router::Route::Kind;
  struct Case {
    std::string method, target;
    Kind kind;
    // Compared only for Serve and Redirect; the other kinds carry neither value, so their rows
    // leave it empty.
    std::string patternOrLocation;
  };
  const Case cases[] = {
      {"GET", "/api/info", Kind::Serve, "/api/info"},  // exact beats the subtree
      {"GET", "/api/info/x", Kind::Serve, "/api/"},
      {"POST", "/api/servers/launch", Kind::Serve, "/api/"},
      {"GET", "/api/peers/abc", Kind::Serve, "/api/peers/"},  // longest subtree wins
      {"GET", "/api/peers", Kind::Redirect, "/api/peers/"},  // the slash redirect wins over "/api/"
      {"GET", "/git/tools.git/info/refs?service=git-upload-pack", Kind::Serve, "/git/"},
      {"GET", "/exact", Kind::Serve, "/exact"},
      {"GET", "/exact/", Kind::NotFound, ""},
      {"GET", "/Exact", Kind::NotFound, ""},  // letter case counts
      {"GET", "/nothing", Kind::NotFound, ""},
      {"GET", "/", Kind::NotFound, ""},
      {"GET", "/git", Kind::Redirect, "/git/"},
      {"POST", "/peer", Kind::Redirect, "/peer/"},
      {"GET", "/git?service=x", Kind::Redirect, "/git/?service=x"},
      {"GET", "/a/../b?x=1", Kind::Redirect, "/b?x=1"},
      {"GET", "/api/./info", Kind::Redirect, "/api/info"},
      {"GET", "//api//info", Kind::Redirect, "/api/info"},
      {"GET", "/api/info/./", Kind::Redirect, "/api/info/"},  // a trailing slash is kept
      {"GET", "/x/../git", Kind::Redirect, "/git/"},          // cleaned, then the slash added
      {"GET", "/../../exact", Kind::Redirect, "/exact"},
      {"GET", "/sp%20ace/./x", Kind::Redirect, "/sp%20ace/x"},  // the location is escaped again
      {"CONNECT", "/a/../exact", Kind::NotFound, ""},           // CONNECT is not cleaned
      {"OPTIONS", "*", Kind::BadRequest, ""},
  };
  Router router;
  addApiLikeRoutes(router);
  for (const auto& c : cases) {
    // Names the method and target in a failure, since all rows share the same assertions.
    SCOPED_TRACE(c.method + " " + c.target);
    auto route = router.route(head(c.method, c.target));
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == Kind::Serve) {
      EXPECT_EQ(route.pattern, c.patternOrLocation);
    }
    if (c.kind == Kind::Redirect) {
      EXPECT_EQ(route.location, c.patternOrLocation);
    }
  }
}

TEST(RouterTest, ServesHandlersRedirectsAndNotFoundWithGoTexts) {
  Router router;
  addApiLikeRoutes(router);

  Request ok(head("GET", "/api/peers/x"), "");
  ResponseRecorder okRec;
  router.serve(ok, okRec);
  EXPECT_EQ(okRec.code, 200u);
  EXPECT_EQ(okRec.body, "peers");

  Request missing(head("GET", "/nothing"), "");
  ResponseRecorder nf;
  router.serve(missing, nf);
  EXPECT_EQ(nf.code, 404u);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(nf.headers["X-Content-Type-Options"], "nosniff");

  Request get(head("GET", "/a/../b?x=1"), "");
  ResponseRecorder moved;
  router.serve(get, moved);
  EXPECT_EQ(moved.code, 301u);
  EXPECT_EQ(moved.headers[http::field::location], "/b?x=1");
  EXPECT_EQ(moved.headers[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(moved.body, "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n");

  // Other methods get the Location only.
  Request post(head("POST", "/git"), "{}");
  ResponseRecorder movedPost;
  router.serve(post, movedPost);
  EXPECT_EQ(movedPost.code, 301u);
  EXPECT_EQ(movedPost.headers[http::field::location], "/git/");
  // The header must be absent altogether, not just empty, so the test looks it up with find
  // instead of the index operator.
  EXPECT_EQ(movedPost.headers.find(http::field::content_type), movedPost.headers.end());
  EXPECT_EQ(movedPost.body, "");

  // A mount at "/" catches everything the others do not.
  router.handle("/", answer("console"));
  // "/" is the shortest pattern and so sits last in the subtree list: "/some/page" is compared
  // with "/api/peers/", "/api/", "/git/" and "/peer/" before it falls through to this mount. The
  // router has already served requests, so this also covers late registration.
  Request page(head("GET", "/some/page"), "");
  ResponseRecorder pageRec;
  router.serve(page, pageRec);
  EXPECT_EQ(pageRec.body, "console");
}

TEST(RouterTest, RefusesBadRegistrations) {
  Router router;
  router.handle("/api/", answer("a"));
  EXPECT_THROW(router.handle("/api/", answer("b")), std::invalid_argument);
  EXPECT_THROW(router.handle("", answer("b")), std::invalid_argument);
  // Ends in a slash like a proper subtree, but is refused for its missing leading slash.
  EXPECT_THROW(router.handle("api/", answer("b")), std::invalid_argument);
  EXPECT_THROW(router.handle("/x", Handler{}), std::invalid_argument);
}

TEST(RouterTest, CleanRequestPathKeepsTheTrailingSlash) {
  // Input "/a/.." does not end in a slash and cleans to the root, while "/a/../" does end in one
  // and still gives "/" and not "//". "/a//b//" shows that repeated slashes collapse before the
  // final one is put back.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},      {"a/b", "/a/b"}, {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},  {"/a/./", "/a/"},
      {"/a/..", "/"}, {"/a/../", "/"}, {"/..", "/"},       {"/a/b/../c", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRequestPath(in), want) << in;
}

TEST(HttpHandlerTest, ParsesRequestTargetsAsGoDoes) {
  // %2F decodes to a slash, so "/%2Fc" turns into "//c" in the path. The query is handed on
  // undecoded: its %20 stays.
  auto p = parseRequestTarget("/a%20b/%2Fc?x=1&y=%20");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->path, "/a b//c");
  EXPECT_EQ(p->rawQuery, "x=1&y=%20");

  auto abs = parseRequestTarget("https://127.0.0.1:41250/api/info?z");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->path, "/api/info");
  EXPECT_EQ(abs->rawQuery, "z");

  // A plus sign is literal in a path; only query values read it as a space.
  auto plus = parseRequestTarget("/a+b");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->path, "/a+b");

  for (std::string bad : {"/%zz", "/%4", "relative/path", ""}) {
    EXPECT_FALSE(parseRequestTarget(bad).has_value()) << bad;
  }
  // The message quotes just the three characters of the bad escape, not the whole target.
  EXPECT_EQ(parseRequestTarget("/%zz").error().message(), "invalid URL escape \"%zz\"");
  // The two UTF-8 bytes of the umlaut are escaped one by one as %C3%BC. Slashes and the characters
  // :@$&+,;= stay as they are, while !*'() are escaped.
  EXPECT_EQ(escapePath("/a b/ü!*'()?#%/x:y@z$&+,;="),
            "/a%20b/%C3%BC%21%2A%27%28%29%3F%23%25/x:y@z$&+,;=");
}

TEST(HttpHandlerTest, QueryValueIsTheFirstValueAsGoReadsIt) {
  // A missing key, a key without a value and an empty value all give "". Keys are decoded before
  // they are compared, so "m%6Fde" is "mode". A pair that holds a semicolon or a bad escape is
  // dropped whole, and the search goes on to the next "mode".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mode=seed", "seed"},
      {"mode=snapshot&mode=seed", "snapshot"},
      {"x=1&mode=", ""},
      {"mode", ""},
      {"", ""},
      {"MODE=seed", ""},
      {"m%6Fde=a+b%2Bc", "a b+c"},
      {"mode=a;b&mode=second", "second"},
      {"mode=%zz&mode=ok", "ok"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(queryValue(query, "mode"), want) << query;
}

TEST(HttpHandlerTest, RedirectResolvesRelativeLocationsAndKeepsTheQuery) {
  struct Case {
    std::string path, location, want;
  };
  // Relative locations start from the directory of the request path: from "/a/b" that is "/a/", so
  // "../c" gives "/c". Absolute URLs pass unchanged. Non-ASCII bytes come out in lower-case hex
  // here, unlike the upper case of escapePath.
  const Case cases[] = {
      {"/index.html", "./", "/"},
      {"/a/b/index.html", "./", "/a/b/"},
      {"/a/b", "../c?x=1", "/c?x=1"},
      {"/a", "/b/./c/", "/b/c/"},
      {"/a", "https://example.com/x", "https://example.com/x"},
      {"/a", "/\xc3\xbc", "/%c3%bc"},
  };
  for (const auto& c : cases) {
    RequestHead h;
    h.method = "GET";
    h.path = c.path;
    Request r(h, "");
    ResponseRecorder w;
    redirect(r, w, c.location, 301);
    EXPECT_EQ(w.headers[http::field::location], c.want) << c.path << " " << c.location;
  }
}

TEST(HttpHandlerTest, ReadAllHonoursTheLimit) {
  RequestHead h;
  // The limit is inclusive: ten bytes pass a limit of 10, eleven do not.
  Request fits(h, std::string(10, 'x'));
  auto all = fits.readAll(10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, std::string(10, 'x'));
  EXPECT_TRUE(fits.bodyDone());

  Request over(h, std::string(11, 'x'));
  auto refused = over.readAll(10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(isBodyTooLarge(refused.error()));
  EXPECT_EQ(refused.error().message(), "http: request body too large");
  // The declared length alone decides: nothing was read.
  char c;
  EXPECT_EQ(over.read(&c, 1).value(), 1u);
}

TEST(HttpHandlerTest, PeerAddressLoopbackAndHostPort) {
  EXPECT_TRUE((PeerAddress{"127.0.0.1", 1}).isLoopback());
  EXPECT_TRUE((PeerAddress{"127.8.9.10", 1}).isLoopback());
  EXPECT_TRUE((PeerAddress{"::1", 1}).isLoopback());
  EXPECT_TRUE((PeerAddress{"::ffff:127.0.0.1", 1}).isLoopback());
  EXPECT_FALSE((PeerAddress{"192.168.1.2", 1}).isLoopback());
  EXPECT_FALSE((PeerAddress{"", 1}).isLoopback());
  // IPv6 addresses are bracketed, so that the colon before the port stands apart from those in the
  // address.
  EXPECT_EQ((PeerAddress{"::1", 443}).hostPort(), "[::1]:443");
  EXPECT_EQ((PeerAddress{"10.0.0.1", 80}).hostPort(), "10.0.0.1:80");
}

}  // namespace
}  // namespace kessimbar::net
