#include "bench/support/api_context.hpp"

#include <chrono>
#include <cstdio>

namespace kessimbar::bench {

std::unique_ptr<manager::ApiContext> makeApiContext() {
  auto id = manager::loadOrCreateManagerCert();
  if (!id) {
    std::fprintf(stderr, "identity: %s\n", id.error().message().c_str());
    return nullptr;
  }
  auto ctx = std::make_unique<manager::ApiContext>();
  manager::RegistryOptions ro;
  ro.sweepPeriod = std::chrono::milliseconds(0);
  ctx->registry = std::make_shared<manager::ServerRegistry>(ro);
  ctx->identity = *id;
  ctx->certFingerprint = id->fingerprint;
  return ctx;
}

int serveApi(manager::ApiContext& ctx, std::size_t maxConnections) {
  manager::installAPIRoutes(ctx);
  manager::ApiListenOptions lo;
  lo.ports = {0};
  lo.address = "127.0.0.1";
  lo.maxConnections = maxConnections;
  auto port = manager::startAPI(ctx, ctx.identity, lo);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message().c_str());
    return 0;
  }
  return *port;
}

}  // namespace kessimbar::bench
