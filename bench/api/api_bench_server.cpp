// Starts the manager's HTTPS API (this build's routes, fresh stores and identity in a temporary
// instances root given by KESSIMBAR_INSTANCES_ROOT) on an ephemeral 127.0.0.1 port and keeps
// it running until standard input closes. Prints the port as its first line.
// usage: KESSIMBAR_INSTANCES_ROOT=<dir> api_bench_server
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "manager/api/api.hpp"

int main() {
  using namespace kessimbar;
  using namespace kessimbar::manager;
  auto id = loadOrCreateManagerCert();
  if (!id) {
    std::fprintf(stderr, "identity: %s\n", id.error().message().c_str());
    return 1;
  }
  auto ctx = std::make_unique<ApiContext>();
  RegistryOptions ro;
  ro.sweepPeriod = std::chrono::milliseconds(0);
  ctx->registry = std::make_shared<ServerRegistry>(ro);
  ctx->privateVaults = std::make_shared<vault::PrivateVaults>();
  ctx->pairing = std::make_shared<PairingCodes>();
  ctx->identity = *id;
  ctx->certFingerprint = id->fingerprint;
  ctx->webFiles = std::make_shared<const WebFiles>();
  installAPIRoutes(*ctx);
  ApiListenOptions lo;
  lo.ports = {0};
  lo.address = "127.0.0.1";
  lo.maxConnections = 1024;
  auto port = startAPI(*ctx, ctx->identity, lo);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 1;
  }
  ctx->httpPort = *port;
  std::printf("%d\n", *port);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  ctx->server->stop(std::chrono::milliseconds(0));
  return 0;
}
