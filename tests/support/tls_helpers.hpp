// TLS helpers for tests: a throw-away self-signed certificate, a free loopback port, and a
// minimal HTTPS GET over loopback that accepts exactly one expected certificate. Header-only;
// link OpenSSL (SSL and Crypto).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kessimbar::testing {

// Writes a self-signed EC P-256 certificate for 127.0.0.1/localhost (valid one day) and its
// key as PEM files; the key file gets 0600.
inline void makeSelfSignedCert(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kessimbar-test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("X509_sign");

  FILE* c = std::fopen(certPath.c_str(), "w");
  if (c == nullptr) throw std::runtime_error("cannot write " + certPath);
  PEM_write_X509(c, cert.get());
  std::fclose(c);
  FILE* k = std::fopen(keyPath.c_str(), "w");
  if (k == nullptr) throw std::runtime_error("cannot write " + keyPath);
  ::fchmod(fileno(k), 0600);
  PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
}

// A loopback TCP port that was free a moment ago (bound to port 0, then released).
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpsAnswer {
  int status = 0;
  std::string body;
};

// GET https://127.0.0.1:<port><path>. The server must present exactly the certificate in
// `certPath` (compared as DER). nullopt when the connection or handshake fails or the server
// presents another certificate.
inline std::optional<HttpsAnswer> httpsGet(int port, const std::string& path,
                                           const std::string& certPath) {
  FILE* f = std::fopen(certPath.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::unique_ptr<X509, decltype(&X509_free)> expected(PEM_read_X509(f, nullptr, nullptr, nullptr),
                                                       X509_free);
  std::fclose(f);
  if (!expected) return std::nullopt;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  std::optional<HttpsAnswer> answer;
  if (SSL_connect(ssl.get()) == 1) {
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl.get()),
                                                     X509_free);
    if (peer && X509_cmp(peer.get(), expected.get()) == 0) {
      const std::string req = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
      std::string raw;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
      const auto headerEnd = raw.find("\r\n\r\n");
      if (raw.starts_with("HTTP/1.1 ") && headerEnd != std::string::npos) {
        HttpsAnswer ans;
        ans.status = std::stoi(raw.substr(9, 3));
        std::string headers = raw.substr(0, headerEnd);
        std::string body = raw.substr(headerEnd + 4);
        // Node answers small bodies with chunked encoding; undo it.
        if (headers.find("Transfer-Encoding: chunked") != std::string::npos) {
          std::string plain;
          std::size_t pos = 0;
          for (;;) {
            std::size_t eol = body.find("\r\n", pos);
            if (eol == std::string::npos) break;
            std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
            if (size == 0) break;
            plain += body.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
          }
          body = plain;
        }
        ans.body = body;
        answer = ans;
      }
    }
    SSL_shutdown(ssl.get());
  }
  ::close(fd);
  return answer;
}

// Polls httpsGet until it answers or `limit` passes (for servers that are starting).
inline std::optional<HttpsAnswer> httpsGetWhenUp(int port, const std::string& path,
                                                 const std::string& certPath,
                                                 std::chrono::milliseconds limit =
                                                     std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto a = httpsGet(port, path, certPath)) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace kessimbar::testing
