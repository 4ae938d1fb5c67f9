// The driver of every fuzz target: a small coverage-guided mutational fuzzer, and the corpus
// replay that `make test` runs.
//
//   fuzz_<target> replay <file or folder>...
//       runs each input once (folders: every file in them); exit 0 when all return.
//   fuzz_<target> fuzz <corpus folder> <output folder> [seconds] [max input bytes]
//       loads the corpus and the output's queue, then mutates inputs for the given time
//       (default 600 s): an input that reaches a new edge, or an edge a new number of times
//       (counts in powers of two), joins the queue. A crash saves its input as
//       <output>/crash-<n> and ends the run with the signal. Figures every 10 s and at the end.
//
// Coverage comes from GCC's -fsanitize-coverage=trace-pc, which calls __sanitizer_cov_trace_pc
// at the start of each basic block of the instrumented code: the fuzz build compiles the whole
// project that way except this file, which is built without coverage and sanitizer checks.
// Edges are pairs of consecutive blocks hashed into a 64 KiB map, cleared as it is read after
// each run. The replay build has no instrumentation and never fuzzes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace {

constexpr std::size_t kMapSize = 1u << 16;
// A plain array: the coverage hook must call nothing, and std::array's operator[] is an
// instrumented function when the optimiser leaves it out of line (it then calls the hook again).
alignas(64) std::uint8_t g_map[kMapSize] = {};
thread_local std::uintptr_t g_prev = 0;
bool g_instrumented = false;

// The input being run, for the crash handler.
const std::string* g_current = nullptr;
std::string g_crashDir;

}  // namespace

// Neither covered nor checked by the sanitizers: the hook runs from the sanitizer runtime's own
// start-up (through __asan_default_options) before its shadow memory exists.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::size_t edge = ((pc ^ g_prev) * 0x9E3779B97F4A7C15ull) >> 48;
  g_map[edge]++;
  g_prev = pc >> 1;
  g_instrumented = true;
}

// Sanitizer findings abort (so the crash handler saves the input); leaks are not findings here.
// A 16 MB quarantine (not 256) still holds every block one input frees while it runs, and keeps
// the allocator on warm memory: with the default, a run spends a third of its time in page
// faults on fresh memory.
extern "C" const char* __asan_default_options() {
  return "abort_on_error=1:detect_leaks=0:quarantine_size_mb=16";
}
extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:abort_on_error=1:print_stacktrace=1";
}

