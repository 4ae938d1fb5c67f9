/*
 * Checks that the client does not repeat a written request when its kept-alive connection closes
 * unanswered. A scripted upstream records what it reads, and exchange() drives the client's
 * coroutine on the test thread until it ends. Both exchanges share one client and one io_context,
 * so the connection pooled by the first is there for the second.
 */
#include "net/http_client_async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/test_upstream.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
using testing::TestConn;
using testing::TestUpstream;

// Sends one request and reads its body to the end; the status, or the error's text.
common::Result<unsigned> exchange(asio::io_context& ioc, const std::shared_ptr<HttpClient>& client,
                                  HttpClientRequest request) {
  auto fut = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<common::Result<unsigned>> {
        auto res = co_await client->send(std::move(request));
        if (!res) co_return std::unexpected(res.error());
        for (;;) {
          auto chunk = co_await (*res)->nextChunk();
          if (!chunk) co_return std::unexpected(chunk.error());
          if (chunk->empty()) break;
        }
        co_return (*res)->status();
      },
      asio::use_future);
  // run() leaves the context stopped once it is out of work. Without restart() the second exchange
  // would return from run() at once, and fut.get() would wait forever.
  ioc.restart();
  ioc.run();
  return fut.get();
}

TEST(HttpClientAsyncTest, AWrittenRequestIsNotSentAgainWhenAReusedConnectionCloses) {
  // Each connection answers its first request and takes the second one without answering.
  TestUpstream up([](TestConn& c, TestUpstream& self) {
    auto first = c.readRequest();
    if (!first) return;
    self.record(*first);
    c.write(testing::rawResponse(200, {}, "ok"));
    if (auto second = c.readRequest()) self.record(*second);
  });
  asio::io_context ioc;
  auto client = HttpClient::create({});
  auto post = [&](std::string body) {
    HttpClientRequest req;
    req.method = "POST";
    req.url = "http://" + up.authority() + "/api/x";
    req.body = std::move(body);
    return exchange(ioc, client, std::move(req));
  };

  auto first = post("one");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 200u);

  // The second goes out on the kept-alive connection, which closes after reading it.
  auto second = post("two");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("connection closed before message completed"),
            std::string::npos)
      << second.error().message();
  // The connection was established earlier and no time-out is configured, so the loss must fall in
  // neither class.
  EXPECT_FALSE(isConnectFailure(second.error()));
  EXPECT_FALSE(isTimeout(second.error()));

  auto got = up.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "one");
  EXPECT_EQ(got[1].body, "two");
  // One connection for two recorded requests shows both that the second reused it and that no
  // fresh one was opened afterwards.
  EXPECT_EQ(up.connections(), 1);
}

}  // namespace
}  // namespace kessimbar::net
