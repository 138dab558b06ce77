// Loading the pd database: vrn_pd_database_init for a small file and for a
// file with the same records but large Hyperscan images, beside a plain read
// of each file (what a loader that copies the file would pay at least).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "util/atomic_file.h"
#include "pd/pd_database.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

// One entry, a few rules; every image holds `patterns` patterns.
PdDatabase make_desc(int patterns) {
  std::mt19937 rng(7);
  auto word = [&] {
    std::string w;
    for (int i = 0; i < 10; i++) w.push_back(static_cast<char>('a' + rng() % 26));
    return w;
  };
  PdDatabase d;
  d.word_count = 4;
  d.confirm_base = 1u << 20;
  for (int db = 0; db < 3; db++) {
    PdHsDatabase h;
    for (int i = 0; i < patterns; i++) h.patterns.push_back({word() + (i % 3 ? "[0-9]+" : "\\s*\\("), unsigned(i % 200), 0});
    d.databases.push_back(h);
  }
  d.exclusion_db = 1;
  d.domain_db = 2;
  for (int i = 0; i < 8; i++) {
    PdEntry e;
    e.name = "f" + std::to_string(i);
    e.flags = 0x8;
    e.params_db = 0;
    e.script_db = 1;
    for (int k = 0; k < 16; k++) {
      PdRule r;
      r.rule_id = 80000 + 100 * i + k;
      r.chain = PdChain{1, 1};
      r.masks = {1ULL << k, 0, 0, 0};
      e.rules.push_back(r);
    }
    d.entries.push_back(e);
  }
  return d;
}

struct Installed {
  std::string dir;
  std::string path;
  size_t size = 0;
};

Installed& installed(int which) {
  static Installed files[2];
  Installed& f = files[which];
  if (f.path.empty()) {
    char templ[] = "/tmp/vrn-bench-XXXXXX";
    f.dir = mkdtemp(templ);
    f.path = f.dir + "/.rules.v2";
    std::string bytes, error;
    if (!make_pd_database(make_desc(which == 0 ? 4 : 6000), &bytes, &error)) abort();
    if (!vrn::write_file_atomically(f.path.c_str(), bytes.data(), bytes.size())) abort();
    f.size = bytes.size();
  }
  return f;
}

void BM_PdDatabaseInit(benchmark::State& state) {
  Installed& f = installed(static_cast<int>(state.range(0)));
  vrn_set_data_directory(f.dir.c_str());
  for (auto _ : state) {
    if (vrn_pd_database_init() != 1) state.SkipWithError("init failed");
  }
  vrn_pd_database_deinit();
  state.counters["file_bytes"] = static_cast<double>(f.size);
  state.SetLabel(state.range(0) == 0 ? "small images" : "large images");
}

void BM_ReadWholeFile(benchmark::State& state) {
  Installed& f = installed(static_cast<int>(state.range(0)));
  std::vector<char> buf(f.size);
  for (auto _ : state) {
    int fd = open(f.path.c_str(), O_RDONLY);
    ssize_t n = read(fd, buf.data(), buf.size());
    close(fd);
    benchmark::DoNotOptimize(n);
  }
  state.counters["file_bytes"] = static_cast<double>(f.size);
  state.SetLabel(state.range(0) == 0 ? "small images" : "large images");
}

// What the Hyperscan runtime alone spends validating the images (checksum
// over each image) and sizing one scratch, on a file mapped once.
void BM_ScratchForListedImages(benchmark::State& state) {
  Installed& f = installed(static_cast<int>(state.range(0)));
  vrn_set_data_directory(f.dir.c_str());
  if (vrn_pd_database_init() != 1) abort();
  const vrn::pd_header* h = vrn::pd::header();
  std::vector<const hs_database_t*> dbs;
  for (const unsigned char* slot = vrn::pd::base() + h->db_list_off; vrn::load_u64(slot) != 0; slot += 8)
    dbs.push_back(vrn::pd::database(vrn::load_u64(slot)));
  for (auto _ : state) {
    hs_scratch_t* s = nullptr;
    for (const hs_database_t* db : dbs) hs_alloc_scratch(db, &s);
    hs_free_scratch(s);
  }
  vrn_pd_database_deinit();
  state.SetLabel(state.range(0) == 0 ? "small images" : "large images");
}

BENCHMARK(BM_PdDatabaseInit)->Arg(0)->Arg(1);
BENCHMARK(BM_ScratchForListedImages)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadWholeFile)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
