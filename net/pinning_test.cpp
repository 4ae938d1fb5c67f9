#include "net/pinning.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/crypto.hpp"
#include "net/http_client_async.hpp"
#include "tests/support/test_upstream.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

namespace asio = boost::asio;
using Cert = testing::TestCert;
using testing::KeyKind;
using testing::RecordedRequest;
using testing::TestUpstream;

// Runs a coroutine to its end. The io_context outlives every client of the test program, whose
// idle pooled connections belong to it.
template <class F>
auto runAsync(F f) {
  static asio::io_context ioc;
  ioc.restart();
  auto fut = asio::co_spawn(ioc, f(), asio::use_future);
  ioc.run();
  return fut.get();
}

// GET https://127.0.0.1:<port>/ with the client; the status, or the error.
common::Result<unsigned> getStatus(std::shared_ptr<HttpClient> client, std::uint16_t port,
                                   std::string path = "/") {
  return runAsync([&]() -> asio::awaitable<common::Result<unsigned>> {
    HttpClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + path;
    auto res = co_await client->send(std::move(req));
    if (!res) co_return std::unexpected(res.error());
    while (true) {
      auto chunk = co_await (*res)->nextChunk();
      if (!chunk || chunk->empty()) break;
    }
    co_return (*res)->status();
  });
}

TestUpstream::Handler okHandler() {
  return TestUpstream::http(
      [](const RecordedRequest&) { return testing::rawResponse(200, {}, "ok"); });
}

TEST(PinningTest, ParseFingerprint) {
  const std::string fp(64, 'a');
  auto lower = parse_fingerprint("  " + fp + "\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)[0], 0xAA);
  auto upper = parse_fingerprint(std::string(64, 'A'));
  ASSERT_TRUE(upper);
  EXPECT_EQ(*lower, *upper);
  auto mixed = parse_fingerprint("0f" + std::string(62, '1'));
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)[0], 0x0F);
  EXPECT_EQ((*mixed)[1], 0x11);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string bad = "bad fingerprint hex: invalid digit found in string";
  for (const Case& c : std::vector<Case>{
           {std::string(63, 'a'), "fingerprint must be 64 hex chars, got 63"},
           {"", "fingerprint must be 64 hex chars, got 0"},
           {std::string(62, 'a') + "\xC3\xA9", bad},  // 64 bytes with a two-byte character
           {"+1" + std::string(62, 'a'), bad},
           {"1g" + std::string(62, 'a'), bad},
           {std::string(62, 'a') + "-1", bad},
       }) {
    auto r = parse_fingerprint(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(PinningTest, PemToDer) {
  const Cert cert = testing::makeCert();
  auto bare = pem_to_der(cert.certPem);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, cert.der);

  std::string crlf;
  for (char c : cert.certPem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(pem_to_der(crlf).value(), cert.der);
  EXPECT_EQ(pem_to_der("Subject: x\nsome text\n" + cert.certPem).value(), cert.der);
  EXPECT_EQ(pem_to_der(cert.certPem + testing::makeCert().certPem).value(), cert.der);

  for (const std::string& text :
       {std::string("no markers at all"), std::string("-----END CERTIFICATE-----\n") + cert.certPem,
        std::string("-----BEGIN X-----\n-----END X-----\n")}) {
    auto r = pem_to_der(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "no PEM block found");
  }
  auto b64 = pem_to_der("-----BEGIN X-----\nAB$C\n-----END X-----\n");
  ASSERT_FALSE(b64);
  EXPECT_TRUE(b64.error().message().starts_with("PEM base64: ")) << b64.error().message();
  // Stray bits in the last symbol are refused ("AB==" would be exact, "AF==" is not).
  EXPECT_FALSE(pem_to_der("-----BEGIN X-----\nAF==\n-----END X-----\n"));
  EXPECT_EQ(pem_to_der("-----BEGIN X-----\nAA==\n-----END X-----\n").value(), std::string(1, '\0'));
}

TEST(PinningTest, PinnedCertDescribesItself) {
  Pin pin{};
  pin[0] = 1;
  PinnedCert p(pin);
  EXPECT_TRUE(p.debug_text().starts_with("PinnedCert { pin: [1, 0, 0")) << p.debug_text();
  const std::vector<std::uint16_t> order = {0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603,
                                            0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
  EXPECT_EQ(PinnedCert::supported_verify_schemes(), order);
  EXPECT_FALSE(p.requires_raw_public_keys());
  EXPECT_TRUE(p.root_hint_subjects().empty());
}

TEST(PinningTest, PinnedClientAcceptsOnlyThePinnedLeafWhateverItsDates) {
  const Cert expired = testing::makeCert(KeyKind::Rsa, /*expired=*/true, "not-this-host");
  TestUpstream server(okHandler(), expired);

  auto ok = build_server_client(server.authority(), std::nullopt, expired.fingerprint);
  ASSERT_TRUE(ok);
  auto status = getStatus(ok->first, server.port());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 200u);

  // One differing byte.
  std::string other = expired.fingerprint;
  other[10] = other[10] == '0' ? '1' : '0';
  auto bad = build_server_client(server.authority(), std::nullopt, other);
  ASSERT_TRUE(bad);
  auto refused = getStatus(bad->first, server.port());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isConnectFailure(refused.error()));
  EXPECT_NE(refused.error().message().find("certificate fingerprint mismatch (pinned " + other +
                                           ", presented " + expired.fingerprint + ")"),
            std::string::npos)
      << refused.error().message();

  // Without a pin, the ordinary verification refuses the self-signed certificate.
  auto plain = build_server_client(server.authority(), std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  auto unverified = getStatus(plain->first, server.port());
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(isConnectFailure(unverified.error()));
}

TEST(PinningTest, IdentityAsClientCertificateIncludingEd25519) {
  const Cert server = testing::makeCert(KeyKind::Rsa);
  for (KeyKind kind : {KeyKind::Ed25519, KeyKind::Ec, KeyKind::Rsa}) {
    const Cert identity = testing::makeCert(kind);
    std::atomic<bool> sawClientCert{false};
    std::string seenFingerprint;
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(server.certPem));
    ctx.use_private_key(asio::buffer(server.keyPem), asio::ssl::context::pem);
    SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER,
                       [](int, X509_STORE_CTX*) { return 1; });
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread t([&] {
      asio::ip::tcp::socket s(ioc);
      acceptor.accept(s);
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(s), ctx);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      if (X509* peer = SSL_get0_peer_certificate(stream.native_handle())) {
        sawClientCert = true;
        seenFingerprint = common::sha256Hex(certDer(peer));
      }
      char buf[4096];
      stream.read_some(asio::buffer(buf), ec);
      asio::write(stream, asio::buffer(testing::rawResponse(200, {"Connection: close"}, "")), ec);
    });
    const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto client = build_pinned_client(address, std::nullopt, server.fingerprint,
                                      ClientIdentity{identity.certPem, identity.keyPem});
    ASSERT_TRUE(client) << client.error().message();
    auto r = getStatus(client->first, acceptor.local_endpoint().port());
    t.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(sawClientCert);
    EXPECT_EQ(seenFingerprint, identity.fingerprint);
  }
}

