/*
 * Loads the manager's key pair from the instances root, or replaces it when it cannot be used.
 * loadOrCreateManagerCert sorts the files into three cases: both present and loading, which
 * returns at once; neither present, which generates silently; anything else, which moves the old
 * files aside, logs the reason and generates. Both successful paths return the loaded pair with
 * the fingerprint of its chain.
 */
#include "manager/trust/manager_cert.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "manager/roots/bundle.hpp"

namespace kessimbar::manager {

namespace x509 = common::x509;

std::string certFingerprint(const x509::TlsCertificate& cert) {
  return x509::chainFingerprint(cert.chain);
}

common::Result<ManagerIdentity> generateManagerCert(const std::string& certPath,
                                                    const std::string& keyPath) {
  auto made = x509::makeServerCert("kessimbar-manager", std::chrono::system_clock::now());
  if (!made) return common::fail(made.error());
  if (auto st = x509::writePEMPair(certPath, made->certDer, 0644, keyPath, made->keyDer, 0600);
      !st) {
    return common::fail(st.error());
  }
  // Reading the files back puts the new pair through the same load that the next start will use.
  auto pair = x509::loadX509KeyPair(certPath, keyPath);
  if (!pair) return common::fail(pair.error());
  // Computed before the move below: braces initialise cert first, so a fingerprint taken there
  // would read a moved-from chain.
  std::string fp = certFingerprint(*pair);
  return ManagerIdentity{std::move(*pair), std::move(fp)};
}

common::Result<ManagerIdentity> loadOrCreateManagerCert() {
  auto root = resolveInstancesRoot();
  if (!root) return common::fail(root.error());
  if (auto st = common::mkdirAll(*root, 0700); !st) return common::fail(st.error());
  const std::string certPath = common::pathJoin({*root, "manager-cert.pem"});
  const std::string keyPath = common::pathJoin({*root, "manager-key.pem"});

  const bool haveCert = common::exists(certPath);
  const bool haveKey = common::exists(keyPath);
  // Stays empty when neither file exists, so a first start renames nothing and logs nothing.
  std::string reason;
  if (haveCert && haveKey) {
    auto pair = x509::loadX509KeyPair(certPath, keyPath);
    if (pair) {
      std::string fp = certFingerprint(*pair);
      return ManagerIdentity{std::move(*pair), std::move(fp)};
    }
    reason = pair.error().message();
  } else if (haveCert || haveKey) {
    reason = haveCert ? "manager-key.pem is missing" : "manager-cert.pem is missing";
  }

  if (!reason.empty()) {
    // Keep what was there: the new pair changes the fingerprint peers have pinned.
    for (const std::string& path : {certPath, keyPath}) {
      // With half a pair, the missing file is skipped here; a failed rename stops before anything
      // is overwritten.
      if (common::exists(path) && std::rename(path.c_str(), (path + ".bak").c_str()) != 0) {
        return common::fail(common::Error::fromErrno("rename " + path, errno));
      }
    }
    common::log::printf(
        "manager identity: existing certificate pair unusable ({}); kept it as .bak and "
        "generating a new one (the fingerprint changes)",
        reason);
  }
  return generateManagerCert(certPath, keyPath);
}

}  // namespace kessimbar::manager
