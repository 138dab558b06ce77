// Loading the rules: vrn_make_global_copy + vrn_free_global_copy for one set
// of 10 000 rules installed three ways, side by side:
//   PdDatabase   the pd database (mapped, records checked, one scratch)
//   MappedDump   the rules region as a mapped dump (".rulesdump")
//   RegionDump   the rules region as a region dump (".rules": read, checked,
//                relocated, under the read lock)
// Each load also walks every stored pattern once (byte-order fix) in the two
// rules-copy forms.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/ratio_reporter.h"
#include "builder/install.h"
#include "builder/pd_writer.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

constexpr int kRules = 10000;

std::string& bench_root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/vrn-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    return std::string(tmpl);
  }();
  return root;
}

std::string make_dir(const char* name) { return bench_root() + "/" + name; }

RulesSpec rules_set() {
  RulesSpec s;
  s.db_signature = 77;
  for (int i = 0; i < 200; ++i) {
    std::string f = "func" + std::to_string(i);
    s.func_dict.push_back({f, {static_cast<char>('a' + i % 26), 'd', '@'}});
    s.aux_func_dict.push_back(f);
  }
  s.target_map = {".php", "/wp-config.php", "/.htaccess"};
  ChainSpec chain{1, "main", 0, {}, 0};
  for (int i = 0; i < kRules; ++i) {
    RuleSpec r;
    r.id = 10000 + i;
    r.pattern_text = "rule" + std::to_string(i);
    r.pattern = Pattern{"(?:eval|assert)\\s*\\(\\s*\\$_" + std::to_string(i) + "[a-z]+", 0, i % 2 == 0};
    r.level = i % 5;
    if (i % 10 == 0) r.param0 = {2, std::nullopt, std::nullopt, Pattern{"^x" + std::to_string(i)}};
    s.rules.push_back(r);
    chain.rules.push_back(static_cast<size_t>(i));
  }
  s.chains = {chain};
  return s;
}

PdDatabase pd_set() {
  PdDatabase db;
  db.sig = 77;
  db.word_count = 4;
  PdHsDatabase hs;
  for (unsigned i = 0; i < 200; ++i)
    hs.patterns.push_back({"eval\\(\\$_" + std::to_string(i) + "[a-z]+", i, 0});
  db.databases = {hs};
  PdEntry e;
  e.name = "system";
  e.letter = 's';
  e.flags = 1;
  e.params_db = 0;
  for (int i = 0; i < kRules; ++i) {
    PdRule r;
    r.rule_id = 10000 + i;
    r.kind = 1;
    r.chain = PdChain{1, 0};
    r.masks = {uint64_t{1} << (i % 64), 0, 0, 0};
    r.info = "info";
    e.rules.push_back(r);
  }
  db.entries = {e};
  return db;
}

struct Dirs {
  std::string pd, mapped, region;
};

const Dirs& dirs() {
  static Dirs d = [] {
    Dirs out{make_dir("pd"), make_dir("mapped"), make_dir("region")};
    RulesSpec spec = rules_set();
    std::string err;
    DataDir mapped(out.mapped), region(out.region), pd(out.pd);
    if (!mapped.make_lock_file() || !region.make_lock_file() || !pd.make_lock_file()) abort();
    // The mapped dir's region dump carries another signature, so a load that
    // fell back to it would be noticed.
    RulesSpec fallback;
    fallback.db_signature = 78;
    if (!mapped.install_rules(fallback, RulesPlace::plain, Forms{true, false}, &err) ||
        !mapped.install_rules(spec, RulesPlace::plain, Forms{false, true}, &err) ||
        !mapped.set_mtime(".rules", 1000) ||
        !region.install_rules(spec, RulesPlace::plain, Forms{true, false}, &err) ||
        !install_pd_database(pd_set(), pd.path(".rules.v2"), &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      abort();
    }
    return out;
  }();
  return d;
}

void load_loop(benchmark::State& state, const std::string& dir, int64_t sig) {
  if (vrn_set_data_directory(dir.c_str()) != 0) abort();
  for (auto _ : state) {
    int rc = vrn_make_global_copy(nullptr);
    if (rc != 0 || vrn_get_current_db_sig() != sig) {
      state.SkipWithError("load failed");
      break;
    }
    vrn_free_global_copy();
  }
  vrn_set_data_directory(nullptr);
}

void PdDatabase(benchmark::State& state) { load_loop(state, dirs().pd, 77); }
void MappedDump(benchmark::State& state) { load_loop(state, dirs().mapped, 77); }
void RegionDump(benchmark::State& state) { load_loop(state, dirs().region, 77); }

BENCHMARK(PdDatabase)->Unit(benchmark::kMicrosecond);
BENCHMARK(MappedDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(RegionDump)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  dirs();
  int rc = vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("RegionDump", "MappedDump");
    r.print_ratio("MappedDump", "PdDatabase");
    r.print_ratio("RegionDump", "PdDatabase");
  });
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return rc;
}
