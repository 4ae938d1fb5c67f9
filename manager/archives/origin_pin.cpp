#include "manager/archives/origin_pin.hpp"

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "manager/archives/git.hpp"

namespace kessimbar::manager {

common::Result<std::string> pinnedPubkeyFor(std::string_view certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
  if (!cert) return common::fail("parse certificate: not a DER certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (n <= 0) return common::fail("parse certificate: no public key");
  std::string spki(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return "sha256//" + common::base64Encode(common::asView(common::sha256(spki)));
}

common::Status pinOriginCertificate(const std::string& workDir, std::string_view url,
                                    std::string_view certDer) {
  auto pin = pinnedPubkeyFor(certDer);
  if (!pin) return common::fail(pin.error());
  const std::string section = "http." + std::string(url);
  if (auto st = runGit(workDir, {"config", section + ".pinnedPubkey", *pin}); !st) return st;
  return runGit(workDir, {"config", section + ".sslVerify", "false"});
}

}  // namespace kessimbar::manager