TEST(PinningTest, BrokenIdentity) {
  const Cert server = testing::makeCert();
  const Cert identity = testing::makeCert(KeyKind::Ed25519);
  const Cert other = testing::makeCert(KeyKind::Ed25519);
  // With a pin the identity must be usable.
  auto noPem = build_pinned_client("127.0.0.1:1", std::nullopt, server.fingerprint,
                                   ClientIdentity{identity.certPem, "garbage"});
  ASSERT_FALSE(noPem);
  EXPECT_EQ(noPem.error().message(), "no PEM block found");
  auto mismatch = build_pinned_client("127.0.0.1:1", std::nullopt, server.fingerprint,
                                      ClientIdentity{identity.certPem, other.keyPem});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("client auth config: "))
      << mismatch.error().message();
  auto badPin = build_pinned_client("127.0.0.1:1", std::nullopt, "abc", std::nullopt);
  ASSERT_FALSE(badPin);
  EXPECT_EQ(badPin.error().message(), "fingerprint must be 64 hex chars, got 3");
  // Without a pin a broken identity is dropped silently.
  auto lenient = build_pinned_client("127.0.0.1:1", std::nullopt, std::nullopt,
                                     ClientIdentity{identity.certPem, "garbage"});
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->first->tls()->hasClientCertificate());
}

TEST(PinningTest, SessionCookieSeedsTheJar) {
  auto built =
      build_server_client("127.0.0.1:4567", std::string("gatekeeperSession=abc"), std::nullopt);
  ASSERT_TRUE(built);
  auto jar = built->second;
  EXPECT_EQ(jar->cookiesFor(parseUrl("https://127.0.0.1:4567/api/x").value()),
            "gatekeeperSession=abc");
  EXPECT_EQ(jar->cookiesFor(parseUrl("https://127.0.0.1:4568/").value()),
            "gatekeeperSession=abc");  // cookies ignore ports
  EXPECT_FALSE(jar->cookiesFor(parseUrl("https://localhost:4567/").value()));

  auto withPath =
      build_server_client("127.0.0.1:4567", std::string("s=1; Path=/only"), std::nullopt);
  ASSERT_TRUE(withPath);
  EXPECT_FALSE(withPath->second->cookiesFor(parseUrl("https://127.0.0.1:4567/").value()));
  EXPECT_EQ(withPath->second->cookiesFor(parseUrl("https://127.0.0.1:4567/only/x").value()), "s=1");

  auto invalid = build_server_client("bad host:1", std::string("s=1"), std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("Invalid URL: ")) << invalid.error().message();
  EXPECT_TRUE(build_server_client("bad host:1", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace kessimbar::net
