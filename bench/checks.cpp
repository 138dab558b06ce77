// The rules-copy check, vrn_check_chain, over a rules copy of 1,000 rules in
// one chain (loaded from a region dump made by the builder), against the
// simpler alternative: a plain loop of pcre_exec over the same 1,000
// patterns, compiled in this process, with the same options and subject.
//   CheckChain/benign       a call no rule matches: every rule is tried
//   CheckChain/last_rule    a call that only the last rule matches
//   CheckChain/timed        the benign call with the rule counters active
//                           (two clock reads and a counter add per rule)
//   PcreLoop/benign         pcre_exec over every pattern, nothing matches
//   PcreLoop/last_rule      the same, the last pattern matches
#include <benchmark/benchmark.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "builder/install.h"
#include "builder/rules_writer.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

constexpr int kRules = 1000;
const char kScript[] = "/var/www/site/wp-content/plugins/gallery/upload.php";
const char kBenign[] = "file_put_contents('/var/www/site/wp-content/uploads/2024/05/photo.jpg', $data)";

// The main pattern of rule i: shaped like real signatures, an anchored
// function call with a variable argument.
const char* const kFuncs[] = {"eval",          "assert",    "system",    "passthru",
                              "shell_exec",    "base64_decode", "gzinflate", "str_rot13",
                              "preg_replace",  "create_function"};

std::string rule_pattern(int i) {
  return std::string("(?:@\\s*)?") + kFuncs[i % 10] + "\\s*\\(\\s*\\$_(?:GET|POST|REQUEST)\\[\\s*['\"]k" +
         std::to_string(i) + "['\"]";
}

// A subject only rule kRules - 1 matches.
std::string last_rule_subject() {
  return std::string(kFuncs[(kRules - 1) % 10]) + "($_POST['k" + std::to_string(kRules - 1) +
         "'])";
}

RulesSpec rules_copy() {
  RulesSpec s;
  s.db_signature = 1;
  s.func_dict = {{"file_put_contents", {'w', 'd', 'P'}}};
  ChainSpec chain{1, "main", 1, {}, 0};
  for (int i = 0; i < kRules; ++i) {
    RuleSpec r;
    r.id = 20000 + i;
    r.pattern_text = rule_pattern(i);
    r.pattern = Pattern{rule_pattern(i), 0, i % 2 == 0};
    r.level = i % 3;
    if (i % 10 == 3) r.param0 = {2, std::nullopt, std::nullopt, Pattern{"\\.ph(?:p|tml)$"}};
    if (i % 25 == 7) {
      r.script_match = 1;
      r.script_suffix = "/upload.php";
    }
    s.rules.push_back(r);
    chain.rules.push_back(static_cast<size_t>(i));
  }
  s.chains = {chain};
  return s;
}

struct Fixture {
  std::string root;
  std::vector<pcre*> patterns;
  std::vector<pcre_extra*> extras;

  Fixture() {
    char tmpl[] = "/tmp/vrn-bench-checks-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root = tmpl;
    DataDir data(root);
    std::string err;
    if (vrn_set_data_directory(root.c_str()) != 0 || !data.make_lock_file() ||
        !data.install_rules(rules_copy(), RulesPlace::plain, {}, &err) ||
        vrn_make_global_copy(nullptr) != 0) {
      fprintf(stderr, "cannot install the rules copy: %s\n", err.c_str());
      abort();
    }
    for (int i = 0; i < kRules; ++i) {
      const char* e = nullptr;
      int off = 0;
      pcre* re = pcre_compile(rule_pattern(i).c_str(), 0, &e, &off, nullptr);
      if (re == nullptr) abort();
      patterns.push_back(re);
      extras.push_back(i % 2 == 0 ? pcre_study(re, 0, &e) : nullptr);
    }
    vrn_set_cur_php_fname(kScript, nullptr, 1);
    vrn_free_func_params_new();
    for (const char* p : {"/var/www/site/wp-content/uploads/2024/05/photo.jpg", "wb",
                          "image/jpeg", "1048576"})
      vrn_add_func_param_new(p, strlen(p));
  }
  ~Fixture() {
    vrn_free_global_copy();
    for (pcre* p : patterns) pcre_free(p);
    for (pcre_extra* x : extras) pcre_free_study(x);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void check_chain(benchmark::State& state, const std::string& subject, uint32_t want) {
  fixture();
  std::string value = subject;
  check_result res;
  for (auto _ : state) {
    vrn_check_chain(nullptr, &res, 0, "file_put_contents", value.data(), value.size(), 0, 1);
    benchmark::DoNotOptimize(res);
  }
  if (res.rule_id != want) state.SkipWithError("unexpected verdict");
}

void pcre_loop(benchmark::State& state, const std::string& subject, int want) {
  Fixture& f = fixture();
  int found = -1;
  for (auto _ : state) {
    found = -1;
    for (int i = 0; i < kRules; ++i) {
      int ov[30];
      if (pcre_exec(f.patterns[i], f.extras[i], subject.data(), static_cast<int>(subject.size()),
                    0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30) > 0) {
        found = i;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  if (found != want) state.SkipWithError("unexpected match");
}

void BM_CheckChainBenign(benchmark::State& s) { check_chain(s, kBenign, 0); }
void BM_CheckChainLastRule(benchmark::State& s) {
  check_chain(s, last_rule_subject(), 20000 + kRules - 1);
}
void BM_CheckChainTimed(benchmark::State& s) {
  vrn_counter_saver_set_active(1, 1);
  check_chain(s, kBenign, 0);
  vrn_counter_saver_set_active(0, 0);
}
void BM_PcreLoopBenign(benchmark::State& s) { pcre_loop(s, kBenign, -1); }
void BM_PcreLoopLastRule(benchmark::State& s) { pcre_loop(s, last_rule_subject(), kRules - 1); }

BENCHMARK(BM_CheckChainBenign)->Name("CheckChain/benign");
BENCHMARK(BM_PcreLoopBenign)->Name("PcreLoop/benign");
BENCHMARK(BM_CheckChainLastRule)->Name("CheckChain/last_rule");
BENCHMARK(BM_PcreLoopLastRule)->Name("PcreLoop/last_rule");
BENCHMARK(BM_CheckChainTimed)->Name("CheckChain/timed");

}  // namespace

int main(int argc, char** argv) {
  return vrn_bench::run_with_ratios(argc, argv, [](const vrn_bench::RatioReporter& r) {
    r.print_ratio("CheckChain/benign", "PcreLoop/benign");
    r.print_ratio("CheckChain/last_rule", "PcreLoop/last_rule");
    r.print_ratio("CheckChain/timed", "CheckChain/benign");
  });
}
