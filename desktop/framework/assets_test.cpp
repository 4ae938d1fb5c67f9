#include "desktop/framework/asset_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/framework/assets.hpp"
#include "desktop/framework/runtime.hpp"
#include "net/page_headers.hpp"

namespace kessimbar::desktop::framework {
namespace KESSIMBAR_TEST_FILE_NS {

const std::string kPage = "<!doctype html><title>t</title><p>caf\xc3\xa9</p>\n";

Assets pageAssets() {
  Assets a;
  a.addOwned("/index.html", brotliEncode(kPage));
  return a;
}

TEST(Assets, DecodesOnceAndSharesTheBytes) {
  Assets a = pageAssets();
  auto first = a.get("/index.html");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(**first, kPage);
  auto second = a.get("/index.html");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_LT(a.compressedSize("/index.html"), kPage.size() + 16);

  auto missing = a.get("/other.html");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "asset not found: /other.html");
}

TEST(Assets, CorruptStreamIsAnError) {
  std::string good = brotliEncode(kPage);
  Assets a;
  a.addOwned("/cut.html", good.substr(0, good.size() / 2));
  a.addOwned("/junk.html", std::string("\xff\xff\xff\xff garbage", 12));
  for (const char* key : {"/cut.html", "/junk.html"}) {
    auto r = a.get(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "brotli: corrupt or truncated stream");
  }
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST(AssetResponse, ServesOnlyTheAssetPath) {
  Assets a = pageAssets();
  std::string ok = assetResponse("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", a);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(ok.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(ok.find("\r\nContent-Length: " + std::to_string(kPage.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(bodyOf(ok), kPage);
  for (const auto& h : net::kPageSecurityHeaders) {
    EXPECT_NE(ok.find(fmt::format("\r\n{}: {}\r\n", h.name, h.value)), std::string::npos) << h.name;
  }

  std::string query = assetResponse("GET /index.html?console=x HTTP/1.1\r\n\r\n", a);
  EXPECT_TRUE(query.starts_with("HTTP/1.1 200 OK\r\n"));

  std::string head = assetResponse("HEAD /index.html HTTP/1.1\r\n\r\n", a);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(bodyOf(head), "");

  for (const char* path : {"/", "/index.htm", "/INDEX.HTML", "/index.html/", "//index.html",
                           "/../index.html", "index.html", "/favicon.ico"}) {
    std::string r = assetResponse(std::string("GET ") + path + " HTTP/1.1\r\n\r\n", a);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << path;
  }
  EXPECT_TRUE(assetResponse("POST /index.html HTTP/1.1\r\n\r\n", a)
                  .starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
  EXPECT_TRUE(assetResponse("hello\r\n\r\n", a).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

std::string fetch(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

TEST(AssetServer, AnswersOnLoopback) {
  Runtime rt(2);
  auto assets = std::make_shared<const Assets>(pageAssets());
  auto server = AssetServer::start(rt.executor(), assets);
  ASSERT_TRUE(server) << server.error().message();
  std::uint16_t port = (*server)->port();
  EXPECT_EQ((*server)->origin(), "http://127.0.0.1:" + std::to_string(port));

  std::string ok = fetch(port, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_EQ(bodyOf(ok), kPage);
  for (const auto& h : net::kPageSecurityHeaders) {
    EXPECT_NE(ok.find(fmt::format("\r\n{}: {}\r\n", h.name, h.value)), std::string::npos) << h.name;
  }
  std::string missing = fetch(port, "GET /secret HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
  (*server)->stop();
  rt.stop();
}

}  // namespace
}  // namespace kessimbar::desktop::framework
