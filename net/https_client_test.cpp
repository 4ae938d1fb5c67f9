/*
 * Runs the HTTPS client against a real TLS server on loopback. TestServer answers from its own
 * thread, one connection at a time, and notes the client's fingerprint and Host header under a
 * mutex for the test thread to read. Each test builds a server, copies its fingerprint into the
 * options where the pin matters, and checks the answer, the error text or the errno. The server
 * thread is joined in the destructor, so a server lives exactly as long as its test scope.
 */
#include "net/https_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/test_cert.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// A TLS server on a loopback port that answers every request with one canned response and
// records the fingerprint of the client certificate it was shown. With `stall`, it accepts TCP
// connections and never speaks.
class TestServer {
 public:
  // Port 0 lets the system choose a free port, which port() reads back, so tests do not compete
  // for a fixed one. The thread starts in the constructor body, when the members it uses all
  // exist.
  explicit TestServer(std::string body, bool stall = false)
      : cert_(testing::makeTestCert()),
        ctx_(ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        body_(std::move(body)),
        stall_(stall) {
    ctx_.use_certificate_chain(asio::buffer(cert_.certPem));
    ctx_.use_private_key(asio::buffer(cert_.keyPem), ssl::context::pem);
    // Ask for a client certificate without requiring or verifying it.
    SSL_CTX_set_verify(ctx_.native_handle(), SSL_VERIFY_PEER,
                       [](int, X509_STORE_CTX*) { return 1; });
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    // Has to come before the connection below: serve() looks at the flag as soon as accept()
    // returns, and would otherwise treat the wake-up as a client and wait for its handshake.
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept loop with a connection of our own.
    tcp::socket s(ioc_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& fingerprint() const { return cert_.fingerprint; }
  std::string clientFingerprint() {
    std::lock_guard lock(mu_);
    return clientFingerprint_;
  }
  std::string lastHost() {
    std::lock_guard lock(mu_);
    return lastHost_;
  }

 private:
  // A failed handshake or read moves on to the next connection instead of ending the loop, so a
  // client that turns the certificate down leaves the server usable for the next call of the same
  // test.
  void serve() {
    while (!stop_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      if (stall_) {
        // Keeps the socket open. Dropped here, it would close, and the client would see a lost
        // connection instead of running into its deadline.
        held_.push_back(std::move(socket));
        continue;
      }
      ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      if (X509* peer = SSL_get0_peer_certificate(stream.native_handle())) {
        // With a null pointer i2d_X509 allocates the output itself, which is why it is released
        // with OPENSSL_free below.
        unsigned char* der = nullptr;
        int len = i2d_X509(peer, &der);
        std::lock_guard lock(mu_);
        clientFingerprint_ =
            common::sha256Hex({reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)});
        OPENSSL_free(der);
      }
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::string_body> req;
      boost::beast::http::read(stream, buffer, req, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mu_);
        lastHost_ = std::string(req[boost::beast::http::field::host]);
      }
      boost::beast::http::response<boost::beast::http::string_body> res{
          boost::beast::http::status::ok, 11};
      res.set(boost::beast::http::field::content_type, "application/json");
      res.body() = body_;
      // Sets Content-Length from the body, so the client knows where the answer ends without
      // waiting for the connection to close.
      res.prepare_payload();
      boost::beast::http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  testing::TestCert cert_;
  asio::io_context ioc_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::string body_;
  bool stall_;
  std::vector<tcp::socket> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string clientFingerprint_;
  std::string lastHost_;
};

ClientRequest get(std::string target) {
  ClientRequest r;
  r.target = std::move(target);
  return r;
}

TEST(HttpsClientTest, PinnedLeafIsAcceptedAndOthersAreRefused) {
  TestServer server(R"({"serverId":"abc"})");
  ClientOptions o;
  o.pinnedFingerprint = server.fingerprint();
  auto ok = httpsRequest("127.0.0.1", server.port(), get("/health"), o);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, R"({"serverId":"abc"})");
  EXPECT_EQ(ok->peerFingerprint, server.fingerprint());
  EXPECT_EQ(server.lastHost(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.clientFingerprint(), "");  // none configured, none presented

  // One pin has the right form but the wrong value, the other is empty. Both have to fail with the
  // same message.
  for (std::string pin : {std::string(64, 'a'), std::string()}) {
    o.pinnedFingerprint = pin;
    auto refused = httpsRequest("127.0.0.1", server.port(), get("/health"), o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Get \"https://127.0.0.1:" + std::to_string(server.port()) +
                  "/health\": tls: peer certificate does not match the pinned fingerprint");
  }

  // The pin is still the empty string left by the loop, so success here shows that this mode does
  // not consult it.
  o.check = ServerCheck::AnyCertificate;
  auto any = httpsRequest("127.0.0.1", server.port(), get("/api/info"), o);
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_EQ(any->peerFingerprint, server.fingerprint());
}

TEST(HttpsClientTest, PresentsTheClientCertificateWhenAsked) {
  TestServer server("{}");
  auto identity = testing::makeTestCert("client");
  ClientOptions o;
  o.pinnedFingerprint = server.fingerprint();
  o.clientCertPem = identity.certPem;
  o.clientKeyPem = identity.keyPem;
  auto r = httpsRequest("127.0.0.1", server.port(), get("/"), o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(server.clientFingerprint(), identity.fingerprint);

  // The certificate stays the one of `identity`, so key and certificate no longer belong together.
  o.clientKeyPem = testing::makeTestCert().keyPem;  // a key of another certificate
  auto bad = httpsRequest("127.0.0.1", server.port(), get("/"), o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("private key does not match public key"), std::string::npos);
}

TEST(HttpsClientTest, RefusedConnectionsAndDeadlinesAreTellable) {
  // The acceptor lives just long enough to learn a free port. Once the block ends nothing listens
  // there, and a connection attempt is refused.
  std::uint16_t closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  ClientOptions o;
  o.check = ServerCheck::AnyCertificate;
  auto refused = httpsRequest("127.0.0.1", closedPort, get("/health"), o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sysErrno(), ECONNREFUSED);
  EXPECT_EQ(refused.error().message(),
            "Get \"https://127.0.0.1:" + std::to_string(closedPort) +
                "/health\": dial tcp 127.0.0.1:" + std::to_string(closedPort) +
                ": connect: connection refused");

  TestServer silent("", /*stall=*/true);
  // The stalled server accepts the TCP connection but does not answer the handshake, so the
  // deadline is what ends this call; 300 ms keeps the test short.
  o.timeout = std::chrono::milliseconds(300);
  auto late = httpsRequest("127.0.0.1", silent.port(), get("/health"), o);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().sysErrno(), ETIMEDOUT) << late.error().message();
}

TEST(HttpsClientTest, BodiesOverTheLimitFail) {
  TestServer server(std::string(2048, 'x'));
  ClientOptions o;
  o.pinnedFingerprint = server.fingerprint();
  // Half of the 2048 bytes served, with cutAtLimit left false, so the read has to fail and not
  // shorten the body.
  o.bodyLimit = 1024;
  auto r = httpsRequest("127.0.0.1", server.port(), get("/"), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("response body too large"), std::string::npos);
}

TEST(HttpsClientTest, ALimitedReadCutsTheBodyWithoutAnError) {
  // Below the limit, exactly at it, one byte over and far over. The expected lengths are 1000 and
  // then three times 1048576.
  for (std::size_t size :
       {std::size_t{1000}, kLimitedBodyBytes, kLimitedBodyBytes + 1, kLimitedBodyBytes + 300000}) {
    TestServer server(std::string(size, 'x'));
    ClientOptions o;
    o.pinnedFingerprint = server.fingerprint();
    auto r = httpsRequest("127.0.0.1", server.port(), get("/"), readBodyLimited(o));
    ASSERT_TRUE(r.has_value()) << size << ": " << r.error().message();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body.size(), std::min(size, kLimitedBodyBytes)) << size;
  }
}

}  // namespace
}  // namespace kessimbar::net
