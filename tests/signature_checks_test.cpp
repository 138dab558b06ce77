// The checks and enumerations the host calls, end to end over files made by
// the builder: the request-init check over a pd database and over a rules
// copy, the enumerations of inspected functions in both modes, and calls
// that name no entry of the loaded database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "call_context.h"
#include "pd_fixtures.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

const char kScript[] = "/var/www/site/index.php";

struct Reported {
  std::string name;  // "(null)" for a null name
  std::string descriptor;
  int hooked, second;
  const pd_func_entry* entry;
  bool operator==(const Reported& o) const {
    return std::tie(name, descriptor, hooked, second, entry) ==
           std::tie(o.name, o.descriptor, o.hooked, o.second, o.entry);
  }
};
std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << "{" << r.name << ", '" << r.descriptor << "', " << r.hooked << ", " << r.second
            << ", " << r.entry << "}";
}

std::vector<Reported> g_reported;
void record(const char* name, const char* descriptor, int hooked, int second,
            const pd_func_entry* entry) {
  g_reported.push_back({name ? name : "(null)", descriptor ? std::string(descriptor, 3) : "",
                        hooked, second, entry});
}

check_result zero_result() {
  check_result z;
  memset(&z, 0, sizeof z);
  return z;
}
bool is_zero(const check_result& r) {
  check_result z = zero_result();
  return memcmp(&r, &z, sizeof r) == 0;
}

using vrn_test::any_chain_rule;

