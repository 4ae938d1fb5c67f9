/*
 * Checks the cookie jar alone, with a clock the test moves by hand, and inside HttpClient against
 * a test upstream that records requests. The first test stores cookies for one URL and compares
 * the headers the jar gives for others; its steps build on each other, since they share one jar
 * and one clock. The second sends three requests in turn and then inspects what arrived.
 */
#include "net/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_client_async.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

Url url(const std::string& s) { return parseUrl(s).value(); }

TEST(CookieJarTest, DomainPathSecureAndExpiry) {
  CookieJar jar;
  auto now = CookieJar::Clock::now();
  // Captured by reference, so adding to now later moves the jar's clock.
  jar.setClockForTesting([&] { return now; });
  jar.setCookies({"a=1", "b=2; Path=/api", "c=3; Secure", "d=4; Domain=example.com; Path=/",
                  "e=5; Domain=other.com", "f=6; Max-Age=10; Path=/", "noequals", "=empty"},
                 url("http://www.example.com/x/y"));
  EXPECT_EQ(jar.cookiesFor(url("http://www.example.com/x/z")), "a=1; d=4; f=6");
  EXPECT_EQ(jar.cookiesFor(url("https://www.example.com/api/v")),
            "b=2; d=4; f=6");  // a's path is /x
  EXPECT_EQ(jar.cookiesFor(url("https://sub.example.com/")), "d=4");
  now += std::chrono::seconds(11);
  EXPECT_EQ(jar.cookiesFor(url("https://sub.example.com/x")), "d=4");
  EXPECT_FALSE(jar.cookiesFor(url("http://www.example.com/x/z"))->contains("f=6"));
  // Same name, domain and path as the stored d, with a date already past, so this removes it.
  jar.setCookies({"d=; Domain=example.com; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                 url("http://www.example.com/"));
  EXPECT_FALSE(jar.cookiesFor(url("https://sub.example.com/")));
  EXPECT_TRUE(parseCookieDate("Wed, 21-Oct-2015 07:28:00 GMT"));
  EXPECT_FALSE(parseCookieDate("not a date"));
}

// The client stores cookies that responses set and sends them back, unless the request
// brings its own Cookie header; bodies stream through undecoded.
TEST(CookieJarTest, ClientUsesTheJar) {
  testing::TestUpstream up(testing::TestUpstream::http([](const testing::RecordedRequest& r) {
    if (r.target == "/login") return testing::rawResponse(200, {"Set-Cookie: s=abc; Path=/"}, "");
    return testing::rawResponse(200, {"Content-Encoding: gzip"}, "not really gzip");
  }));
  auto jar = std::make_shared<CookieJar>();
  HttpClientOptions options;
  options.cookies = jar;
  auto client = HttpClient::create(options);
  // Shared by the three calls because the pool key includes the context's address; static so that
  // it outlives the client's pooled sockets.
  static boost::asio::io_context ioc;
  auto get = [&](std::string path, std::optional<std::string> cookie) {
    // run() leaves the context stopped when its work ends; without restart() the next run() would
    // return at once and get() would wait forever.
    ioc.restart();
    auto fn = [&]() -> boost::asio::awaitable<std::string> {
      HttpClientRequest req;
      req.url = "http://" + up.authority() + path;
      if (cookie) req.headers.emplace_back("Cookie", *cookie);
      auto res = co_await client->send(std::move(req));
      std::string body;
      // Reading a body to its end is what returns the connection to the pool, which the
      // single-connection check below needs.
      for (;;) {
        auto chunk = co_await (*res)->nextChunk();
        if (!chunk || chunk->empty()) break;
        body += *chunk;
      }
      co_return body;
    };
    auto fut = boost::asio::co_spawn(ioc, fn(), boost::asio::use_future);
    ioc.run();
    return fut.get();
  };
  get("/login", std::nullopt);
  EXPECT_EQ(get("/data", std::nullopt), "not really gzip");
  get("/own", std::string("mine=1"));
  auto got = up.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].header("cookie"));
  EXPECT_EQ(got[1].header("cookie"), "s=abc");
  EXPECT_EQ(got[2].values("cookie"), std::vector<std::string>{"mine=1"});
  EXPECT_FALSE(got[1].header("accept-encoding"));
  EXPECT_EQ(up.connections(), 1);  // the connection was kept alive and reused
}

}  // namespace
}  // namespace kessimbar::net
