/*
 * Exercises the TLS rules over real loopback connections. The server tests start the project's
 * HTTPS server and probe it with deliberately permissive OpenSSL clients, so that a refusal comes
 * from the server's side. The client test turns this round: a small permissive server meets the
 * project's own client and its pinned context. Most cases go through handshake, which connects,
 * sends one request and hands back what was negotiated, the answer and the session.
 */
#include "net/tls_settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/https_client.hpp"
#include "net/https_server.hpp"
#include "net/pinning.hpp"
#include "net/router.hpp"
#include "tests/support/test_cert.hpp"

namespace kessimbar::net {
namespace KESSIMBAR_TEST_FILE_NS {

using testing::KeyKind;
using testing::TestCert;

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// A client context that offers whatever the test asks for, weak suites included.
CtxPtr looseClient(int maxVersion) {
  // Security level 0 lifts OpenSSL's own limits on weak suites and old protocols. At a higher
  // level the client itself could drop them, and a failed handshake would say nothing about the
  // server.
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  // Verification is off because the test certificates have no chain this client could check.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

void useIdentity(SSL_CTX* ctx, const TestCert& cert) {
  BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
  BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and the key, so the frees below
  // release only those of this function.
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, x), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, k), 1);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
}

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a server that wrongly stays silent fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With ok false the other fields keep their defaults, so a refused handshake has no suite, answer
// or session to look at.
struct Outcome {
  bool ok = false;
  std::string suite;
  std::string version;
  bool resumed = false;
  std::string answer;  // everything the server sent back to "GET /who"
  SessionPtr session{nullptr, SSL_SESSION_free};
};

// One handshake from `ctx`, then (when it succeeded) one request whose answer is kept, so that
// a TLS 1.3 server's session ticket has arrived before the session is taken.
Outcome handshake(std::uint16_t port, SSL_CTX* ctx, SSL_SESSION* resume = nullptr,
                  const std::function<void(SSL*)>& prepare = {}) {
  Outcome out;
  int fd = connectLoopback(port);
  if (fd < 0) return out;
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and it is closed
  // separately at the end.
  SSL_set_fd(ssl, fd);
  // The session to resume and the caller's preparation must be in place before SSL_connect sends
  // its first message.
  if (resume != nullptr) SSL_set_session(ssl, resume);
  if (prepare) prepare(ssl);
  out.ok = SSL_connect(ssl) == 1;
  if (out.ok) {
    out.suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    out.version = SSL_get_version(ssl);
    out.resumed = SSL_session_reused(ssl) == 1;
    const std::string req = "GET /who HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    // Reads until the server ends the connection, which the "Connection: close" header asks for.
    // TLS 1.3 tickets come after the handshake and are taken in during these reads.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
      out.answer.append(buf, static_cast<std::size_t>(n));
    // get1 adds a reference, so the session stays valid after SSL_free and can be offered on a
    // later connection.
    out.session.reset(SSL_get1_session(ssl));
    // A connection ended without its close alert would mark the session as not resumable.
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return out;
}

class TlsSettingsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the client's certificate fingerprint, which lets the resumption test see from the
    // outside what a handler gets.
    router.handle("/who", [](Request& r, ResponseWriter& w) {
      (void)w.send(200, {}, "fp=" + r.clientFingerprint());
    });
  }

  // Listens on loopback only. The tests read the actual port from the returned server, and a
  // failed start gives nullptr, which they assert on before use.
  std::unique_ptr<HttpsServer> start(const TestCert& cert) {
    ServerOptions o;
    o.address = "127.0.0.1";
    o.certPem = cert.certPem;
    o.keyPem = cert.keyPem;
    auto s = HttpsServer::start(std::move(o), router.handler());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  Router router;
};

