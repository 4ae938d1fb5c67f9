#include "manager/trust/cert.hpp"

#include <chrono>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace kessimbar::manager {

common::Status generateCert(const std::string& serverDir, std::string_view serverId) {
  // The server folder holds what the server's tarball or repository brought, which may include
  // links: neither the folder nor the files are ever reached through one.
  if (auto st = common::mkdirAllBelow({serverDir, "certs"}, 0755); !st) return st;
  common::log::printf("launch: generating self-signed cert (CN=kessimbar-{})", serverId);

  auto made = common::x509::makeServerCert(fmt::format("kessimbar-{}", serverId),
                                           std::chrono::system_clock::now());
  if (!made) return common::fail(made.error());
  return common::x509::writePEMPair(common::PathBelow{serverDir, "certs/cert.pem"}, made->certDer,
                                    0644, common::PathBelow{serverDir, "certs/key.pem"},
                                    made->keyDer, 0600);
}

}  // namespace kessimbar::manager
