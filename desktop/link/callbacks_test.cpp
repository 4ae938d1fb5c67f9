// The proxies' callbacks as the companion proxy runs them.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "desktop/link/callbacks.hpp"
#include "desktop/link/link_harness.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "tests/support/eventually.hpp"

namespace kessimbar::desktop::link {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;

std::optional<int> httpStatus(const std::string& url, const std::string& path) {
  auto res = testsupport::httpGet(url, path);
  if (!res) return std::nullopt;
  return res->first;
}

TEST(Callbacks, AbsoluteUrls) {
  EXPECT_TRUE(is_absolute_url("http://127.0.0.1:5/index.html"));
  EXPECT_TRUE(is_absolute_url("about:blank"));
  EXPECT_FALSE(is_absolute_url("/index.html"));
  EXPECT_FALSE(is_absolute_url("1http://x"));
  EXPECT_FALSE(is_absolute_url("http://a b"));
  EXPECT_FALSE(is_absolute_url(""));
}

TEST(Callbacks, CompanionProxySessionAndUpstreamCallbacks) {
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  auto previous = platform::setCredentialStore(memory);
  testsupport::LinkHarness h;
  auto url = h.launch();
  ASSERT_TRUE(url) << url.error().message();
  const std::string address = (**h.companion->lock()).endpoint->address;
  memory->put("app.kessimbar.client", "http://" + address, "gatekeeperSession=c");
  memory->put("app.kessimbar.client", address, "gatekeeperSession=d");

  // No signing headers on the way to the companion.
  ASSERT_EQ(httpStatus(*url, "/api/status"), 200);
  EXPECT_EQ(h.readRecord("requests.log").find("X-Kessimbar-"), std::string::npos);

  // The logout route clears the companion proxy's own account only (then the session expires:
  // with no window "main" that does nothing).
  ASSERT_TRUE(httpStatus(*url, "/__kessimbar_logout"));
  EXPECT_FALSE(memory->contains("app.kessimbar.client", "http://" + address));
  EXPECT_TRUE(memory->contains("app.kessimbar.client", address));

  // With the companion gone, the proxy reports its upstream down as "http://" + address.
  (**h.companion->lock()).child.reset();
  EXPECT_EQ(httpStatus(*url, "/api/status"), 502);
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& e : h.emitted()) {
          if (e.event == "proxy-upstream-down") return true;
        }
        return false;
      },
      std::chrono::seconds(5)));
  for (const auto& e : h.emitted()) {
    if (e.event == "proxy-upstream-down") {
      EXPECT_EQ(e.payload, common::json::Value("http://" + address));
    }
  }
  platform::setCredentialStore(previous);
}

}  // namespace
}  // namespace kessimbar::desktop::link
