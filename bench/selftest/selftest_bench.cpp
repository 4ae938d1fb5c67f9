// Measures what every start of kessimbar-manager pays for its self-test: the wall time of
// `kessimbar-manager version` (start-up, self-test, one command) against one DeriveKey with the
// vault parameters, measured alternately in the same run, and prints their ratio. A self-test
// that derived its two keys one after the other would give about 2; the figure to improve is
// that ratio, not the absolute times, which depend on the machine.
//
// usage: selftest_bench <path-to-kessimbar-manager> [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manager/vault/crypto.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `<manager> version` with its output discarded; the wall time, or a negative value when
// the command failed.
double timeVersion(const char* manager) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(manager), const_cast<char*>("version"), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, manager, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds(end - start);
}

double timeDerive() {
  using namespace kessimbar::manager::vault;
  Bytes salt(kSaltLen, 0x5a);
  auto start = Clock::now();
  auto key = DeriveKey("benchmark password", salt);
  auto end = Clock::now();
  if (!key) {
    std::fprintf(stderr, "selftest_bench: DeriveKey: %s\n", key.error().message().c_str());
    std::exit(1);
  }
  return seconds(end - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: selftest_bench <path-to-kessimbar-manager> [rounds]\n");
    return 2;
  }
  const char* manager = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (rounds < 1) rounds = 1;

  // Warm-up: page cache, dynamic loader, first-touch effects.
  if (timeVersion(manager) < 0) {
    std::fprintf(stderr, "selftest_bench: %s version failed\n", manager);
    return 1;
  }
  timeDerive();

  std::vector<double> version, derive;
  for (int i = 0; i < rounds; ++i) {
    double v = timeVersion(manager);
    if (v < 0) {
      std::fprintf(stderr, "selftest_bench: %s version failed\n", manager);
      return 1;
    }
    version.push_back(v);
    derive.push_back(timeDerive());
  }
  double mv = median(version), md = median(derive);
  std::printf("self-test benchmark (%d rounds, medians):\n", rounds);
  std::printf("  kessimbar-manager version        %.3f s\n", mv);
  std::printf("  one DeriveKey (reference)        %.3f s\n", md);
  std::printf("ratios (ours / reference, lower is better):\n");
  std::printf("  %-40s %.3f\n", "selftest/version-vs-derivekey", mv / md);
  return 0;
}
