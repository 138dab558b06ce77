// The signature matcher on a database shaped like a real one: 10,000
// signatures in 20 function entries of 500 rules each, so every mask is 158
// words, and each entry's rules need their signature's bit (the last
// entry's bits lie in the highest words) and the parameter-scan bit of
// word 0. One call with four realistic parameters to the last entry, side
// by side with:
// - the raw Hyperscan scans of the same parameters (what no matcher can
//   avoid); match_rules should stay within 1.25 times of it;
// - a loop of pcre_exec over the entry's 500 signatures (the per-rule
//   regular expression approach); match_rules should be 100 times faster;
// - match_rules without parameters (no scan runs): what the filters, the
//   exceptions and the rule search cost on their own;
// - match_rules with the rule index refused (the plain walk of every mask
//   word), which shows what the index saves;
// plus a call that matches the entry's last rule, and the whole check the
// host calls (vrn_pd_database_check: the entry lookup, the call's view, the
// verdict memo, the matcher and the verdict) beside the same raw scans:
// - on a memo miss (BM_Check): every call asks with a minimum level of its
//   own (negative levels select the same rules as 0), so its key is new and
//   the check scans, matches and notes the key (a key seen once is not
//   kept); should stay within 1.25 times the raw scans;
// - with the same inputs again (BM_CheckRepeated): answered by the memo,
//   without a scan;
// - the same inputs again, the calls going round five entries
//   (BM_CheckAlternating, per call), as a host's loop over a handful of
//   functions does: each finds its entry and its answer among the recent
//   ones.
//
// A 21st entry scans the call's data: a candidate-dense data check, where a
// write of 1, 10 or 100 MB holds a Hyperscan candidate every 32 bytes whose
// confirmation (".*eval\s*\(\s*base64_decode", anchored) backtracks over
// the whole subject; beside it the raw scan of the same data. Time per byte
// must stay flat from 1 to 100 MB: the confirmation runs once per pattern
// and subject, and its budget grows with the subject.
#include <benchmark/benchmark.h>
#include <hs/hs.h>
#include <pcre.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "builder/pd_writer.h"
#include "pd/matcher.h"
#include "pd/rule_index.h"
#include "pd/verdict_memo.h"
#include "util/atomic_file.h"
#include "util/coding.h"
#include "vrn.h"
#include "vrn/check.h"

