// Lexical path normalisation: vrn_resolve_path against
// std::filesystem::path::lexically_normal on the same web paths, in one run.
// Prints a line per input set with the time ratio of the two.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "util/paths.h"
#include "vrn.h"

namespace {

// The list is built on the first call and lives until exit, so the benchmark registrations below
// can keep its address even though they run before main.
const std::vector<std::string>& typical_paths() {
  static const std::vector<std::string> paths = {
      "/var/www/site/./wp-content/../uploads//x.php",
      "/var/www/site/index.php",
      "/var/www/site/wp-includes/../wp-admin/./admin-ajax.php",
      "/home/user/public_html//wp-content/plugins/akz/inc/../lib/class-loader.php",
      "/var/www/site/wp-content/themes/t/./templates/../parts/header.php",
      "/srv/http/app/vendor/composer/../autoload_real.php",
  };
  return paths;
}

const std::vector<std::string>& long_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> v;
    std::string p = "/var/www/site";
    for (int i = 0; i < 40; ++i) {
      // Every fifth name carries a "/./" to drop, and every seventh is cancelled by the ".."
      // appended after it: i = 0 adds "/./dir0/../x", which normalises to "/x".
      p += (i % 5 == 0) ? "/./dir" + std::to_string(i) : "/component" + std::to_string(i);
      if (i % 7 == 0) p += "/../x";
    }
    v.push_back(p + "/file.php");  // about 600 characters
    std::string q = "/var/www";
    while (q.size() < 3800) q += "/uploads//2024/../2025/./img";
    // Each round adds 28 characters to the initial 8, so the loop stops after 136 rounds at 3,816,
    // and the file name makes it 3,822.
    v.push_back(q + "/a.php");
    return v;
  }();
  return paths;
}

void BM_ResolvePath(benchmark::State& state, const std::vector<std::string>* paths) {
  char out[vrn::kPathMax];
  for (auto _ : state) {
    // One iteration walks the whole set, so the reported time is per set; the item count set after
    // the loop gives the rate per path.
    for (const std::string& p : *paths) {
      benchmark::DoNotOptimize(vrn_resolve_path(p.c_str(), out));
      // The result is written to a buffer that nothing reads, so the clobber makes the compiler
      // treat those writes as observed.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths->size()));
}

void BM_LexicallyNormal(benchmark::State& state, const std::vector<std::string>* paths) {
  for (auto _ : state) {
    for (const std::string& p : *paths) {
      // The time includes building a path object from the string and allocating the result,
      // whereas vrn_resolve_path fills a caller's buffer.
      std::filesystem::path n = std::filesystem::path(p).lexically_normal();
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths->size()));
}

BENCHMARK_CAPTURE(BM_ResolvePath, typical, &typical_paths());
BENCHMARK_CAPTURE(BM_LexicallyNormal, typical, &typical_paths());
BENCHMARK_CAPTURE(BM_ResolvePath, long, &long_paths());
BENCHMARK_CAPTURE(BM_LexicallyNormal, long, &long_paths());

// Collects the per-item time of each run so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate rows such as mean or median, which appear with repetitions, are left out so that
      // they can't replace a measured time.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      double per = r.GetAdjustedRealTime();  // per iteration
      names_.push_back(r.benchmark_name());
      times_.push_back(per);
    }
  }
  void PrintRatios() const {
    for (const char* set : {"typical", "long"}) {
      // Zero means that no run was seen, as when a filter excludes one side; the ratio is then not
      // printed. With repetitions the last run wins.
      double ours = 0, std_fs = 0;
      for (size_t i = 0; i < names_.size(); ++i) {
        const std::string& n = names_[i];
        if (n.find(std::string("/") + set) == std::string::npos) continue;
        if (n.rfind("BM_ResolvePath", 0) == 0) ours = times_[i];
        if (n.rfind("BM_LexicallyNormal", 0) == 0) std_fs = times_[i];
      }
      if (ours > 0 && std_fs > 0) {
        std::printf("ratio %s: lexically_normal / vrn_resolve_path = %.1fx\n", set, std_fs / ours);
      }
    }
  }

 private:
  // Parallel to times_: the same index belongs to the same run.
  std::vector<std::string> names_;
  std::vector<double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both must agree on what they are given before they are timed.
  char out[vrn::kPathMax];
  for (const auto* set : {&typical_paths(), &long_paths()}) {
    for (const std::string& p : *set) {
      // A null result ends the program before any timing, while a differing result is reported on
      // stderr and the run goes on.
      if (vrn_resolve_path(p.c_str(), out) == nullptr) {
        std::fprintf(stderr, "resolve failed: %s\n", p.c_str());
        return 1;
      }
      std::string n = std::filesystem::path(p).lexically_normal().string();
      if (n != out) std::fprintf(stderr, "differs: %s -> %s vs %s\n", p.c_str(), out, n.c_str());
    }
  }
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
