// Lookups of 10,000 keys in the string map against std::unordered_map,
// for short keys (/0) and for long keys with a common 16-byte prefix (/1).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "containers/string_map.h"
#include "ratio_reporter.h"

namespace {

constexpr int kKeys = 10000;

// Kind 0: function-name keys, distinct within their first 16 bytes.
// Kind 1: script paths under one site: they share their first 16 bytes, and
// the map's hash reads no further, so they all fall into one bucket.
std::vector<std::string> make_keys(int kind) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) {
    keys.push_back(kind == 0 ? "fn_" + std::to_string(i * 7919) + "_call"
                             : "/var/www/site/wp-content/plugins/p" + std::to_string(i) + ".php");
  }
  return keys;
}

void BM_StringMapGet(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)));
  vrn::string_map<void*> m = {};
  for (auto& k : keys) vrn::map_set<void*>(&m, k.c_str(), &k);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrn::map_get(&m, keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
  map_deinit_(&m.base);
}
BENCHMARK(BM_StringMapGet)->Arg(0)->Arg(1);

void BM_UnorderedMapGet(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)));
  std::unordered_map<std::string, void*> m;
  for (auto& k : keys) m[k] = &k;
  size_t i = 0;
  for (auto _ : state) {
    // The library's callers hold C strings, so the lookup builds the key.
    benchmark::DoNotOptimize(m.find(keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapGet)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("BM_StringMapGet/0", "BM_UnorderedMapGet/0");
    r.print_ratio("BM_StringMapGet/1", "BM_UnorderedMapGet/1");
  });
}