namespace {

using namespace vrn::builder;

constexpr int kEntries = 20;
constexpr int kRulesPerEntry = 500;
constexpr int kSignatures = kEntries * kRulesPerEntry;
constexpr int kWordCount = 158;   // 64 condition bits and room for 10,000 signature bits
constexpr unsigned kFirstSignatureBit = 64;

// A signature: its Hyperscan/PCRE expression and a text it matches.
struct Signature {
  std::string expression;
  std::string sample;
};

// Web-shell and injection shapes, each made distinct by a key word.
Signature make_signature(int i, std::mt19937& rng) {
  std::string k;
  for (int n = 0; n < 6; n++) k.push_back(static_cast<char>('a' + rng() % 26));
  k += std::to_string(i);
  switch (i % 10) {
    case 0:
      return {"eval\\s*\\(\\s*base64_decode\\s*\\(\\s*\\$_(POST|GET|REQUEST|COOKIE)\\[['\"]?" + k,
              "eval(base64_decode($_POST['" + k + "']))"};
    case 1:
      return {"(system|exec|passthru|shell_exec|popen)\\s*\\(\\s*\\$_(GET|POST)\\[['\"]" + k,
              "system($_GET['" + k + "'])"};
    case 2:
      return {"preg_replace\\s*\\(\\s*['\"]/[^'\"]*/e['\"]\\s*,\\s*\\$" + k, "preg_replace('/x/e', $" + k};
    case 3:
      return {"\\$" + k + "\\s*=\\s*str_rot13\\s*\\(\\s*['\"][a-z0-9+/=]{20,}",
              "$" + k + " = str_rot13('abcdefghijklmnopqrstuvwxyz')"};
    case 4:
      return {"(assert|create_function)\\s*\\(\\s*\\$_(POST|GET)\\[['\"]" + k, "assert($_POST['" + k + "'])"};
    case 5:
      return {"gzinflate\\s*\\(\\s*base64_decode\\s*\\(\\s*['\"]" + k + "[a-zA-Z0-9+/=]{16}",
              "gzinflate(base64_decode('" + k + "AAAAAAAAAAAAAAAA'))"};
    case 6:
      return {"move_uploaded_file\\s*\\(\\s*\\$_FILES\\[['\"]" + k + "['\"]\\]",
              "move_uploaded_file($_FILES['" + k + "']"};
    case 7:
      return {"\\.\\./\\.\\./" + k + "/[a-z]+\\.php", "../../" + k + "/shell.php"};
    case 8:
      return {"<\\?php\\s+@?eval\\(\\$_" + k + "\\)", "<?php @eval($_" + k + ")"};
    default:
      return {"fwrite\\s*\\(\\s*\\$" + k + "\\s*,\\s*['\"]<\\?php", "fwrite($" + k + ", '<?php"};
  }
}

// Four parameters of an ordinary file_put_contents call.
const char* const kBenign[] = {
    "/var/www/site/wp-content/cache/page-2931.html",
    "<!DOCTYPE html><html><head><title>Site news</title><meta charset=\"utf-8\"></head><body>"
    "<div class=\"post\"><p>Welcome to our new site. Read the latest updates on our products "
    "and services, and follow us for more.</p></div></body></html>",
    "wb",
    "LOCK_EX",
};

struct Fixture {
  std::string dir;
  std::vector<Signature> sigs;
  const pd_func_entry* last = nullptr;
  std::vector<const pd_func_entry*> loop;  // five entries, the last among them
  const hs_database_t* last_db = nullptr;
  const pd_func_entry* data_entry = nullptr;
  const hs_database_t* data_db = nullptr;
  std::vector<pcre*> pcres;
  std::vector<pcre_extra*> studies;

