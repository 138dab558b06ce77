// Lookups in the string map against std::unordered_map, for keys that differ
// early (/0) and for script paths under one 16-byte hosting prefix (/1:
// "/var/www/vhosts/", the layout of common hosting panels), at 10,000 and
// 100,000 keys. The map's own hash reads only the first 16 bytes, so the
// prefixed keys all share one bucket; the map's index answers them.
// ChainWalk is the same map with its index dropped: every lookup walks the
// shared chain, as lookups did before maps had an index.
//
// SetCurrentScript times vrn_set_cur_php_fname (which finds the script's
// whitelist entry) with 10,000 whitelisted scripts, under one prefix and
// under distinct ones, with and without the whitelist map's index.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "builder/install.h"
#include "builder/whitelist_writer.h"
#include "containers/map_index.h"
#include "containers/string_map.h"
#include "rules/global_copy.h"
#include "vrn.h"

namespace {

// Kind 0: keys distinct within their first 16 bytes. Kind 1: one prefix of
// exactly 16 bytes.
std::vector<std::string> make_keys(int kind, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; i++) {
    keys.push_back(kind == 0 ? "/s" + std::to_string(i * 7919) + "/httpdocs/index.php"
                             : "/var/www/vhosts/s" + std::to_string(i) + "/httpdocs/index.php");
  }
  return keys;
}

void map_get_loop(benchmark::State& state, bool drop_index) {
  auto keys = make_keys(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  vrn::string_map<void*> m = {};
  for (auto& k : keys) vrn::map_set<void*>(&m, k.c_str(), &k);
  if (drop_index) vrn::map_index_drop(&m.base);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrn::map_get(&m, keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
  map_deinit_(&m.base);
}

void BM_StringMapGet(benchmark::State& state) { map_get_loop(state, false); }
void BM_ChainWalk(benchmark::State& state) { map_get_loop(state, true); }
BENCHMARK(BM_StringMapGet)->Args({0, 10000})->Args({1, 10000})->Args({0, 100000})->Args({1, 100000});
BENCHMARK(BM_ChainWalk)->Args({0, 10000})->Args({1, 10000});

void BM_UnorderedMapGet(benchmark::State& state) {
  auto keys = make_keys(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::unordered_map<std::string, void*> m;
  for (auto& k : keys) m[k] = &k;
  size_t i = 0;
  for (auto _ : state) {
    // The library's callers hold C strings, so the lookup builds the key.
    benchmark::DoNotOptimize(m.find(keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapGet)->Args({0, 10000})->Args({1, 10000})->Args({0, 100000})->Args({1, 100000});

// A data directory with empty rules and a whitelist of `count` scripts.
std::vector<std::string> load_whitelist(int kind, int count) {
  static std::string root = [] {
    char tmpl[] = "/tmp/vrn-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    return std::string(tmpl);
  }();
  auto keys = make_keys(kind, count);
  std::vector<vrn::builder::WhitelistRecord> records;
  for (auto& k : keys) records.push_back({k, {1001}});
  std::string bytes, err;
  vrn::builder::DataDir d(root);
  if (!vrn::builder::make_whitelist_v4(records, &bytes) || !d.make_lock_file() ||
      !d.install_rules(vrn::builder::RulesSpec{}, vrn::builder::RulesPlace::plain, {}, &err) ||
      !vrn::builder::install_whitelist(root + "/rules_whitelist", bytes))
    abort();
  vrn_free_global_copy();
  if (vrn_set_data_directory(root.c_str()) != 0 || vrn_make_global_copy(nullptr) != 0) abort();
  return keys;
}

void set_script_loop(benchmark::State& state, bool drop_index) {
  auto keys = load_whitelist(static_cast<int>(state.range(0)), 10000);
  if (drop_index) vrn::map_index_drop(&vrn::global_copy::root()->whitelist.base);
  size_t i = 0;
  for (auto _ : state) {
    vrn_set_cur_php_fname(keys[i].c_str(), nullptr, 1);
    if (++i == keys.size()) i = 0;
  }
  vrn_free_global_copy();
}
void BM_SetCurrentScript(benchmark::State& state) { set_script_loop(state, false); }
void BM_SetCurrentScriptChainWalk(benchmark::State& state) { set_script_loop(state, true); }
BENCHMARK(BM_SetCurrentScript)->Arg(0)->Arg(1);
BENCHMARK(BM_SetCurrentScriptChainWalk)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  return vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("BM_StringMapGet/1/10000", "BM_StringMapGet/0/10000");
    r.print_ratio("BM_StringMapGet/1/100000", "BM_StringMapGet/0/100000");
    r.print_ratio("BM_StringMapGet/1/10000", "BM_UnorderedMapGet/1/10000");
    r.print_ratio("BM_StringMapGet/1/100000", "BM_UnorderedMapGet/1/100000");
    r.print_ratio("BM_ChainWalk/1/10000", "BM_StringMapGet/1/10000");
    r.print_ratio("BM_SetCurrentScript/1", "BM_SetCurrentScript/0");
    r.print_ratio("BM_SetCurrentScriptChainWalk/1", "BM_SetCurrentScript/1");
  });
}
