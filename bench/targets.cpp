// The false-positive check over a global table of 10 000 entries (one per
// script ending, plus a "***" bucket), loaded from a mapped dump, side by
// side with:
//   PcreEveryEntry    the simpler alternative: pcre_exec of every entry's
//                     pattern over the value, no index by script
//   Bounded...        the same lookup with every stored pointer it follows
//                     checked against the region's bounds on each call
//                     (the library checks them once, at load)
#include <benchmark/benchmark.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "builder/install.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "rules/rules_region.h"
#include "util/coding.h"
#include "util/pcre_run.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

constexpr int kEntries = 10000;
constexpr int kFpOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

std::string& bench_root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/vrn-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    return std::string(tmpl);
  }();
  return root;
}

std::string ending(int i) { return "/site" + std::to_string(i) + "/index.php"; }

RulesSpec fp_set() {
  RulesSpec s;
  for (int i = 0; i < kEntries; ++i) {
    RuleSpec e;
    e.pattern_text = "fp" + std::to_string(i);
    e.pattern = Pattern{"(?:safe|harmless)_" + std::to_string(i) + "_[a-z]+$", 0, i % 2 == 0};
    s.fp.keys.push_back({ending(i), {e}});
  }
  RuleSpec wild;
  wild.pattern_text = "wild";
  wild.pattern = Pattern{"wild_[a-z]+$"};
  s.fp.keys.push_back({"***", {wild}});
  return s;
}

void load_once() {
  static bool loaded = [] {
    DataDir d(bench_root());
    std::string err;
    if (!d.make_lock_file() ||
        !d.install_rules(fp_set(), RulesPlace::plain, Forms{true, true}, &err)) {
      fprintf(stderr, "%s\n", err.c_str());
      abort();
    }
    if (vrn_set_data_directory(bench_root().c_str()) != 0 || vrn_make_global_copy(nullptr) != 0)
      abort();
    return true;
  }();
  (void)loaded;
}

const std::string kScript = "/var/www" + ending(4321);
const std::string kMiss = "safe_4321_abc!";    // the bucket's pattern runs, no match
const std::string kHit = "safe_4321_abc";
const std::string kWild = "wild_thing";
const std::string kOther = "/var/www/other.php";  // a script without a bucket