namespace {

void onCrash(int sig) {
  if (g_current && !g_crashDir.empty()) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/crash-%d", g_crashDir.c_str(), static_cast<int>(getpid()));
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, g_current->data(), g_current->size());
      ::close(fd);
      const char msg[] = "\nfuzz: crash input saved\n";
      (void)!::write(2, msg, sizeof msg - 1);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run(const std::string& input) {
  g_current = &input;
  kessimbar::fuzz::fuzzOne(input);
  g_current = nullptr;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files named, folders expanded one level, in name order.
std::vector<std::string> inputFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(p);
      continue;
    }
    std::vector<std::string> names;
    if (DIR* d = ::opendir(p.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string full = p + "/" + e->d_name;
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(full);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

int replay(const std::vector<std::string>& paths) {
  const auto files = inputFiles(paths);
  for (const auto& f : files) run(readWhole(f));
  std::printf("replayed %zu inputs\n", files.size());
  return files.empty() ? 1 : 0;
}

// Coverage: a bit per count class and edge, AFL's classes (1, 2, 3, 4-7, 8-15, 16-31, 32-127,
// 128+), looked up in a table built once.
struct CountClasses {
  std::uint8_t of[256];
  constexpr CountClasses() : of() {
    for (int n = 1; n < 256; ++n) {
      of[n] = n <= 3 ? static_cast<std::uint8_t>(1u << (n - 1))
              : n <= 7 ? 8 : n <= 15 ? 16 : n <= 31 ? 32 : n <= 127 ? 64 : 128;
    }
  }
};
constexpr CountClasses kCountClass;

class Fuzzer {
 public:
  Fuzzer(std::string out, std::size_t maxLen) : out_(std::move(out)), maxLen_(maxLen) {}

  // Runs an input and keeps it when it covers something new.
  bool tryInput(const std::string& input, bool save) {
    g_prev = 0;
    run(input);
    ++execs_;
    if (!collectCoverage()) return false;
    queue_.push_back(input);
    if (save) {
      // Named by content: a resumed run loads the queue again, and a counter would overwrite it.
      char name[32];
      std::snprintf(name, sizeof name, "/queue/id-%016zx", std::hash<std::string>{}(input));
      std::ofstream(out_ + name, std::ios::binary) << input;
    }
    return true;
  }

  // Folds the run's counts into what was seen and clears the map for the next run, in one pass
  // that skips the (mostly zero) map a cache line, then a word, at a time. Returns whether
  // anything was new.
  bool collectCoverage() {
    bool fresh = false;
    auto* words = reinterpret_cast<std::uint64_t*>(g_map);
    for (std::size_t line = 0; line < kMapSize / 64; ++line) {
      std::uint64_t* w = words + line * 8;
      if (!(w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7])) continue;
      for (std::size_t k = 0; k < 8; ++k) {
        if (!w[k]) continue;
        for (std::size_t i = line * 64 + k * 8; i < line * 64 + k * 8 + 8; ++i) {
          const std::uint8_t c = kCountClass.of[g_map[i]];
          if (c & ~seen_[i]) {
            if (!seen_[i]) ++edges_;
            seen_[i] |= c;
            fresh = true;
          }
        }
        w[k] = 0;
      }
    }
    return fresh;
  }

  int fuzz(const std::vector<std::string>& seeds, int seconds, const char* name) {
    std::memset(g_map, 0, sizeof g_map);  // what start-up covered belongs to no input
    for (const auto& s : seeds) tryInput(s.substr(0, maxLen_), false);
    if (queue_.empty()) queue_.push_back(std::string());
    if (!g_instrumented) {
      std::fprintf(stderr, "fuzz: this build has no coverage instrumentation (make fuzz)\n");
      return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    const auto end = start + std::chrono::seconds(seconds);
    for (;;) {
      for (int batch = 0; batch < 256; ++batch) {
        input_.assign(queue_[pick(queue_.size())]);  // reuses the buffer's capacity
        const int stacked = 1 + static_cast<int>(pick(8));
        for (int i = 0; i < stacked; ++i) mutate(input_);
        if (input_.size() > maxLen_) input_.resize(maxLen_);
        tryInput(input_, true);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport >= std::chrono::seconds(10) || now >= end) {
        lastReport = now;
        report(name, now - start);
      }
      if (now >= end) break;
    }
    std::printf("%s: executions %llu, queue %zu, edges %zu, crashes 0\n", name,
                static_cast<unsigned long long>(execs_), queue_.size(), edges_);
    return 0;
  }

 private:
  std::size_t pick(std::size_t n) {
    return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0;
  }

  void report(const char* name, std::chrono::steady_clock::duration elapsed) {
    const double s = std::chrono::duration<double>(elapsed).count();
    std::printf("%s: %.0f s, executions %llu (%.0f/s), queue %zu, edges %zu\n", name, s,
                static_cast<unsigned long long>(execs_), s > 0 ? execs_ / s : 0.0, queue_.size(),
                edges_);
    std::fflush(stdout);
  }

  void mutate(std::string& s) {
    static const char kInteresting[] = {'\0', '\x7f', '\x80', '\xff', '\n', '\r', ' ', '"',
                                        '\\', '{',    '}',    '[',    ']',  ':',  ',', '0',
                                        '9',  '-',    '.',    '/',    '%',  '=',  '&', 'e'};
    switch (pick(s.empty() ? 1 : 8)) {
      case 0: {  // insert random or interesting bytes
        const std::size_t at = pick(s.size() + 1);
        const std::size_t n = 1 + pick(4);
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) {
          bytes += pick(2) ? static_cast<char>(pick(256)) : kInteresting[pick(sizeof kInteresting)];
        }
        s.insert(at, bytes);
        break;
      }
      case 1:  // flip a bit
        s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 2:  // set an interesting byte
        s[pick(s.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 3:  // set a random byte
        s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 4: {  // delete a range
        const std::size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        break;
      }
      case 5: {  // duplicate a range somewhere
        const std::size_t at = pick(s.size());
        const std::string chunk = s.substr(at, 1 + pick(32));
        s.insert(pick(s.size() + 1), chunk);
        break;
      }
      case 6: {  // insert a piece of another queued input
        const std::string& other = queue_[pick(queue_.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        s.insert(pick(s.size() + 1), other, from, 1 + pick(64));
        break;
      }
      case 7: {  // add or subtract a small number on a byte
        char& c = s[pick(s.size())];
        c = static_cast<char>(c + static_cast<int>(pick(35)) - 17);
        break;
      }
    }
  }

  std::string out_;
  std::size_t maxLen_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::array<std::uint8_t, kMapSize> seen_{};
  std::vector<std::string> queue_;
  std::string input_;  // the input being mutated and run
  std::size_t edges_ = 0;
  std::uint64_t execs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* name = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
  if (mode == "replay" && argc > 2) {
    return replay(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (mode == "fuzz" && argc > 3) {
    const std::string out = argv[3];
    std::error_code ec;
    std::filesystem::create_directories(out + "/queue", ec);
    g_crashDir = out;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onCrash);
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 600;
    const std::size_t maxLen = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 64 * 1024;
    std::vector<std::string> seeds;
    for (const auto& f : inputFiles({argv[2], out + "/queue"})) seeds.push_back(readWhole(f));
    return Fuzzer(out, maxLen).fuzz(seeds, seconds > 0 ? seconds : 600, name);
  }
  std::fprintf(stderr,
               "usage: %s replay <file or folder>...\n"
               "       %s fuzz <corpus folder> <output folder> [seconds] [max input bytes]\n",
               name, name);
  return 2;
}
