// A long life in one process: many load-and-release cycles, each followed
// by checks with changing parameters, data, functions and scripts, the way a
// worker lives for weeks. Two data directories take turns: one with a pd
// database, one with a rules copy (region dump and mapped dump); both with a
// whitelist, a script list and script rules. At the end the process holds
// what it held after warming up: the same descriptors, no mapping of a rule
// file, about the same mappings and resident size, and (in the sanitizer
// build) nothing leaked. Known calls keep their verdicts throughout.
//
// The short form runs in the suites; VRN_SOAK_CYCLES and VRN_SOAK_CHECKS
// make the long one (scripts/soak).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "process_counts.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

const char kScript[] = "/var/www/site/index.php";       // has script rules
const char kExempt[] = "/var/www/site/exempt.php";      // whitelisted for every rule below
constexpr uint32_t kPdRule = 7001, kCopyRule = 7002, kScriptRule = 7003;
const char* const kFunctions[] = {"fopen", "mail", "include", "file_put_contents", "system"};

RuleSpec pattern_rule(uint64_t id, const std::string& pattern) {
  RuleSpec r;
  r.id = id;
  r.pattern_text = pattern;
  r.pattern = Pattern{pattern, 0, id % 2 == 0};
  return r;
}

PdDatabase pd_database() {
  PdDatabase d;
  d.sig = 11;
  d.word_count = 1;
  d.confirm_base = 1000;
  d.template_bits = {0x2};
  d.databases.push_back(PdHsDatabase{{{"att(a|c)+k", 5, 0}, {"\\.php$", 6, 0}}});
  d.databases.push_back(PdHsDatabase{{{"base64_decode", 7, 0}}});
  PdEntry fopen;
  fopen.name = "fopen";
  fopen.letter = 'f';
  fopen.flags = 0x1 | 0x4 | 0x8;
  fopen.params_db = 0;
  fopen.data_db = 1;
  PdRule r;
  r.rule_id = kPdRule;
  r.chain = PdChain{0, 1};
  r.info = "soak";
  r.masks = {uint64_t{1} << 5};
  PdRule data_rule = r;
  data_rule.rule_id = kPdRule + 100;
  data_rule.masks = {uint64_t{1} << 7};
  fopen.rules = {r, data_rule};
  PdEntry mail;
  mail.name = "mail";
  mail.letter = 'm';
  mail.flags = 0x8;
  mail.params_db = 0;
  PdRule m = r;
  m.rule_id = kPdRule + 200;
  m.masks = {uint64_t{1} << 6};
  mail.rules = {m};
  d.entries = {fopen, mail};
  d.open_entry = 0;
  return d;
}

RulesSpec rules_copy() {
  RulesSpec s;
  s.db_signature = 12;
  s.func_dict = {{"fopen", {'f', 'd', 'P'}}, {"mail", {'m', 'd', '@'}}};
  s.aux_func_dict = {"fopen", "exec"};
  s.target_map = {"/wp-config.php"};
  RuleSpec params = pattern_rule(kCopyRule + 1, ".*");
  params.param_any = {2, std::nullopt, std::nullopt, Pattern{"(x|y)*z"}};
  s.rules = {pattern_rule(kCopyRule, "att(a|c)+k"), params, pattern_rule(kCopyRule + 2, "(a|b)*c")};
  s.chains = {{1, "every", 1, {0, 1, 2}}};
  return s;
}

bool install_common(DataDir* data, std::string* err) {
  if (!data->make_lock_file()) return false;
  if (!data->install_script_list({{kScript, "site"}, {"*", "all"}}, {}, err)) return false;
  if (!data->install_script_rules("site", {pattern_rule(kScriptRule, "sc(r)+ipt")}, {}, err)) return false;
  if (!data->install_script_rules("all", {pattern_rule(kScriptRule + 1, "every(one)?")}, {true, true}, err))
    return false;
  std::vector<WhitelistRecord> recs = {{kExempt, {kPdRule, kCopyRule, kScriptRule}}, {"/fill/a.php", {1}}};
  std::string wl;
  return make_whitelist_v4(recs, &wl) && install_whitelist(data->path("rules_whitelist"), wl);
}

