// Runs the benchmarks, then prints for every pair "<name>/ours" and "<name>/reference" the ratio
// of their times per iteration, so figures from different machines stay comparable. When
// BENCH_SUMMARY names a file, each pair is also appended to it as one line of bench/run's
// summary table (bench/summary.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      auto slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      // Nanoseconds, whatever unit the benchmark reports in.
      double perIteration =
          r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
      times_[name.substr(0, slash)][name.substr(slash + 1)] = perIteration;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (ours / reference, lower is better):\n");
    const char* summaryPath = std::getenv("BENCH_SUMMARY");
    std::FILE* summary = summaryPath != nullptr && *summaryPath != '\0'
                             ? std::fopen(summaryPath, "a")
                             : nullptr;
    for (const auto& [name, sides] : times_) {
      auto ours = sides.find("ours");
      auto ref = sides.find("reference");
      if (ours == sides.end() || ref == sides.end() || ref->second <= 0) continue;
      std::printf("  %-40s %.3f\n", name.c_str(), ours->second / ref->second);
      if (summary != nullptr) {
        std::fprintf(summary, "%s (time per call)\t%.0f ns\treference\t%.0f ns\t%.3f\tlower (ours/peer)\n",
                     name.c_str(), ours->second, ref->second, ours->second / ref->second);
      }
    }
    if (summary != nullptr) std::fclose(summary);
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