// Every TLS 1.2 suite the library knows is offered on its own: only ECDHE with AES-GCM or
// ChaCha20-Poly1305 gets through (for the certificate's key type).
TEST_F(TlsSettingsServerTest, OnlyEcdheAeadSuitesAreAcceptedOverTls12) {
  const std::set<std::string> allowed = {
      "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-RSA-AES256-GCM-SHA384",
      "ECDHE-RSA-CHACHA20-POLY1305",   "ECDHE-ECDSA-AES128-GCM-SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"};
  std::vector<std::string> suites;
  {
    CtxPtr all = looseClient(TLS1_2_VERSION);
    // ALL leaves out the suites without encryption; COMPLEMENTOFALL adds them, so that these are
    // tried as well.
    ASSERT_EQ(SSL_CTX_set_cipher_list(all.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0"), 1);
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(all.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      // The context's list also holds TLS 1.3 suites, which are configured through a separate call
      // and cannot be selected by a TLS 1.2 cipher string.
      if (std::string_view(SSL_CIPHER_get_version(c)) != "TLSv1.3") {
        suites.emplace_back(SSL_CIPHER_get_name(c));
      }
    }
  }
  // Static-RSA, CBC with SHA-1 and finite-field DHE suites are among those offered.
  for (const char* weak :
       {"AES256-GCM-SHA384", "AES128-SHA", "ECDHE-RSA-AES128-SHA", "DHE-RSA-AES128-GCM-SHA256"}) {
    // If the library lacked these, the loop below would pass without having tried a single weak
    // suite of that sort.
    EXPECT_NE(std::find(suites.begin(), suites.end(), weak), suites.end()) << weak;
  }

  for (KeyKind kind : {KeyKind::Rsa, KeyKind::Ec}) {
    // The dashes on both sides keep the words apart: "-RSA-" is found in
    // "ECDHE-RSA-AES128-GCM-SHA256" but not in "ECDHE-ECDSA-AES128-GCM-SHA256".
    const std::string keyWord = kind == KeyKind::Rsa ? "-RSA-" : "-ECDSA-";
    auto server = start(testing::makeCert(kind));
    ASSERT_TRUE(server);
    int accepted = 0;
    for (const auto& suite : suites) {
      CtxPtr client = looseClient(TLS1_2_VERSION);
      // With one suite on offer, a completed handshake can only have used that one, and a refusal
      // is down to it alone.
      ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), (suite + ":@SECLEVEL=0").c_str()), 1)
          << suite;
      Outcome o = handshake(server->port(), client.get());
      // An allowed suite still fails when it needs the other key type, since the server holds one
      // certificate at a time.
      const bool expected = allowed.contains(suite) && suite.find(keyWord) != std::string::npos;
      EXPECT_EQ(o.ok, expected) << suite << keyWord;
      if (o.ok) {
        ++accepted;
        EXPECT_EQ(o.suite, suite);
        EXPECT_EQ(o.version, "TLSv1.2");
        EXPECT_NE(o.answer.find("200 OK"), std::string::npos) << suite << "\n" << o.answer;
      }
    }
    // Of the six allowed suites, three fit each key type: two with AES-GCM and one with
    // ChaCha20-Poly1305. The count also catches a library build in which one of them is missing
    // from the offered list.
    EXPECT_EQ(accepted, 3) << keyWord;
  }
}

TEST_F(TlsSettingsServerTest, ProtocolVersions) {
  auto server = start(testing::makeCert(KeyKind::Rsa));
  ASSERT_TRUE(server);
  struct Case {
    int version;
    const char* suites;  // TLS 1.3 suites, or the cipher list of older versions
    bool accepted;
  };
  const Case cases[] = {
      {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
      {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
      {TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
      {TLS1_VERSION, "ALL:@SECLEVEL=0", false},
  };
  for (const auto& c : cases) {
    CtxPtr client = looseClient(c.version);
    // Raising the minimum to the maximum leaves a single version on offer, so the client cannot
    // fall back to another one and hide a refusal.
    SSL_CTX_set_min_proto_version(client.get(), c.version);
    // OpenSSL keeps TLS 1.3 suites apart from the older cipher list, hence the two calls.
    if (c.version == TLS1_3_VERSION) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(client.get(), c.suites), 1);
    } else {
      ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.suites), 1);
    }
    Outcome o = handshake(server->port(), client.get());
    EXPECT_EQ(o.ok, c.accepted) << c.version << " " << c.suites;
    if (o.ok) {
      EXPECT_EQ(o.suite, c.suites);
    }
  }
}