  Fixture() {
    std::mt19937 rng(11);
    for (int i = 0; i < kSignatures; i++) sigs.push_back(make_signature(i, rng));
    PdDatabase d;
    d.word_count = kWordCount;
    d.confirm_base = 64 * kWordCount;
    d.template_bits = {vrn::match_bits::kDefaultRecognizer};
    for (int j = 0; j < kEntries; j++) {
      PdHsDatabase db;
      PdEntry e;
      e.name = "func" + std::to_string(j);
      e.letter = static_cast<int8_t>('a' + j);
      e.flags = vrn::match_bits::kFlagReported | vrn::match_bits::kFlagScanParams;
      e.params_db = j;
      for (int k = 0; k < kRulesPerEntry; k++) {
        int s = j * kRulesPerEntry + k;
        unsigned bit = kFirstSignatureBit + static_cast<unsigned>(s);
        db.patterns.push_back({sigs[s].expression, bit, HS_FLAG_SINGLEMATCH});
        PdRule r;
        r.rule_id = 10000 + static_cast<uint32_t>(s);
        r.kind = 1;
        r.level = 1;
        r.chain = PdChain{1, 0};
        r.masks = pd_mask({3, bit});  // bit 3: the parameter-scan flag copied into word 0
        e.rules.push_back(r);
      }
      d.databases.push_back(db);
      d.entries.push_back(e);
    }
    {
      // The data entry: a confirmed candidate, a plain signature, and one
      // that never appears.
      PdHsDatabase db;
      unsigned base = 64 * kWordCount;
      db.patterns = {{"eval\\s*\\(", base, 0}, {"<\\?php", kFirstSignatureBit + 1, 0},
                     {"never_seen_here_[0-9]{8}", kFirstSignatureBit + 2, 0}};
      d.confirms.push_back(PdConfirm{kFirstSignatureBit, ".*eval\\s*\\(\\s*base64_decode", 0, std::nullopt});
      PdEntry e;
      e.name = "write";
      e.letter = 'w';
      e.flags = vrn::match_bits::kFlagReported | vrn::match_bits::kFlagScanData;
      e.data_db = kEntries;
      PdRule r;
      r.rule_id = 9000;
      r.chain = PdChain{1, 0};
      r.masks = pd_mask({kFirstSignatureBit, kFirstSignatureBit + 2});
      e.rules.push_back(r);
      d.databases.push_back(db);
      d.entries.push_back(e);
    }
    std::string bytes, error;
    if (!make_pd_database(d, &bytes, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
    char templ[] = "/tmp/vrn-bench-XXXXXX";
    dir = mkdtemp(templ);
    if (!vrn::write_file_atomically((dir + "/.rules.v2").c_str(), bytes.data(), bytes.size())) abort();
    vrn_set_data_directory(dir.c_str());
    if (vrn_pd_database_init() != 1) abort();

    const unsigned char* list = vrn::pd::base() + vrn::kPdEntryListOffset;
    last = vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * (kEntries - 1)));
    for (int j = kEntries - 5; j < kEntries; j++) {
      loop.push_back(vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * j)));
    }
    last_db = vrn::pd::database(last->params_db_off);
    data_entry = vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * kEntries));
    data_db = vrn::pd::database(data_entry->data_db_off);
    for (int k = 0; k < kRulesPerEntry; k++) {
      const char* msg = nullptr;
      int at = 0;
      pcre* re = pcre_compile(sigs[(kEntries - 1) * kRulesPerEntry + k].expression.c_str(), 0, &msg, &at, nullptr);
      if (re == nullptr) abort();
      pcres.push_back(re);
      studies.push_back(pcre_study(re, 0, &msg));
    }
    printf("database: %zu bytes, %d signatures, %d entries of %d rules, %d-word masks\n", bytes.size(),
           kSignatures, kEntries, kRulesPerEntry, kWordCount);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_params(const std::vector<std::string>& ps) {
  vrn_free_func_params_new();
  for (const std::string& p : ps) vrn_add_func_param_new(p.data(), p.size());
}

std::vector<std::string> benign() { return {kBenign[0], kBenign[1], kBenign[2], kBenign[3]}; }

// The same parameters, with the last rule's signature inside the second.
std::vector<std::string> hostile() {
  std::vector<std::string> p = benign();
  p[1] += fixture().sigs.back().sample;
  return p;
}

uint32_t expect_rule(const std::vector<std::string>& ps) {
  set_params(ps);
  const vrn::pd_rule* r = vrn::match_current_call(fixture().last, "", 0, 0, 1, nullptr);
  return r != nullptr ? r->rule_id : 0;
}

void BM_MatchRules(benchmark::State& state) {
  Fixture& f = fixture();
  bool hit = state.range(0) != 0;
  std::vector<std::string> ps = hit ? hostile() : benign();
  uint32_t want = hit ? 10000 + kSignatures - 1 : 0;
  if (expect_rule(ps) != want) state.SkipWithError("unexpected answer");
  for (auto _ : state) {
    uint64_t word0 = 0;
    benchmark::DoNotOptimize(vrn::match_current_call(f.last, "", 0, 0, 1, &word0));
  }
  state.SetLabel(hit ? "matches the last rule" : "benign");
}

// The walk that reads every mask word: the index is refused for this run.
void BM_MatchRulesPlainWalk(benchmark::State& state) {
  Fixture& f = fixture();
  vrn_pd_database_init();  // drops the indexes
  vrn::pd::set_rule_index_allocator([](size_t) -> void* { return nullptr; });
  const unsigned char* list = vrn::pd::base() + vrn::kPdEntryListOffset;
  f.last = vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * (kEntries - 1)));
  f.last_db = vrn::pd::database(f.last->params_db_off);
  if (expect_rule(benign()) != 0) state.SkipWithError("unexpected answer");
  for (auto _ : state) {
    uint64_t word0 = 0;
    benchmark::DoNotOptimize(vrn::match_current_call(f.last, "", 0, 0, 1, &word0));
  }
  vrn::pd::set_rule_index_allocator(nullptr);
  state.SetLabel("benign");
}

