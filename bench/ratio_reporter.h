// Console reporter that also remembers each benchmark's time per iteration,
// so that a benchmark program can print how two variants compare.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <string>

namespace vrn_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        cpu_times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<a> / <b> = ratio" for two benchmark names (as shown in the table).
  void print_ratio(const std::string& a, const std::string& b) const {
    auto ia = times_.find(a), ib = times_.find(b);
    if (ia == times_.end() || ib == times_.end() || ib->second == 0) return;
    printf("ratio %s / %s = %.3f\n", a.c_str(), b.c_str(), ia->second / ib->second);
  }
  // The same over CPU time, steadier than wall time on a loaded machine.
  void print_cpu_ratio(const std::string& a, const std::string& b) const {
    auto ia = cpu_times_.find(a), ib = cpu_times_.find(b);
    if (ia == cpu_times_.end() || ib == cpu_times_.end() || ib->second == 0) return;
    printf("cpu ratio %s / %s = %.3f\n", a.c_str(), b.c_str(), ia->second / ib->second);
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

// Runs the registered benchmarks with a RatioReporter, then calls `after`.
template <typename F>
int run_with_ratios(int argc, char** argv, F after) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  after(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vrn_bench