TEST_F(TlsSettingsServerTest, RenegotiationIsRefused) {
  auto server = start(testing::makeCert(KeyKind::Rsa));
  ASSERT_TRUE(server);
  // Capped at TLS 1.2 because TLS 1.3 has no renegotiation to refuse.
  CtxPtr client = looseClient(TLS1_2_VERSION);
  int fd = connectLoopback(server->port());
  ASSERT_GE(fd, 0);
  SSL* ssl = SSL_new(client.get());
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  // This call only schedules the renegotiation and is expected to succeed; the handshake on the
  // next line carries it out and has to fail.
  ASSERT_EQ(SSL_renegotiate(ssl), 1);
  EXPECT_NE(SSL_do_handshake(ssl), 1);
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

// A client that reconnects resumes its session (by session id over TLS 1.2, by ticket over
// TLS 1.3), and the handler still sees the client certificate of the first handshake.
TEST_F(TlsSettingsServerTest, ReconnectingClientsResumeWithTheirCertificate) {
  auto server = start(testing::makeCert(KeyKind::Rsa));
  ASSERT_TRUE(server);
  const TestCert identity = testing::makeCert(KeyKind::Ec);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    CtxPtr client = looseClient(version);
    // Pins the client to one version, so each round tests the resumption method of that version
    // alone.
    SSL_CTX_set_min_proto_version(client.get(), version);
    useIdentity(client.get(), identity);
    Outcome first = handshake(server->port(), client.get());
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.resumed);
    ASSERT_TRUE(first.session);
    // Uses the same client context but a new connection, with the first session on offer.
    Outcome second = handshake(server->port(), client.get(), first.session.get());
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.resumed);
    // A resumed handshake does not send the client certificate again, so the fingerprint seen here
    // must come from the stored session.
    EXPECT_NE(second.answer.find("fp=" + identity.fingerprint), std::string::npos) << second.answer;
  }
}

// A bare TLS server of the test's own, offering only the suites it is given over TLS 1.2.
class OneShotServer {
 public:
  // Binds to port 0, lets the kernel choose a port and reads it back. The socket is already
  // listening when the thread starts, so a client may connect as soon as the constructor returns,
  // even before accept4 runs.
  OneShotServer(const TestCert& cert, const std::string& suites)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_set_security_level(ctx_.get(), 0);
    // Without this cap, a TLS 1.3 handshake could succeed with suites that the given list does not
    // control.
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_.get(), suites.c_str());
    useIdentity(ctx_.get(), cert);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, fd);
      handshook_ = SSL_accept(ssl) == 1;
      // Reads once, sends a fixed empty 200 and closes, which is enough for a client to count the
      // server as reached.
      if (handshook_) {
        char buf[4096];
        (void)SSL_read(ssl, buf, sizeof buf);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    });
  }
  // Shutting down the listening socket wakes accept4 on Linux when no client ever came; otherwise
  // the join would wait forever. The descriptor is closed only once the thread has stopped using
  // it.
  ~OneShotServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  // After the one connection has ended.
  bool handshook() {
    // The join also makes the thread's write to handshook_ visible here, so the plain bool needs
    // no lock. A second call skips the join.
    if (thread_.joinable()) thread_.join();
    return handshook_;
  }

 private:
  CtxPtr ctx_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool handshook_ = false;
};

// The project's clients hold to the same suites: a server that offers only weak ones is
// refused, one with an allowed suite is reached.
TEST(TlsSettingsClientTest, ClientsRefuseServersWithoutEcdheAead) {
  const TestCert cert = testing::makeCert(KeyKind::Rsa);
  struct Case {
    const char* serverSuites;
    bool reached;
  };
  // The refused list covers both halves of the rule: AEAD suites without ECDHE (static RSA and
  // DHE) and ECDHE suites without AEAD (CBC).
  const Case cases[] = {
      {"AES256-GCM-SHA384:AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:DHE-RSA-AES128-"
       "GCM-SHA256",
       false},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverSuites);
    {
      // Each server takes one connection, so both client paths below get their own.
      OneShotServer server(cert, c.serverSuites);
      ClientRequest req;
      req.target = "/";
      ClientOptions opts;
      opts.pinnedFingerprint = cert.fingerprint;
      opts.timeout = std::chrono::seconds(10);
      auto answer = httpsRequest("127.0.0.1", server.port(), req, opts);
      EXPECT_EQ(answer.has_value(), c.reached) << (answer ? "" : answer.error().message());
      // Checked on the server's side too, so that an error after a completed handshake is not
      // taken for a refusal.
      EXPECT_EQ(server.handshook(), c.reached);
    }
    {
      OneShotServer server(cert, c.serverSuites);
      auto config = pinned_tls_config(cert.fingerprint);
      ASSERT_TRUE(config) << config.error().message();
      // prepare receives a pointer to this state, so it has to outlive the handshake.
      TlsConnState state;
      Outcome o = handshake(server.port(), (*config)->context().native_handle(), nullptr,
                            [&](SSL* ssl) { (*config)->prepare(ssl, "127.0.0.1", &state); });
      EXPECT_EQ(o.ok, c.reached) << state.refusal;
      EXPECT_EQ(server.handshook(), c.reached);
    }
  }
}

}  // namespace
}  // namespace kessimbar::net