int count_match(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  ++*static_cast<int*>(ctx);
  return 0;
}

void BM_RawScans(benchmark::State& state) {
  Fixture& f = fixture();
  bool hit = state.range(0) != 0;
  std::vector<std::string> ps = hit ? hostile() : benign();
  hs_scratch_t* scratch = vrn::pd::scratch();
  for (auto _ : state) {
    int n = 0;
    for (const std::string& p : ps) {
      hs_scan(f.last_db, p.data(), static_cast<unsigned>(p.size()), 0, scratch, count_match, &n);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(hit ? "matches the last rule" : "benign");
}

void BM_PcreLoop(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> ps = benign();
  for (auto _ : state) {
    int hits = 0;
    for (size_t k = 0; k < f.pcres.size(); k++) {
      for (const std::string& p : ps) {
        int ov[30];
        hits += pcre_exec(f.pcres[k], f.studies[k], p.data(), static_cast<int>(p.size()), 0, 0, ov, 30) > 0;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel("benign, 500 signatures");
}

// Everything but the scans: the same call without parameters, so that the
// entry's flags select no scan.
void BM_MatchRulesWithoutScans(benchmark::State& state) {
  Fixture& f = fixture();
  set_params({});
  for (auto _ : state) {
    uint64_t word0 = 0;
    benchmark::DoNotOptimize(vrn::match_current_call(f.last, "", 0, 0, 1, &word0));
  }
  state.SetLabel("no parameters");
}

// Sets the benchmark's call (benign, or matching the last rule when the
// argument is 1), checks it once and skips the benchmark on a wrong answer.
bool prime_check(benchmark::State& state, const Fixture& f, check_result* res) {
  bool hit = state.range(0) != 0;
  set_params(hit ? hostile() : benign());
  vrn_pd_database_check(res, f.last, nullptr, 0, 0, 0, 1);
  if (res->rule_id != (hit ? 10000u + kSignatures - 1 : 0u)) state.SkipWithError("unexpected answer");
  return hit;
}

// The check the host calls, on the same call, each time with a key the
// memo has not seen.
void BM_Check(benchmark::State& state) {
  Fixture& f = fixture();
  check_result res;
  bool hit = prime_check(state, f, &res);
  const uint64_t hits = vrn::pd::verdict_memo_hits();
  static int32_t level = 0;  // never the same twice, across the runs too
  for (auto _ : state) {
    vrn_pd_database_check(&res, f.last, nullptr, 0, 0, --level, 1);
    benchmark::DoNotOptimize(res);
  }
  if (vrn::pd::verdict_memo_hits() != hits) state.SkipWithError("answered by the memo");
  state.SetLabel(hit ? "matches the last rule, memo miss" : "benign, memo miss");
}

// The same call again and again: answered by the verdict memo.
void BM_CheckRepeated(benchmark::State& state) {
  Fixture& f = fixture();
  check_result res;
  bool hit = prime_check(state, f, &res);
  vrn_pd_database_check(&res, f.last, nullptr, 0, 0, 0, 1);  // the second miss keeps the answer
  const uint64_t hits = vrn::pd::verdict_memo_hits();
  for (auto _ : state) {
    vrn_pd_database_check(&res, f.last, nullptr, 0, 0, 0, 1);
    benchmark::DoNotOptimize(res);
  }
  if (vrn::pd::verdict_memo_hits() - hits != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not answered by the memo");
  }
  state.SetLabel(hit ? "matches the last rule, repeated" : "benign, repeated");
}

// Five entries in turn, each with the same inputs as the round before:
// every call is answered by the memo. Per call.
void BM_CheckAlternating(benchmark::State& state) {
  Fixture& f = fixture();
  check_result res;
  set_params(benign());
  for (int round = 0; round < 3; round++) {
    for (const pd_func_entry* e : f.loop) vrn_pd_database_check(&res, e, nullptr, 0, 0, 0, 1);
  }
  const uint64_t hits = vrn::pd::verdict_memo_hits();
  size_t i = 0;
  for (auto _ : state) {
    vrn_pd_database_check(&res, f.loop[i], nullptr, 0, 0, 0, 1);
    benchmark::DoNotOptimize(res);
    i = i + 1 == f.loop.size() ? 0 : i + 1;
  }
  if (vrn::pd::verdict_memo_hits() - hits != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not answered by the memo");
  }
  state.SetLabel("benign, five entries in turn");
}

// `mb` megabytes of a PHP file that calls eval on a variable every 32
// bytes, on one line: every call is a candidate of the confirmed pattern.
std::string dense_data(int64_t mb) {
  const std::string chunk = "<?php eval($a[1]); echo $b; ?>\t";
  std::string data;
  data.reserve(static_cast<size_t>(mb) << 20);
  while (data.size() + chunk.size() <= (static_cast<size_t>(mb) << 20)) data += chunk;
  data.resize(static_cast<size_t>(mb) << 20, ' ');
  return data;
}

void BM_DataCheck(benchmark::State& state) {
  Fixture& f = fixture();
  std::string data = dense_data(state.range(0));
  set_params({});
  check_result res;
  uint64_t hits = vrn_pcre_limit_hits();
  for (auto _ : state) {
    vrn_pd_database_check(&res, f.data_entry, data.data(), data.size(), 0, 0, 1);
    benchmark::DoNotOptimize(res);
  }
  if (res.found != 0 || vrn_pcre_limit_hits() != hits) state.SkipWithError("unexpected answer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel("candidate every 32 bytes");
}

void BM_DataRawScan(benchmark::State& state) {
  Fixture& f = fixture();
  std::string data = dense_data(state.range(0));
  hs_scratch_t* scratch = vrn::pd::scratch();
  for (auto _ : state) {
    int n = 0;
    hs_scan(f.data_db, data.data(), static_cast<unsigned>(data.size()), 0, scratch, count_match, &n);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_RawScans)->Arg(0)->Arg(1);
BENCHMARK(BM_MatchRules)->Arg(0)->Arg(1);
BENCHMARK(BM_Check)->Arg(0)->Arg(1);
BENCHMARK(BM_CheckRepeated)->Arg(0)->Arg(1);
BENCHMARK(BM_CheckAlternating);
BENCHMARK(BM_PcreLoop);
BENCHMARK(BM_MatchRulesWithoutScans);
BENCHMARK(BM_MatchRulesPlainWalk);
BENCHMARK(BM_DataRawScan)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataCheck)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fixture();
  const int rc = vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    const char* pairs[][2] = {
        {"BM_MatchRules/0", "BM_RawScans/0"},  // target: at most 1.25
        {"BM_Check/0", "BM_RawScans/0"},       // target: at most 1.25
        {"BM_CheckRepeated/0", "BM_RawScans/0"},
        {"BM_CheckRepeated/1", "BM_RawScans/1"},
        {"BM_CheckAlternating", "BM_RawScans/0"},
        {"BM_PcreLoop", "BM_MatchRules/0"},    // target: at least 100
        {"BM_MatchRules/1", "BM_RawScans/1"},
        {"BM_MatchRulesPlainWalk", "BM_MatchRules/0"},
        {"BM_Check/1", "BM_RawScans/1"},
        // Linear in the size: 10 and 100 times the 1 MB check.
        {"BM_DataCheck/10", "BM_DataCheck/1"},
        {"BM_DataCheck/100", "BM_DataCheck/1"},
        {"BM_DataCheck/1", "BM_DataRawScan/1"},
        {"BM_DataCheck/100", "BM_DataRawScan/100"},
    };
    for (auto& p : pairs) r.print_ratio(p[0], p[1]);
    for (auto& p : pairs) r.print_cpu_ratio(p[0], p[1]);
  });
  std::error_code ec;
  std::filesystem::remove_all(fixture().dir, ec);
  return rc;
}
