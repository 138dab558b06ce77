// Restoring dumps. A 64 MiB rules-like region (blocks of 16 to 240 bytes,
// each holding a pointer to an earlier block, about 480 000 pointer words)
// is dumped once; then, side by side:
//   RestoreDump        brp_restore_dump + free of the 64 MiB dump
//   PlainRead          open + read of the same file into a buffer kept
//                      between runs + close: the floor
//   PlainReadFresh     the same read into a freshly allocated buffer, as a
//                      restore must use
//   RestoreMmapDump    brp_restore_mmap_dump + mmapdumpfile_free of the
//                      mapped dumps made from 1 MiB and 64 MiB regions
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "shared-storage/dumper/dump_key.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

struct Files {
  std::string dir;
  std::string dump64, mapped1, mapped64;
  uint64_t dump64_size = 0;
  uint64_t pointers64 = 0;
};

// Builds the same region at two addresses and dumps it; returns the number
// of pointer words in the file.
uint64_t make_dump(uint64_t size, const std::string& path) {
  uint8_t* a = static_cast<uint8_t*>(calloc(1, size));
  uint8_t* b = static_cast<uint8_t*>(calloc(1, size));
  for (uint8_t* r : {a, b}) {
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 4);
    uint32_t seed = 12345;
    uint8_t* prev = nullptr;
    for (;;) {
      seed = seed * 1103515245u + 12345u;
      uint64_t n = 16 + (seed >> 8) % 225;
      uint8_t* p = static_cast<uint8_t*>(brp_malloc(r, n));
      if (p == nullptr) break;
      vrn::store_ptr(p, prev ? prev : p);
      for (uint64_t i = 8; i < n; ++i) p[i] = static_cast<uint8_t>('a' + (seed + i) % 26);
      prev = p;
    }
    brp_set_pointer_to_number(r, 0, prev);
  }
  if (brp_dump_area(a, b, path.c_str(), vrn::rules_dump_key) != 0) abort();
  free(a);
  free(b);
  uint8_t head[21];
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || read(fd, head, sizeof head) != 21) abort();
  close(fd);
  return vrn::load_u64(head + 13);
}

Files& files() {
  static Files f = [] {
    Files f;
    char tmpl[] = "/tmp/vrn-bench-dump-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    f.dir = tmpl;
    f.dump64 = f.dir + "/r64.rules";
    f.mapped64 = f.dir + "/r64.rulesdump";
    f.mapped1 = f.dir + "/r1.rulesdump";
    const std::string dump1 = f.dir + "/r1.rules";
    f.pointers64 = make_dump(64ull << 20, f.dump64);
    make_dump(1ull << 20, dump1);
    if (brp_create_mmap_dump(f.dump64.c_str(), f.mapped64.c_str()) != 0) abort();
    if (brp_create_mmap_dump(dump1.c_str(), f.mapped1.c_str()) != 0) abort();
    struct stat st;
    stat(f.dump64.c_str(), &st);
    f.dump64_size = static_cast<uint64_t>(st.st_size);
    return f;
  }();
  return f;
}

void BM_RestoreDump(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    void* r = brp_restore_dump(f.dump64.c_str(), vrn::rules_dump_key);
    if (r == nullptr) {
      state.SkipWithError("restore failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    free(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.dump64_size));
  state.counters["pointers"] = static_cast<double>(f.pointers64);
}

void read_into(const std::string& path, void* buf, size_t n) {
  int fd = open(path.c_str(), O_RDONLY);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
}

void BM_PlainRead(benchmark::State& state) {
  const Files& f = files();
  void* buf = malloc(f.dump64_size);
  memset(buf, 0, f.dump64_size);
  for (auto _ : state) {
    read_into(f.dump64, buf, f.dump64_size);
    benchmark::ClobberMemory();
  }
  free(buf);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.dump64_size));
}

void BM_PlainReadFresh(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    void* buf = malloc(f.dump64_size);
    read_into(f.dump64, buf, f.dump64_size);
    benchmark::DoNotOptimize(buf);
    free(buf);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.dump64_size));
}

void BM_RestoreMmapDump(benchmark::State& state) {
  const Files& f = files();
  const std::string& path = state.range(0) == 1 ? f.mapped1 : f.mapped64;
  for (auto _ : state) {
    brp_region_release release = nullptr;
    void* r = brp_restore_mmap_dump(path.c_str(), &release);
    if (r == nullptr) {
      state.SkipWithError("mapped restore failed");
      break;
    }
    benchmark::DoNotOptimize(r);
    release(r);
  }
  state.SetLabel(std::to_string(state.range(0)) + " MiB region");
}

BENCHMARK(BM_RestoreDump)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadFresh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreMmapDump)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(files().dir, ec);
  return 0;
}
