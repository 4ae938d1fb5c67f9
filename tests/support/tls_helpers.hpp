// TLS helpers for tests: a throw-away certificate written to files, a free port (ports.hpp), and
// an HTTPS GET over loopback that accepts exactly the certificate of a given file (through the
// product's own pinned client).
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/x509.hpp"
#include "net/https_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_cert.hpp"

namespace kessimbar::testing {

// Writes a throw-away certificate and its key as PEM files; the key file gets 0600.
inline TestCert makeSelfSignedCert(const std::string& certPath, const std::string& keyPath) {
  TestCert cert = makeTestCert("kessimbar-test");
  if (!common::writeFileMode(certPath, cert.certPem, 0644) ||
      !common::writeFileMode(keyPath, cert.keyPem, 0600)) {
    throw std::runtime_error("cannot write " + certPath + " / " + keyPath);
  }
  return cert;
}

struct HttpsAnswer {
  int status = 0;
  std::string body;
};

// GET https://127.0.0.1:<port><path>, accepting only the certificate in `certPath`.
// nullopt when the connection or handshake fails or the server presents another certificate.
inline std::optional<HttpsAnswer> httpsGet(int port, const std::string& path,
                                           const std::string& certPath) {
  auto pem = common::readFile(certPath);
  if (!pem) return std::nullopt;
  net::ClientOptions options;
  if (auto block = common::x509::pemDecodeFirst(*pem)) {
    options.pinnedFingerprint = common::x509::fingerprint(block->bytes);
  }
  options.timeout = std::chrono::seconds(5);
  net::ClientRequest request;
  request.target = path;
  auto answer = net::httpsRequest("127.0.0.1", static_cast<std::uint16_t>(port), request, options);
  if (!answer) return std::nullopt;
  return HttpsAnswer{static_cast<int>(answer->status), answer->body};
}

// Polls httpsGet until it answers or `limit` passes (for servers that are starting).
inline std::optional<HttpsAnswer> httpsGetWhenUp(
    int port, const std::string& path, const std::string& certPath,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<HttpsAnswer> answer;
  eventually([&] { return (answer = httpsGet(port, path, certPath)).has_value(); }, limit,
             std::chrono::milliseconds(50));
  return answer;
}

}  // namespace kessimbar::testing
