// Costs on the per-call path of the request context and the counters: one
// timing add against a bare clock read, and filling the parameter table with
// ten values against copying the same bytes with memcpy; and recording one
// value longer than the table holds (kept whole in the per-call store)
// against lending it, which copies only the table's 1024 bytes.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <string>

#include "vrn.h"

namespace {

void BM_BareClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_BareClockGettime);

// savetimer + add_rule over a set of `range(0)` distinct ids, the way a check
// times each rule it tries.
void BM_TimingAdd(benchmark::State& state) {
  vrn_counter_saver_set_active(1, 1);
  vrn_counter_saver_reset();
  const uint32_t ids = static_cast<uint32_t>(state.range(0));
  uint32_t id = 0;
  for (auto _ : state) {
    uint64_t stamp = 0;
    vrn_counter_saver_savetimer(&stamp);
    benchmark::DoNotOptimize(vrn_counter_saver_add_rule(id + 1, stamp));
    id = (id + 1 == ids) ? 0 : id + 1;
  }
  state.counters["items"] = vrn_counter_saver_get_items();
  vrn_counter_saver_reset();
  vrn_counter_saver_set_active(0, 0);
}
BENCHMARK(BM_TimingAdd)->Arg(1)->Arg(100)->Arg(1000);

// Timing switched off: what the checks pay when the host does not time.
void BM_TimingAddInactive(benchmark::State& state) {
  vrn_counter_saver_set_active(0, 0);
  for (auto _ : state) {
    uint64_t stamp = 0;
    vrn_counter_saver_savetimer(&stamp);
    benchmark::DoNotOptimize(vrn_counter_saver_add_rule(7, stamp));
  }
}
BENCHMARK(BM_TimingAddInactive);

std::string values[10];

void fill_values(int len) {
  for (int i = 0; i < 10; ++i) values[i] = std::string(static_cast<size_t>(len), static_cast<char>('a' + i));
}

void BM_ParamTableFill10(benchmark::State& state) {
  fill_values(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vrn_free_func_params_new();
    for (const std::string& v : values) vrn_add_func_param_new(v.data(), v.size());
    benchmark::DoNotOptimize(vrn_get_params_new_raw(9));
  }
  vrn_free_func_params_new();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 * state.range(0));
}
BENCHMARK(BM_ParamTableFill10)->Arg(16)->Arg(256)->Arg(1024);

// The simpler alternative: memcpy of the same ten values into ten buffers.
void BM_MemcpyTen(benchmark::State& state) {
  fill_values(static_cast<int>(state.range(0)));
  static char dest[10][1035];
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) memcpy(dest[i] + 8, values[i].data(), values[i].size() + 1);
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 * state.range(0));
}
BENCHMARK(BM_MemcpyTen)->Arg(16)->Arg(256)->Arg(1024);

// One value of range(0) bytes: copied whole into the per-call store (the
// table keeps its first 1024 bytes either way).
void BM_AddLongValueCopied(benchmark::State& state) {
  std::string v(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    vrn_free_func_params_new();
    benchmark::DoNotOptimize(vrn_add_func_param_new(v.data(), v.size()));
  }
  vrn_free_func_params_new();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AddLongValueCopied)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

// The same value lent: read where the caller keeps it.
void BM_AddLongValueLent(benchmark::State& state) {
  std::string v(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    vrn_free_func_params_new();
    benchmark::DoNotOptimize(vrn_add_func_param_lent(v.data(), v.size()));
  }
  vrn_free_func_params_new();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AddLongValueLent)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