struct Call {
  const char* func;
  std::string data;
  std::vector<std::string> params;
  std::string script;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(install_common(&pd_data_, &err)) << err;
    ASSERT_TRUE(install_pd_database(pd_database(), pd_data_.path(".rules.v2"), &err)) << err;
    ASSERT_TRUE(install_common(&copy_data_, &err)) << err;
    ASSERT_TRUE(copy_data_.install_rules(rules_copy(), RulesPlace::plain, Forms{true, true}, &err)) << err;
    vrn_queue_buffer_init(2);
  }
  void TearDown() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_func_params_new();
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_set_data_directory(nullptr);
  }

  // One check of `c`; the verdict's rule id, or 0.
  uint32_t check(const Call& c, bool pd) {
    vrn_set_cur_php_fname(c.script.c_str(), nullptr, 0);
    vrn_free_func_params_new();
    for (const std::string& p : c.params) vrn_add_func_param_new(p.data(), p.size());
    vrn_queue_buffer_add(c.func[0]);
    std::string data = c.data;  // a check may mark its data
    check_result res;
    memset(&res, 0xEE, sizeof res);
    if (pd) {
      const pd_func_entry* e = entry(c.func);
      if (e == nullptr) return 0;
      vrn_pd_database_check(&res, e, data.data(), data.size(), 0, 0, 0);
    } else {
      vrn_check_chain(nullptr, &res, 0, c.func, data.data(), data.size(), 0, 0);
    }
    vrn_result_action(&res, 1);
    return res.found == 1 ? res.rule_id : 0;
  }
  const pd_func_entry* entry(const char* func) {
    for (const auto& [name, e] : entries_) {
      if (name == func) return e;
    }
    return nullptr;
  }
  static void collect(const char* name, const char*, int, int, const pd_func_entry* e) {
    current_->entries_.emplace_back(name != nullptr ? name : "", e);
  }
  bool load(bool pd) {
    vrn_set_data_directory((pd ? pd_dir_ : copy_dir_).path().c_str());
    if (vrn_make_global_copy(nullptr) != 0) return false;
    entries_.clear();
    if (pd) {
      current_ = this;
      vrn_pd_database_func_foreach(collect);
    }
    return vrn_get_current_db_sig() == (pd ? 11 : 12);
  }
  void release() {
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_func_params_new();
    vrn_free_global_copy();
    vrn_free_wl_buffer();
  }

  // A call made of random parts: any function, bytes of every value, a
  // script among the known ones or a random one.
  Call random_call(std::mt19937_64& rng) {
    auto text = [&](size_t max) {
      std::string s(rng() % (max + 1), '\0');
      for (char& ch : s) ch = static_cast<char>(rng());
      return s;
    };
    Call c;
    c.func = kFunctions[rng() % 5];
    const char* starts[] = {"attack", "script", "everyone", "aabc", "base64_decode(", ""};
    c.data = std::string(starts[rng() % 6]) + text(rng() % 4 == 0 ? 2000 : 64);
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; i++) c.params.push_back(rng() % 3 == 0 ? text(300) : "x/" + text(8) + ".php");
    switch (rng() % 4) {
      case 0: c.script = kScript; break;
      case 1: c.script = kExempt; break;
      case 2: c.script = "/var/www/site/" + std::to_string(rng() % 1000) + ".php"; break;
      default: c.script = text(200); break;
    }
    c.script.erase(std::find(c.script.begin(), c.script.end(), '\0'), c.script.end());
    return c;
  }

  vrn_test::TempDir pd_dir_, copy_dir_;
  DataDir pd_data_{pd_dir_.path()}, copy_data_{copy_dir_.path()};
  std::vector<std::pair<std::string, const pd_func_entry*>> entries_;
  static Soak* current_;
};

Soak* Soak::current_ = nullptr;

TEST_F(Soak, CyclesAndChecksLeaveNothingBehind) {
  const long cycles = vrn_test::env_count("VRN_SOAK_CYCLES", 2500);
  const long checks = vrn_test::env_count("VRN_SOAK_CHECKS", 100000);
  const long per_cycle = std::max(1L, checks / cycles);
  const long warm = std::max(4L, cycles / 20);
  std::mt19937_64 rng(12);
  // Calls whose verdicts are known, in both directories.
  const Call attack_pd{"fopen", "fopen(attack)", {"attack.php", "w"}, "/var/www/a.php"};
  const Call attack_copy{"fopen", "attack", {"a"}, "/var/www/a.php"};
  const Call exempt_copy{"fopen", "attack", {"a"}, kExempt};
  const Call script_rule{"fopen", "scrript", {"a"}, kScript};
  const Call everyone{"mail", "everyone", {"a"}, "/var/www/b.php"};

  int fds_warm = 0, maps_warm = 0;
  long rss_warm = 0, done = 0;
  for (long i = 0; i < cycles; i++) {
    const bool pd = i % 2 == 0;
    ASSERT_TRUE(load(pd)) << "cycle " << i;
    if (pd) {
      ASSERT_EQ(check(attack_pd, true), kPdRule) << "cycle " << i;
    } else {
      ASSERT_EQ(check(attack_copy, false), kCopyRule) << "cycle " << i;
      ASSERT_EQ(check(exempt_copy, false), 0u) << "cycle " << i;
      ASSERT_EQ(check(script_rule, false), kScriptRule) << "cycle " << i;
      ASSERT_EQ(check(everyone, false), kScriptRule + 1) << "cycle " << i;
    }
    for (long k = 0; k < per_cycle; k++, done++) (void)check(random_call(rng), pd);
    if (i % 97 == 0) vrn_reset_script_rules();
    release();
    if (i + 1 == warm) {
      fds_warm = vrn_test::open_descriptors();
      maps_warm = vrn_test::mappings();
      rss_warm = vrn_test::resident_kb();
    }
  }
  const int fds_end = vrn_test::open_descriptors();
  const int maps_end = vrn_test::mappings();
  const long rss_end = vrn_test::resident_kb();
  printf("soak: %ld cycles, %ld checks; descriptors %d -> %d, mappings %d -> %d, resident %ld -> %ld kB\n",
         cycles, done, fds_warm, fds_end, maps_warm, maps_end, rss_warm, rss_end);
  EXPECT_EQ(fds_end, fds_warm);
  EXPECT_EQ(vrn_test::mappings(pd_dir_.path()), 0);
  EXPECT_EQ(vrn_test::mappings(copy_dir_.path()), 0);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's allocator and quarantine grow on their own; the leak
  // checker tells instead.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  EXPECT_LE(maps_end, maps_warm + 4);
  EXPECT_LE(rss_end, rss_warm + 2048);
#endif
}

}  // namespace
