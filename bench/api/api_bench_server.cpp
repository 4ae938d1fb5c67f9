// Starts the manager's HTTPS API (this build's routes, fresh stores and identity in a temporary
// instances root given by KESSIMBAR_INSTANCES_ROOT) on an ephemeral 127.0.0.1 port and keeps
// it running until standard input closes. Prints the port as its first line.
// usage: KESSIMBAR_INSTANCES_ROOT=<dir> api_bench_server
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "bench/support/api_context.hpp"

int main() {
  using namespace kessimbar;
  using namespace kessimbar::manager;
  auto ctx = bench::makeApiContext();
  if (!ctx) return 1;
  ctx->privateVaults = std::make_shared<vault::PrivateVaults>();
  ctx->pairing = std::make_shared<PairingCodes>();
  ctx->webFiles = std::make_shared<const WebFiles>();
  const int port = bench::serveApi(*ctx, 1024);
  if (port == 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  ctx->server->stop(std::chrono::milliseconds(0));
  return 0;
}
