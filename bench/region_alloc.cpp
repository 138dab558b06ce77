// Region allocation and release against glibc malloc/free on the same mix of
// request sizes, side by side in one run.
//
// churn: a working set of live blocks where each step frees one block and
//        allocates a new one of the next size in the mix.
// burst: allocate a batch of blocks, then free them all.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "vrn.h"

namespace {

constexpr size_t kRegionBytes = size_t{64} << 20;
constexpr size_t kLive = 4096;
constexpr size_t kMix = 1 << 16;

// Mostly small texts and records, some medium buffers, a few large ones.
const std::vector<uint32_t>& size_mix() {
  static const std::vector<uint32_t> mix = [] {
    std::vector<uint32_t> m(kMix);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& s : m) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      uint32_t r = static_cast<uint32_t>(x % 100);
      if (r < 70)
        s = 8 + static_cast<uint32_t>((x >> 8) % 57);  // 8..64
      else if (r < 95)
        s = 64 + static_cast<uint32_t>((x >> 8) % 449);  // 64..512
      else
        s = 512 + static_cast<uint32_t>((x >> 8) % 7681);  // 512..8192
    }
    return m;
  }();
  return mix;
}

struct RegionHeap {
  RegionHeap() : mem(kRegionBytes) { brp_malloc_init2(mem.data(), mem.size()); }
  void* alloc(size_t n) { return brp_malloc(mem.data(), n); }
  void release(void* p) { brp_free(mem.data(), p); }
  std::vector<unsigned char> mem;
};

struct GlibcHeap {
  void* alloc(size_t n) { return malloc(n); }
  void release(void* p) { free(p); }
};

template <typename Heap>
void churn(benchmark::State& state) {
  const auto& mix = size_mix();
  Heap heap;
  std::vector<void*> live(kLive);
  size_t k = 0;
  for (auto& p : live) p = heap.alloc(mix[k++ % kMix]);
  int64_t failed = 0;
  uint64_t slot = 12345;
  for (auto _ : state) {
    slot = slot * 6364136223846793005ull + 1442695040888963407ull;
    void*& p = live[(slot >> 33) % kLive];
    heap.release(p);
    p = heap.alloc(mix[k++ % kMix]);
    failed += p == nullptr;
    benchmark::DoNotOptimize(p);
  }
  for (void* p : live) heap.release(p);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
}

template <typename Heap>
void burst(benchmark::State& state) {
  const auto& mix = size_mix();
  Heap heap;
  std::vector<void*> batch(kLive);
  size_t k = 0;
  for (auto _ : state) {
    for (auto& p : batch) p = heap.alloc(mix[k++ % kMix]);
    for (void* p : batch) heap.release(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLive);
}

void BM_churn_region(benchmark::State& s) { churn<RegionHeap>(s); }
void BM_churn_glibc(benchmark::State& s) { churn<GlibcHeap>(s); }
void BM_burst_region(benchmark::State& s) { burst<RegionHeap>(s); }
void BM_burst_glibc(benchmark::State& s) { burst<GlibcHeap>(s); }

BENCHMARK(BM_churn_region);
BENCHMARK(BM_churn_glibc);
BENCHMARK(BM_burst_region);
BENCHMARK(BM_burst_glibc);

}  // namespace

BENCHMARK_MAIN();
