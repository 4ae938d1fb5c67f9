// Measures GET /api/points on a device with 100 server instances and 100 registered checkouts
// against its floor: 100 sequential `git remote get-url origin` runs (the listing runs git once
// per instance), measured alternately in the same run; prints both medians and their ratio.
// The listing also reads two files per instance and verifies each checkout, so the ratio shows
// what the listing costs beyond the git runs it cannot avoid.
//
// usage: KESSIMBAR_INSTANCES_ROOT=<empty dir> points_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/api_context.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "manager/archives/git.hpp"
#include "manager/cli/daemon_client.hpp"
#include "manager/roots/bundle.hpp"

namespace {

using namespace kessimbar;
using namespace kessimbar::manager;
using Clock = std::chrono::steady_clock;
constexpr int kCount = 100;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool check(const common::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
  return st.has_value();
}

// A toolbox working copy with toolbox.json and, when given, an origin remote.
bool makeToolbox(const std::string& dir, const std::string& id, const std::string& origin) {
  if (!check(common::mkdirAll(dir, 0755), "mkdir")) return false;
  if (!check(common::writeFileMode(dir + "/toolbox.json",
                                   fmt::format(R"({{"id":"{}","name":"{}"}})", id, id), 0644),
             "toolbox.json")) {
    return false;
  }
  if (!check(runGit(dir, {"init", "-q"}), "git init")) return false;
  return origin.empty() || check(runGit(dir, {"remote", "add", "origin", origin}), "git remote");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto root = resolveInstancesRoot();
  if (!root) {
    std::fprintf(stderr, "instances root: %s\n", root.error().message().c_str());
    return 1;
  }
  auto ctx = bench::makeApiContext();
  if (!ctx) return 1;
  ctx->checkouts = std::make_shared<CheckoutRegistry>(*root + "/checkouts.json");

  std::vector<std::string> toolboxDirs;
  for (int i = 0; i < kCount; ++i) {
    const std::string serverId = fmt::format("srv{}", i);
    const std::string dir = common::pathJoin({*root, serverId, "toolbox"});
    if (!makeToolbox(dir, fmt::format("tb{}", i), "https://127.0.0.1:41250/git/tb")) return 1;
    if (!check(common::mkdirAll(*root + "/" + serverId + "/server", 0755), "mkdir") ||
        !check(common::writeFileMode(*root + "/" + serverId + "/server/config.json",
                                     fmt::format(R"({{"port":{},"role":"test"}})", 9000 + i),
                                     0644),
               "config.json")) {
      return 1;
    }
    ctx->registry->AddOfflineServer(serverId, 9000 + i, std::nullopt);
    toolboxDirs.push_back(dir);
  }
  for (int i = 0; i < kCount; ++i) {
    const std::string dir = fmt::format("{}/_bench_checkouts/co{}", *root, i);
    if (!makeToolbox(dir, fmt::format("co{}", i), "")) return 1;
    if (auto added = ctx->checkouts->Add({fmt::format("co{}", i), dir, "", 0}); !added) {
      std::fprintf(stderr, "register: %s\n", added.error().message().c_str());
      return 1;
    }
  }

  const int port = bench::serveApi(*ctx);
  if (port == 0) return 1;

  std::vector<double> listing, floor;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto resp = cli::localDaemonRequest(port, net::http::verb::get, "/api/points", "", false,
                                        std::chrono::seconds(120));
    listing.push_back(seconds(Clock::now() - start));
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "GET /api/points failed\n");
      return 1;
    }
    start = Clock::now();
    for (const auto& dir : toolboxDirs) {
      if (!runGitOutput(dir, {"remote", "get-url", "origin"})) {
        std::fprintf(stderr, "git remote get-url failed in %s\n", dir.c_str());
        return 1;
      }
    }
    floor.push_back(seconds(Clock::now() - start));
  }
  const double l = median(listing), f = median(floor);
  std::printf("GET /api/points (%d instances, %d checkouts): %.1f ms (median of %d)\n", kCount,
              kCount, l * 1000, rounds);
  std::printf("%d x git remote get-url origin:               %.1f ms\n", kCount, f * 1000);
  std::printf("ratio listing / floor: %.2f\n", l / f);
  ctx->server->stop(std::chrono::milliseconds(0));
  return 0;
}