class Checks : public vrn_test::DataDirTest {
 protected:
  Checks() : DataDirTest(kScript) {}
  void SetUp() override {
    DataDirTest::SetUp();
    g_reported.clear();
  }
  void load_pd(const PdDatabase& d) {
    std::string err;
    ASSERT_TRUE(install_pd_database(d, data_.path(".rules.v2"), &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrn_get_database_version(), 1);
  }
  void load_rules(const RulesSpec& s) {
    std::string err;
    ASSERT_TRUE(data_.install_rules(s, RulesPlace::plain, {}, &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrn_get_database_version(), 0);
  }
  std::vector<const pd_func_entry*> entries() {
    g_reported.clear();
    vrn_pd_database_func_foreach(record);
    std::vector<const pd_func_entry*> out;
    for (const Reported& r : g_reported) out.push_back(r.entry);
    g_reported.clear();
    return out;
  }

};

// Three entries: "fopen" (the open entry, letter 'f', flag 0x1), one without
// a name or letter, and "include" (the request-init entry, letter -3).
PdDatabase three_entries(bool with_rinit) {
  PdDatabase d;
  d.word_count = 1;
  d.template_bits = {0x2};
  PdEntry fopen;
  fopen.name = "fopen";
  fopen.letter = 'f';
  fopen.flags = 0x1 | 0x1000;
  fopen.rules = {any_chain_rule(7, {0x1})};  // needs a bit no step sets
  PdEntry anonymous;
  anonymous.flags = 0x4;
  PdEntry include;
  include.name = "include";
  include.letter = -3;
  PdRule chain5 = any_chain_rule(90005);
  chain5.chain = PdChain{5, 0};
  chain5.level = 2;
  include.rules = {chain5, any_chain_rule(120007)};
  d.entries = {fopen, anonymous, include};
  d.open_entry = 0;
  d.rinit_entry = with_rinit ? 2 : -1;
  return d;
}

TEST_F(Checks, EnumerationOfAPdDatabase) {
  load_pd(three_entries(true));
  EXPECT_EQ(vrn_pd_database_func_foreach(record), 1);
  ASSERT_EQ(g_reported.size(), 4u);
  // The open entry first, then every entry of the list (the open entry too).
  const pd_func_entry* fopen = g_reported[0].entry;
  EXPECT_EQ(g_reported[0], (Reported{"fopen", "", 1, 1, fopen}));
  EXPECT_EQ(g_reported[1], (Reported{"fopen", "", 1, 1, fopen}));
  EXPECT_EQ(g_reported[2], (Reported{"(null)", "", 0, 0, g_reported[2].entry}));
  EXPECT_EQ(g_reported[3], (Reported{"include", "", 1, 0, g_reported[3].entry}));
  char info[3];
  vrn_pd_database_make_info(fopen, info);
  EXPECT_EQ(std::string(info, 3), "fdP");

  g_reported.clear();
  EXPECT_EQ(vrn_func_foreach(record), 1);
  EXPECT_EQ(g_reported.size(), 4u);
  EXPECT_EQ(vrn_pd_database_func_foreach(nullptr), 1);
}

TEST_F(Checks, EnumerationOfTheDictionaries) {
  RulesSpec s;
  s.func_dict = {{"fopen", {'f', 'd', '@'}}, {"mail", {'m', '0', '0'}}};
  s.aux_func_dict = {"fopen", "exec"};
  load_rules(s);
  EXPECT_EQ(vrn_pd_database_func_foreach(record), 0);
  EXPECT_TRUE(g_reported.empty());
  EXPECT_EQ(vrn_func_foreach(record), 0);
  ASSERT_EQ(g_reported.size(), 3u);
  // The hooked-function dictionary first (in its own order), then what only
  // the second dictionary holds.
  std::vector<Reported> first(g_reported.begin(), g_reported.begin() + 2);
  EXPECT_THAT(first, testing::UnorderedElementsAre(Reported{"fopen", "fd@", 1, 1, nullptr},
                                                   Reported{"mail", "m00", 1, 0, nullptr}));
  EXPECT_EQ(g_reported[2], (Reported{"exec", "", 0, 1, nullptr}));
}

TEST_F(Checks, EnumerationWithNothingLoaded) {
  EXPECT_EQ(vrn_pd_database_func_foreach(record), 0);
  EXPECT_EQ(vrn_func_foreach(record), 0);
  EXPECT_TRUE(g_reported.empty());
}

TEST_F(Checks, RequestInitOverAPdDatabase) {
  load_pd(three_entries(true));
  vrn_test::CountingRules counting;
  check_result res;
  // Chain 5 and level 2 select its first rule; chain 0 only the rule of
  // every chain, which is internal.
  vrn_check_chain_rinit(&res, 0, 2, 5, "x");
  EXPECT_EQ(res.rule_id, 90005u);
  EXPECT_EQ(res.verdict, 4u);
  EXPECT_EQ(res.mode, 1u);
  vrn_check_chain_rinit(&res, 0, 0, 0, "x");
  EXPECT_EQ(res.rule_id, 120007u);
  EXPECT_EQ(res.verdict, 5u);
  EXPECT_EQ(vrn_test::counted_ids(), std::vector<uint32_t>{301});

  // The pd half alone neither zeroes the record nor finishes it.
  memset(&res, 0, sizeof res);
  res.reserved = 44;
  EXPECT_EQ(vrn_pd_database_check_rinit(&res, 0, 0, "", 0), 1);
  EXPECT_EQ(res.rule_id, 120007u);
  EXPECT_EQ(res.verdict, 4u);  // the internal rule is the caller's
  EXPECT_EQ(res.reserved, 44u);
}

TEST_F(Checks, RequestInitWithoutARequestInitEntry) {
  // A rules copy whose request-init rule would match, loaded from its dump,
  // and beside it a pd database without a request-init entry.
  RulesSpec s;
  RuleSpec rinit;
  rinit.id = 77;
  rinit.flags = 8;
  rinit.fp_mode = 1;
  s.rules = {rinit};
  s.chains = {{1, "every", 1, {0}}};
  std::string err;
  ASSERT_TRUE(data_.install_rules(s, RulesPlace::plain, {}, &err)) << err;
  ASSERT_TRUE(install_pd_database(three_entries(false), data_.path(".rules.v2"), &err)) << err;
  std::string dump = data_.path(DataDir::rules_rel(RulesPlace::plain, false));
  global_copy_options options = {dump.c_str(), nullptr};
  ASSERT_EQ(vrn_make_global_copy(&options), 0);
  ASSERT_EQ(vrn_pd_database_init(), 1);

  vrn_test::CountingRules counting;
  check_result res;
  memset(&res, 0xEE, sizeof res);
  EXPECT_EQ(vrn_pd_database_check_rinit(&res, 0, 0, "", 0), 1);
  vrn_check_chain_rinit(&res, 0, 0, 0, "x");
  EXPECT_TRUE(is_zero(res));  // the rules copy is not searched
  EXPECT_TRUE(vrn_test::counted_ids().empty());
  vrn_check_chain_rinit(&res, 1, 0, 0, "x");
  EXPECT_EQ(res.verdict, 2u);

  vrn_pd_database_deinit();
  vrn_check_chain_rinit(&res, 0, 0, 0, "x");
  EXPECT_EQ(res.rule_id, 77u);
}

TEST_F(Checks, RequestInitOverTheRulesCopy) {
  vrn_test::TempDir site;
  std::string target = site.file("target.php");
  vrn_test::write_file(target, "<?php");
  RulesSpec s;
  s.target_map = {"/target.php"};
  // The global false-positive table spares every request of index.php.
  RuleSpec empty_value;
  empty_value.id = 900;
  empty_value.pattern_text = "A";
  s.fp.keys = {{"/index.php", {empty_value}}};
  auto rinit_rule = [](uint64_t id) {
    RuleSpec r;
    r.id = id;
    r.flags = 8;
    return r;
  };
  RuleSpec plain = rinit_rule(10);    // 0: request-init rule vetoed by the global table
  RuleSpec call_rule = rinit_rule(11);  // 1: not a request-init rule
  call_rule.flags = 0;
  call_rule.fp_mode = 1;
  RuleSpec high = rinit_rule(12);     // 2: level 9, fp_mode 1
  high.level = 9;
  high.fp_mode = 1;
  RuleSpec other_script = rinit_rule(13);  // 3: script condition
  other_script.script_match = 1;
  other_script.script_suffix = "/other.php";
  other_script.fp_mode = 1;
  RuleSpec own_table = rinit_rule(14);  // 4: a table of its own without that entry
  RuleSpec own_entry;
  own_entry.id = 901;
  own_entry.pattern_text = "x";
  own_entry.pattern = Pattern{"x"};
  own_table.fp.keys = {{"/index.php", {own_entry}}};
  own_table.kind = 1;
  s.rules = {plain, call_rule, high, other_script, own_table};
  s.chains = {{3, "three", 0, {2}}, {4, "every", 1, {0, 1, 3, 4}}};
  load_rules(s);
  vrn_test::CountingRules counting;

  check_result res;
  vrn_check_chain_rinit(&res, 0, 0, 3, "/nowhere/a.php");
  EXPECT_EQ(res.rule_id, 12u);
  EXPECT_EQ(vrn_test::counted_ids(), std::vector<uint32_t>{12});
  // Chain 0: only the chain of every request; rule 10 vetoed, 11 skipped
  // (no request-init bit, not counted), 13 fails its script condition,
  // 14 passes its own table.
  vrn_counter_saver_reset();
  vrn_check_chain_rinit(&res, 0, 0, 0, "/nowhere/a.php");
  EXPECT_EQ(res.rule_id, 14u);
  EXPECT_EQ(res.mode, 1u);
  EXPECT_EQ(vrn_test::counted_ids(), (std::vector<uint32_t>{10, 13, 14}));
  // A level above every rule of chain 0's list: nothing, log fallback.
  vrn_check_chain_rinit(&res, 1, 1, 0, "/nowhere/a.php");
  EXPECT_EQ(res.verdict, 2u);
  EXPECT_STREQ(res.recognizer, "Log recognizer");
  // A target text that is a target: every rule of the chain is passed over.
  vrn_check_chain_rinit(&res, 0, 0, 0, target.c_str());
  EXPECT_TRUE(is_zero(res));
  // Chain 3 with a level above rule 12's.
  vrn_check_chain_rinit(&res, 0, 10, 3, "/nowhere/a.php");
  EXPECT_EQ(res.found, 0u);
  // The pd half answers 0 without a pd database.
  EXPECT_EQ(vrn_pd_database_check_rinit(&res, 0, 0, "", 0), 0);
}

TEST_F(Checks, CallsThatNameNoEntryOfTheLoadedDatabase) {
  load_pd(three_entries(true));
  std::vector<const pd_func_entry*> e = entries();
  ASSERT_EQ(e.size(), 4u);
  vrn_test::CountingRules counting;
  char data[] = "data";
  check_result res;
  // A pointer into the mapping that is not an entry, and null.
  const pd_func_entry* inside =
      reinterpret_cast<const pd_func_entry*>(reinterpret_cast<const char*>(e[0]) + 8);
  for (const pd_func_entry* bad : {inside, static_cast<const pd_func_entry*>(nullptr)}) {
    memset(&res, 0xEE, sizeof res);
    vrn_pd_database_check(&res, bad, data, 4, 0, 0, 0);
    EXPECT_TRUE(is_zero(res));
    vrn_pd_database_check(&res, bad, data, 4, 1, 0, 0);
    EXPECT_EQ(res.verdict, 2u);
  }
  EXPECT_TRUE(vrn_test::counted_ids().empty());

  // An entry kept across a release names nothing.
  vrn_free_global_copy();
  vrn_pd_database_check(&res, e[0], data, 4, 0, 0, 0);
  EXPECT_TRUE(is_zero(res));
  EXPECT_TRUE(vrn_test::counted_ids().empty());
}

TEST_F(Checks, CallCountedUnderTheSignedLetter) {
  load_pd(three_entries(true));
  std::vector<const pd_func_entry*> e = entries();
  vrn_test::CountingRules counting;
  check_result res;
  vrn_pd_database_check(&res, e[3], nullptr, 0, 0, 0, 0);  // include, letter -3; no data
  EXPECT_EQ(res.rule_id, 120007u);
  EXPECT_EQ(res.verdict, 5u);
  vrn_pd_database_check(&res, e[2], nullptr, 0, 0, 0, 0);  // letter 0, no rules
  EXPECT_EQ(res.found, 0u);
  EXPECT_EQ(vrn_test::counted_ids(), (std::vector<uint32_t>{400 - 3, 400}));
}

}  // namespace
