// Runs the benchmarks, then prints for every pair "<name>/ours" and "<name>/reference" the ratio
// of their times per iteration, so figures from different machines stay comparable.
#include <benchmark/benchmark.h>

#include <cstdio>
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
      double perIteration = r.GetAdjustedRealTime();
      times_[name.substr(0, slash)][name.substr(slash + 1)] = perIteration;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (ours / reference, lower is better):\n");
    for (const auto& [name, sides] : times_) {
      auto ours = sides.find("ours");
      auto ref = sides.find("reference");
      if (ours == sides.end() || ref == sides.end() || ref->second <= 0) continue;
      std::printf("  %-40s %.3f\n", name.c_str(), ours->second / ref->second);
    }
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