void check(benchmark::State& state, const std::string& script, const std::string& value,
           int use_wildcard, int expected) {
  load_once();
  vrn_set_cur_php_fname(script.c_str(), nullptr, 1);
  for (auto _ : state) {
    int r = vrn_check_fp(value.data(), static_cast<int>(value.size()), use_wildcard);
    benchmark::DoNotOptimize(r);
    if (r != expected) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
}

void CheckFpOwnBucketMiss(benchmark::State& s) { check(s, kScript, kMiss, 1, 0); }
void CheckFpOwnBucketHit(benchmark::State& s) { check(s, kScript, kHit, 1, 1); }
void CheckFpWildcard(benchmark::State& s) { check(s, kOther, kWild, 1, 1); }
// No bucket and no wildcard: the binary search over the 10 001 keys alone.
void CheckFpNoBucket(benchmark::State& s) { check(s, kOther, kMiss, 0, 0); }

// Every entry's pattern, in bucket order, until one matches.
void PcreEveryEntry(benchmark::State& state) {
  load_once();
  const fp_table* t = vrn::global_copy::global_fp_table();
  std::vector<const vrn::rule*> entries;
  for (int32_t i = 0; i < t->bucket_count; ++i)
    for (const vrn::rule* e = vrn::fp_bucket(t, i); e != nullptr; e = e->next) entries.push_back(e);
  for (auto _ : state) {
    int hit = 0;
    int ov[30];
    for (const vrn::rule* e : entries) {
      if (pcre_exec(static_cast<const pcre*>(e->pattern), nullptr, kMiss.data(),
                    static_cast<int>(kMiss.size()), 0, kFpOptions, ov, 30) > 0) {
        hit = 1;
        break;
      }
    }
    benchmark::DoNotOptimize(hit);
  }
}

// The lookup as the library does it, with each pointer it follows checked
// to lie in the region first: the member array and every member text the
// search compares, the bucket array, each entry record, its text, its
// pattern and its extra block.
struct Bounded {
  vrn::CheckedRange b;

  // Suffix search of the reverse-ordered set; -1 also for a member out of
  // bounds.
  int find_partial(const rev_ordered_set* set, const char* text, uint32_t len) const {
    if (!b.holds(set->members, 8 * size_t{set->member_count})) return -1;
    uint32_t lo = 0, hi = set->member_count;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      const char* m = static_cast<const char*>(
          vrn::load_ptr(reinterpret_cast<const char*>(set->members) + 8 * size_t{mid}));
      if (!b.holds(m, 1)) return -1;
      size_t room = b.length - static_cast<size_t>(reinterpret_cast<const unsigned char*>(m) - b.base);
      int step = 0;  // 0 answer, 1 right, -1 left
      for (uint32_t i = 0;; ++i) {
        if (i >= room) return -1;
        if (m[i] == '\0') break;
        if (i == len) {
          step = -1;
          break;
        }
        signed char a = static_cast<signed char>(m[i]);
        signed char c = static_cast<signed char>(text[len - 1 - i]);
        if (a != c) {
          step = c > a ? 1 : -1;
          break;
        }
      }
      if (step == 0) return static_cast<int>(mid);
      if (step > 0) lo = mid + 1; else hi = mid;
    }
    return -1;
  }

  int check(const fp_table* t, const std::string& script, const char* value, int len) const {
    int k = find_partial(&t->keys, script.data(), static_cast<uint32_t>(script.size()));
    if (k < 0 || t->buckets == nullptr || k >= t->bucket_count) return 0;
    if (!b.holds(t->buckets, 8 * static_cast<size_t>(t->bucket_count))) return 0;
    for (const vrn::rule* e = vrn::fp_bucket(t, k); e != nullptr; e = e->next) {
      if (!b.holds(e, sizeof *e)) return 0;
      if (e->pattern_text == nullptr) continue;
      if (!b.holds(e->pattern_text, 1)) return 0;
      if (e->pattern_text[0] == 'A') {
        if (value != nullptr && value[0] == '\0') return 1;
        continue;
      }
      if (e->pattern_size <= 0) continue;
      if (!b.holds(e->pattern, static_cast<size_t>(e->pattern_size))) return 0;
      if (e->pattern_extra != nullptr && !b.holds(e->pattern_extra, sizeof(pcre_extra))) return 0;
      if (vrn::pcre_run(e->pattern, e->pattern_extra, value, len, kFpOptions) > 0) return 1;
    }
    return 0;
  }
};

void bounded(benchmark::State& state, const std::string& script) {
  load_once();
  Bounded bl{vrn::rules_region_range(vrn::global_copy::region(), true)};
  const fp_table* t = vrn::global_copy::global_fp_table();
  for (auto _ : state) {
    int r = bl.check(t, script, kMiss.data(), static_cast<int>(kMiss.size()));
    benchmark::DoNotOptimize(r);
    if (r != 0) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
}

void BoundedOwnBucketMiss(benchmark::State& s) { bounded(s, kScript); }
void BoundedNoBucket(benchmark::State& s) { bounded(s, kOther); }

BENCHMARK(CheckFpOwnBucketMiss);
BENCHMARK(BoundedOwnBucketMiss);
BENCHMARK(CheckFpNoBucket);
BENCHMARK(BoundedNoBucket);
BENCHMARK(CheckFpOwnBucketHit);
BENCHMARK(CheckFpWildcard);
BENCHMARK(PcreEveryEntry);

}  // namespace

int main(int argc, char** argv) {
  int rc = vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("PcreEveryEntry", "CheckFpOwnBucketMiss");
    r.print_ratio("BoundedOwnBucketMiss", "CheckFpOwnBucketMiss");
    r.print_ratio("BoundedNoBucket", "CheckFpNoBucket");
  });
  vrn_free_global_copy();
  vrn_set_data_directory(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return rc;
}
