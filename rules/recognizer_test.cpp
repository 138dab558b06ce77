// The default recognizer over a rules copy made by the builder and loaded
// through vrn_make_global_copy: each step of a rule's judgement as a table
// of calls, then the rules-copy check with its chains, levels, script rules
// and final rules.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "call_context.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;
using vrn::rule;
using vrn_test::set_params;

// Writes small rule specs to disk with the builder, loads them back through the library and
// compares verdicts with hand-worked expectations. One fixture owns the temporary data directory
// and indexes the loaded rules by id. One derived fixture feeds table rows to the single-rule
// matcher, the other drives the whole search and inspects the result record. The current script,
// the parameters, the loaded copy and the logger state live in the library rather than in the
// fixtures, so they are set before a call and cleared around each test. Whitelists and script
// rules have to be on disk before the load that picks them up.
const char kScript[] = "/var/www/site/index.php";

// Gives the rule nothing but an id and a main pattern; the other fields keep the spec's defaults,
// so a test sets just the condition it is about.
RuleSpec rule_with(uint64_t id, const std::string& pattern) {
  RuleSpec r;
  r.id = id;
  r.pattern_text = pattern;
  r.pattern = Pattern{pattern};
  return r;
}

// A rules copy in a temporary data directory, loaded for the test.
class RulesCopy : public ::testing::Test {
 protected:
  // The script and parameters are cleared as well as the directory set, because they are library
  // state that an earlier test may have left behind.
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    set_params({});
  }
  // Undoes what a test may have loaded or switched on, including the logger state that FinalRules
  // sets. The rule pointers in rules_ point into the copy freed here, so they must not be used
  // afterwards.
  void TearDown() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_free_exclude_list();
    vrn_reset_logger_rce();
    vrn_set_data_directory(nullptr);
  }
  // Installs the spec, loads it and walks the root's rule list to index the records by id; if two
  // rules shared an id, the later one in the list would replace the earlier. A failing ASSERT
  // returns from this helper alone, so the calling test goes on and fails further down as well.
  void load(const RulesSpec& spec) {
    std::string err;
    ASSERT_TRUE(data_.install_rules(spec, RulesPlace::plain, {}, &err)) << err;
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    rules_.clear();
    for (const rule* r = vrn::global_copy::root()->rules; r != nullptr; r = r->next) rules_[r->id] = r;
  }
  // An unknown id is reported without ending the test, and null is returned. The matcher answers 0
  // for a null rule, so a mistyped id in a table shows up as this message and does not crash.
  const rule* find(uint64_t id) {
    auto it = rules_.find(id);
    EXPECT_NE(it, rules_.end()) << "no rule " << id;
    return it == rules_.end() ? nullptr : it->second;
  }
  // Call this before load(), since the whitelist map in the root is filled while the copy is being
  // loaded.
  void install_whitelist(const std::vector<WhitelistRecord>& records) {
    std::string bytes;
    ASSERT_TRUE(make_whitelist_v3(records, &bytes));
    // The qualification is needed: inside the class the plain name finds this member function,
    // which hides the builder's function.
    ASSERT_TRUE(vrn::builder::install_whitelist(data_.path("rules_whitelist"), bytes));
  }

  // Has to stay declared before data_, whose initializer calls dir_.path(); members are built in
  // declaration order.
  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
  // Borrowed pointers into the loaded copy, rebuilt by each load().
  std::map<uint64_t, const rule*> rules_;
};

// One call judged by one rule: the call's function, value, parameters and
// script, the verdict and the value's first byte afterwards.
struct Call {
  const char* what;
  uint64_t rule_id;
  const char* func;  // null: no function name
  std::string value;
  std::vector<std::string> params;
  std::optional<std::string> script;  // none: no current script
  int want;
  char want_first = 0;  // 0: the first byte stays as it was
};

class Recognizer : public RulesCopy {
 protected:
  // Sets the row's parameters and script, then judges a copy of its value. The matcher takes a
  // writable buffer and may change the first byte, so the row keeps the original to compare with.
  void run(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      SCOPED_TRACE(c.what);
      set_params(c.params);
      vrn_set_cur_php_fname(c.script ? c.script->c_str() : nullptr, nullptr, 1);
      std::string value = c.value;
      EXPECT_EQ(vrn_default_recognizer_rule_match(find(c.rule_id), value.data(), value.size(),
                                                  c.func),
                c.want);
      // An empty value has no first byte to compare. For the others, a zero want_first demands
      // that the byte is unchanged, which also catches marking where none is expected.
      if (!value.empty()) {
        EXPECT_EQ(value[0], c.want_first ? c.want_first : c.value[0]);
      }
    }
  }
};

TEST_F(Recognizer, MainConditionByMatchKind) {
  RulesSpec s;
  RuleSpec empty_prefix;
  empty_prefix.id = 1;
  empty_prefix.match_kind = 1;
  empty_prefix.prefix = "";
  RuleSpec prefix;
  prefix.id = 2;
  prefix.match_kind = 1;
  prefix.prefix = "<?php";
  RuleSpec first;
  first.id = 3;
  // 7 is none of the named match kinds; any value other than 0 and 1 falls to the first-byte test,
  // so this rule behaves as kind 2 would.
  first.match_kind = 7;
  first.first_char = '<';
  RuleSpec no_pattern;
  no_pattern.id = 5;
  // The order here is free because rows find their rule by id. It matters once a spec has chains,
  // which refer to rules by position in this list.
  s.rules = {empty_prefix, prefix, first, rule_with(4, "ev(al)?\\("), no_pattern};
  load(s);
  run({
      {"prefix of length 0 never matches", 1, "f", "anything", {}, kScript, 0},
      {"prefix present", 2, "f", "<?php echo", {}, kScript, 1},
      {"value shorter than the prefix", 2, "f", "<?ph", {}, kScript, 0},
      {"first byte", 3, "f", "<x", {}, kScript, 1},
      {"other first byte", 3, "f", "x<", {}, kScript, 0},
      {"first byte of an empty value", 3, "f", "", {}, kScript, 0},
      {"pattern anchored at the start", 4, "f", "eval($x)", {}, kScript, 1},
      {"pattern not at the start", 4, "f", " eval($x)", {}, kScript, 0},
      {"no pattern and match kind 0", 5, "f", "x", {}, kScript, 0},
  });
}

// Each value is the very letter its rule's pattern wants, so the main condition holds in all rows
// and the verdict depends on the one further condition under test.
TEST_F(Recognizer, ScriptParameterAndFunctionConditions) {
  RulesSpec s;
  RuleSpec mail = rule_with(10, "m");
  mail.mail_check = 1;
  RuleSpec filter = rule_with(11, "f");
  filter.use_func_filter = 1;
  filter.func_filter = std::vector<std::string>{"fopen", "fwrite"};
  RuleSpec script_suffix = rule_with(12, "s");
  script_suffix.script_match = 1;
  script_suffix.script_suffix = "/index.php";
  RuleSpec script_pattern = rule_with(13, "s");
  script_pattern.script_match = 2;
  script_pattern.script_pattern = Pattern{"site/up"};
  RuleSpec param_suffix = rule_with(14, "p");
  // The ending must close the parameter: "b.php" and ".php" itself pass, while "x.phpx" contains
  // it but goes on, and "php" is too short.
  param_suffix.param_suffix = ".php";
  RuleSpec any = rule_with(15, "a");
  any.param_any = {1, std::string("http:"), std::nullopt, std::nullopt};
  RuleSpec any_first = any;
  any_first.id = 16;
  any_first.flags = 4;  // with flags, parameter 0 alone takes the any-parameter test
  RuleSpec fop = rule_with(17, "o");
  // "b+" is found at offset 1 of "abbc", where the anchored main pattern would fail. Both
  // parameter conditions must hold: with parameter 0 matching, a missing parameter 1 or one like
  // "rw" still gives 0.
  fop.param0 = {2, std::nullopt, std::nullopt, Pattern{"b+"}};
  fop.param1 = {1, std::string("w"), std::nullopt, std::nullopt};
  s.rules = {mail, filter, script_suffix, script_pattern, param_suffix, any, any_first, fop};
  load(s);
  run({
      {"mail rule: mail", 10, "mail", "m", {}, kScript, 1},
      {"mail rule: fopen", 10, "fopen", "m", {}, kScript, 0},
      {"mail rule: no function name", 10, nullptr, "m", {}, kScript, 0},
      {"function in the filter", 11, "fwrite", "f", {}, kScript, 1},
      {"function not in the filter", 11, "fread", "f", {}, kScript, 0},
      {"no function name fails the filter", 11, nullptr, "f", {}, kScript, 0},
      {"script ends with the suffix", 12, "f", "s", {}, kScript, 1},
      {"script with another ending", 12, "f", "s", {}, std::string("/var/www/site/a.php"), 0},
      {"no script", 12, "f", "s", {}, std::nullopt, 0},
      {"script pattern anywhere", 13, "f", "s", {}, std::string("/var/www/site/uploads/a.php"), 1},
      {"script pattern absent", 13, "f", "s", {}, kScript, 0},
      {"a later parameter has the ending", 14, "f", "p", {"a", "b.php"}, kScript, 1},
      {"a parameter equal to the ending", 14, "f", "p", {".php"}, kScript, 1},
      {"no parameter has the ending", 14, "f", "p", {"php", "x.phpx"}, kScript, 0},
      {"no parameters for the ending", 14, "f", "p", {}, kScript, 0},
      {"any parameter begins with the text", 15, "f", "a", {"x", "http://e"}, kScript, 1},
      {"no parameter begins with it", 15, "f", "a", {"x", "https://e"}, kScript, 0},
      {"flags: only parameter 0 counts", 16, "f", "a", {"x", "http://e"}, kScript, 0},
      {"flags: parameter 0 begins with it", 16, "f", "a", {"http://e", "x"}, kScript, 1},
      {"parameter patterns are not anchored", 17, "f", "o", {"abbc", "wb"}, kScript, 1},
      {"parameter 0 pattern fails", 17, "f", "o", {"ac", "wb"}, kScript, 0},
      {"parameter 1 missing", 17, "f", "o", {"abbc"}, kScript, 0},
      {"parameter 1 prefix fails", 17, "f", "o", {"abbc", "rw"}, kScript, 0},
  });
}

// Marking turns the value's leading 'v' into 'V' in the caller's buffer. The tables check that
// byte separately from the verdict, because a vetoed call can still leave a marked value behind.
TEST_F(Recognizer, MarkingAndFalsePositives) {
  RulesSpec s;
  // The global false-positive table knows values beginning with "veto" as
  // harmless for index.php (the check sees the value after marking).
  RuleSpec harmless = rule_with(900, "(?i)veto");
  // The key is an ending of the script path, so it covers kScript but not /a/b.php, where "veto"
  // matches rule 22. The pattern ignores case because with fp_mode 2 the check already sees
  // "Veto".
  s.fp.keys = {{"index.php", {harmless}}};
  RuleSpec fp1 = rule_with(20, "v");
  fp1.fp_mode = 1;
  RuleSpec fp2 = rule_with(21, "v");
  fp2.fp_mode = 2;
  RuleSpec fp0 = rule_with(22, "v");
  RuleSpec suffix = rule_with(23, "v");
  // The suffix set makes the rule mark even though fp_mode stays 0. A parameter must be longer
  // than the ending here: ".php" alone fails, although param_suffix in rule 14 accepts an equal
  // parameter.
  suffix.use_suffix_set = 1;
  suffix.suffix_set = {".php"};
  // A rule with a table of its own: the global one is not consulted.
  RuleSpec own = rule_with(24, "v");
  // Lower case is enough because rule 24 does not mark, so the check still sees "vx". With marking
  // it would see "Vx" and this case-sensitive entry would miss.
  RuleSpec own_entry = rule_with(901, "vx");
  // One bucket of its own makes the rule's table replace the global one entirely, with no
  // fallback: "veto" is harmless globally but matches under this rule.
  own.fp.keys = {{"index.php", {own_entry}}};
  s.rules = {fp1, fp2, fp0, suffix, own};
  load(s);
  run({
      {"fp_mode 1 skips the check and marks", 20, "f", "veto", {}, kScript, 1, 'V'},
      {"fp_mode 2 marks and the check vetoes", 21, "f", "veto", {}, kScript, 0, 'V'},
      {"fp_mode 2 marks and matches", 21, "f", "vx", {}, kScript, 1, 'V'},
      {"fp_mode 0 vetoed, not marked", 22, "f", "veto", {}, kScript, 0},
      {"fp_mode 0 matches, not marked", 22, "f", "vx", {}, kScript, 1},
      {"another script has no false positives", 22, "f", "veto", {}, std::string("/a/b.php"), 1},
      {"suffix set marks even when vetoed", 23, "f", "veto", {"uploads/x.php"}, kScript, 0, 'V'},
      {"suffix set marks and matches", 23, "f", "vx", {"x", "uploads/x.php"}, kScript, 1, 'V'},
      {"suffix set fails: no marking", 23, "f", "vx", {"uploads/x.txt"}, kScript, 0},
      {"a 4-byte parameter is not tested", 23, "f", "vx", {".php"}, kScript, 0},
      {"own table vetoes", 24, "f", "vx", {}, kScript, 0},
      {"own table replaces the global one", 24, "f", "veto", {}, kScript, 1},
  });
}

TEST_F(Recognizer, FlagsAndTargetChecks) {
  vrn_test::TempDir site;
  std::string target = site.file("target.php");
  std::string script = site.file("index.php");
  vrn_test::write_file(target, "<?php");
  vrn_test::write_file(script, "<?php");
  RulesSpec s;
  // Works as an ending of the resolved path, so it covers target.php in the temporary directory
  // whatever that directory is called.
  s.target_map = {"/target.php"};
  RuleSpec init_only = rule_with(30, "v");
  // Bit 8 lies outside the target mask (1, 2 and 4), and with no target bit set the matcher
  // answers 0 although the pattern fits.
  init_only.flags = 8;
  RuleSpec own_target = rule_with(31, "v");
  // With bit 1, fopen is exempt when its mode is exactly "r" or "rb"; "rt" and "R" are not. A
  // target parameter exempts the call only when the running script is itself a target.
  own_target.flags = 1;
  RuleSpec no_target = rule_with(32, "v");
  // Bit 4 keeps the fopen read exemption but drops the condition on the script: a target parameter
  // gives 0 from index.php too, also when written relative to the script's directory.
  no_target.flags = 4;
  RuleSpec no_target_always = rule_with(33, "v");
  // Bit 2 overrides the other two: fopen with "r" gives 0 under rules 31 and 32 but 1 here. A
  // target parameter still gives 0, in second position as well.
  no_target_always.flags = 2 | 1 | 4;
  s.rules = {init_only, own_target, no_target, no_target_always};
  load(s);
  run({
      {"flags 8 alone never matches", 30, "f", "v", {}, script, 0},
      {"flags 1: fopen r", 31, "fopen", "v", {"a.txt", "r"}, script, 0},
      {"flags 1: fopen rb", 31, "fopen", "v", {"a.txt", "rb"}, script, 0},
      {"flags 1: fopen rt", 31, "fopen", "v", {"a.txt", "rt"}, script, 1},
      {"flags 1: fopen R", 31, "fopen", "v", {"a.txt", "R"}, script, 1},
      {"flags 1: fopen64 r is fopen by its first 5 bytes", 31, "fopen64", "v", {"a", "r"}, script,
       0},
      {"flags 1: fwrite r", 31, "fwrite", "v", {"a.txt", "r"}, script, 1},
      {"flags 1: no name, no exemption", 31, nullptr, "v", {"a.txt", "r"}, script, 1},
      {"flags 1: target parameter, script not a target", 31, "fopen", "v", {target, "w"}, script,
       1},
      {"flags 1: target parameter from a target script", 31, "fopen", "v", {target, "w"}, target,
       0},
      {"flags 4: fopen r", 32, "fopen", "v", {"a.txt", "r"}, script, 0},
      {"flags 4: fopen wb", 32, "fopen", "v", {"a.txt", "wb"}, script, 1},
      {"flags 4: a target parameter", 32, "fopen", "v", {target, "w"}, script, 0},
      {"flags 4: a relative target parameter", 32, "fopen", "v", {"target.php", "w"}, script, 0},
      {"flags 2 does not consult the exemption", 33, "fopen", "v", {"a.txt", "r"}, script, 1},
      {"flags 2: a target parameter", 33, "fopen", "v", {"a.txt", target}, script, 0},
  });
}

TEST_F(Recognizer, FileCheckRules) {
  RulesSpec s;
  RuleSpec danger = rule_with(40, "v");
  danger.file_check = 1;
  danger.flags = 8;        // file-check rules never look at flags,
  danger.script_match = 1;  // nor at the script condition
  danger.script_suffix = "/nothing.php";
  RuleSpec either = rule_with(41, "v");
  either.file_check = 2;
  either.flags = 8;
  RuleSpec with_suffix = rule_with(42, "v");
  with_suffix.file_check = 1;
  with_suffix.use_suffix_set = 1;
  with_suffix.suffix_set = {".php"};
  RuleSpec filtered = rule_with(43, "v");
  filtered.file_check = 2;
  filtered.use_func_filter = 1;
  filtered.func_filter = std::vector<std::string>{"fopen"};
  s.rules = {danger, either, with_suffix, filtered};
  load(s);
  // Entries are found inside a parameter, so "/excluded/" hits "/srv/excluded/a". This needs no
  // malware directory, which is why type 2 can match in the first table.
  vrn_test::load_exclusion_list(dir_.path(), "/excluded/");

  std::vector<Call> without_dir = {
      {"type 1 without a malware directory", 40, "fopen", "v", {"uploads/x.php"}, kScript, 0},
      {"type 2 without a directory: exclusion hit", 41, "fopen", "v", {"/srv/excluded/a"}, kScript,
       1},
      {"type 2 without a directory: no hit", 41, "fopen", "v", {"uploads/x.php"}, kScript, 0},
  };
  // Has to run before the MalwareDir below exists, as these rows expect the danger test to have no
  // directory to look in.
  run(without_dir);

  vrn_test::MalwareDir malware;
  // Marks are kept by absolute path. From kScript, "uploads/x.php" resolves to this path; without
  // a script there is no directory to resolve against and the row gives 0. The absolute spelling
  // with "/./" is normalised first, so it is found from any script.
  malware.mark("/var/www/site/uploads/x.php");
  run({
      {"type 1: marked parameter", 40, "fopen", "v", {"w", "uploads/x.php"}, kScript, 1},
      {"type 1: marked parameter, no script", 40, "fopen", "v", {"uploads/x.php"}, std::nullopt,
       0},
      {"type 1: absolute marked parameter", 40, "fopen", "v", {"/var/www/site/./uploads/x.php"},
       std::string("/elsewhere/a.php"), 1},
      {"type 1: unmarked parameter", 40, "fopen", "v", {"uploads/y.php"}, kScript, 0},
      {"type 1: the main condition still holds first", 40, "fopen", "x", {"uploads/x.php"},
       kScript, 0},
      {"type 2: marked parameter", 41, "fopen", "v", {"uploads/x.php"}, kScript, 1},
      {"type 2: exclusion hit", 41, "fopen", "v", {"/srv/excluded/a"}, kScript, 1},
      {"type 2: neither", 41, "fopen", "v", {"uploads/y.php"}, kScript, 0},
      {"suffix set after the mark", 42, "fopen", "v", {"uploads/x.php"}, kScript, 1},
      {"function filter first", 43, "fwrite", "v", {"uploads/x.php"}, kScript, 0},
      {"function filter passes", 43, "fopen", "v", {"uploads/x.php"}, kScript, 1},
  });
}

TEST_F(Recognizer, WhitelistComesBeforeAnyPattern) {
  // Rule 50's nested repeat over a long value runs into the match limit
  // whenever it runs, which the limit counter shows.
  RulesSpec s;
  s.rules = {rule_with(50, "(a|b)*c"), rule_with(51, ".")};
  // The fields are the chain's id, its name, the flag that includes it in every search, and
  // positions in s.rules, so {0} means rule 50. The chain serves the vrn_check_chain calls at the
  // end of the test.
  s.chains = {{1, "every", 1, {0}}};
  install_whitelist({{kScript, {50, 51}}, {"", {51}}});
  load(s);
  std::string value(100000, 'a');
  // The value becomes "abab..." with no 'c' anywhere, so the pattern cannot succeed and keeps
  // retrying until the limit stops it.
  for (size_t i = 1; i < value.size(); i += 2) value[i] = 'b';

  vrn_set_cur_php_fname(kScript, nullptr, 1);
  // The counter runs on across calls, so the test compares with this starting value and not with
  // zero.
  uint64_t hits = vrn_pcre_limit_hits();
  EXPECT_EQ(vrn_default_recognizer_rule_match(find(50), value.data(), value.size(), "f"), 0);
  // The verdict alone proves nothing, since giving up at the limit also yields 0. The unchanged
  // counter shows that the pattern was not run.
  EXPECT_EQ(vrn_pcre_limit_hits(), hits);
  EXPECT_EQ(vrn_default_recognizer_rule_match(find(51), value.data(), value.size(), "f"), 0);

  // Another script: rule 50 runs (and gives up at the limit: no match);
  // rule 51 stays exempt through the entry for every script.
  vrn_set_cur_php_fname("/var/www/site/other.php", nullptr, 1);
  EXPECT_EQ(vrn_default_recognizer_rule_match(find(50), value.data(), value.size(), "f"), 0);
  EXPECT_EQ(vrn_pcre_limit_hits(), hits + 1);
  EXPECT_EQ(vrn_default_recognizer_rule_match(find(51), value.data(), value.size(), "f"), 0);

  // The host sees the hit of a check, and the next check starts clear.
  check_result res;
  // Runs under other.php, where rule 50 is not exempt, so the search through the chain reaches the
  // limit once more.
  vrn_check_chain(nullptr, &res, 0, "f", value.data(), value.size(), 0, 0);
  EXPECT_EQ(vrn_last_check_limit_hit(), 1);
  char short_value[] = "ab";
  vrn_check_chain(nullptr, &res, 0, "f", short_value, 2, 0, 0);
  EXPECT_EQ(vrn_last_check_limit_hit(), 0);
}

TEST_F(Recognizer, PrechecksWithoutARule) {
  set_params({"abc"});
  // Without a rule the two prechecks answer differently: the parameter check passes with 1, while
  // the script check fails with 0, as does the matcher.
  EXPECT_EQ(vrn_precheck_param_fop(nullptr, 0), 1);
  EXPECT_EQ(vrn_precheck_script_ext(nullptr), 0);
  EXPECT_EQ(vrn_default_recognizer_rule_match(nullptr, nullptr, 0, "f"), 0);
}

// ---- The rules-copy check -----------------------------------------------------

class CheckChain : public RulesCopy {
 protected:
  // Chain 7 (only when asked for): rule 200 of level 5. Chain 9 (every
  // search): request-init rule 201, rule 202 of level 1, internal rule
  // 120000 (values beginning with "i").
  RulesSpec chains() {
    // Rules 200, 201 and 202 share the pattern "c", so the rule reported for "c" shows which
    // chain, level or flag decided the search.
    RulesSpec s;
    RuleSpec r200 = rule_with(200, "c");
    r200.level = 5;
    // An arbitrary number that must come back unchanged as the result's rule_info pointer; it is
    // compared but must not be dereferenced.
    r200.info = 0x1234;
    RuleSpec r201 = rule_with(201, "c");
    r201.flags = 8;
    RuleSpec r202 = rule_with(202, "c");
    r202.level = 1;
    r202.kind = 1;
    s.rules = {r200, r201, r202, rule_with(120000, "i")};
    // The numbers in the last braces are positions in s.rules: chain 7 holds rule 200, chain 9
    // holds 201, 202 and 120000 in that order. Inserting a rule in the list above shifts them.
    s.chains = {{7, "seven", 0, {0}}, {9, "every", 1, {1, 2, 3}}};
    return s;
  }
  // Note the order, minimum level before chain id: check("c", 5, 7) asks chain 7 for rules of
  // level 5 or more.
  check_result check(const std::string& v, int min_level, int chain_id, int log_fallback = 0,
                     const char* func = "f") {
    check_result res;
    // Fills the record with a non-zero pattern, so a field the check leaves unwritten fails the
    // comparisons with zero instead of passing by luck.
    memset(&res, 0xEE, sizeof res);
    std::string value = v;
    vrn_check_chain(nullptr, &res, log_fallback, func, value.data(), value.size(), min_level,
                    chain_id);
    return res;
  }
};

TEST_F(CheckChain, ChainsLevelsAndRequestInitRules) {
  load(chains());
  vrn_set_cur_php_fname(kScript, nullptr, 1);
  // Records the ids of the rules that are tried, which tells a skipped rule from one that was
  // tried and did not match.
  vrn_test::CountingRules counting;
  check_result res = check("c", 0, 7);
  EXPECT_EQ(res.found, 1u);
  EXPECT_EQ(res.verdict, 4u);
  EXPECT_EQ(res.rule_id, 200u);
  EXPECT_EQ(res.rule_info, reinterpret_cast<const void*>(0x1234));
  EXPECT_STREQ(res.recognizer, "Common recognizer");
  EXPECT_EQ(res.mode, 0u);
  EXPECT_EQ(res.reserved, 0u);
  // The match in chain 7 ends the search, so rule 202 of the chain for every search is not tried
  // although its pattern fits too.
  EXPECT_EQ(vrn_test::counted_ids(), std::vector<uint32_t>{200});

  // Chain 0 takes only the chain of every search; the request-init rule is
  // skipped without being tried.
  vrn_counter_saver_reset();
  res = check("c", 0, 0);
  EXPECT_EQ(res.rule_id, 202u);
  // Comes from rule 202's kind, which is 1.
  EXPECT_EQ(res.mode, 1u);
  EXPECT_EQ(vrn_test::counted_ids(), std::vector<uint32_t>{202});

  // Levels: rules below the minimum are skipped.
  EXPECT_EQ(check("c", 6, 7).found, 0u);
  EXPECT_EQ(check("c", 5, 7).rule_id, 200u);  // a level equal to the minimum
  EXPECT_EQ(check("c", 1, 0).rule_id, 202u);
  EXPECT_EQ(check("c", 2, 0).found, 0u);
}

TEST_F(CheckChain, FinalRules) {
  load(chains());
  vrn_set_cur_php_fname(kScript, nullptr, 1);
  check_result res = check("i", 0, 0);
  EXPECT_EQ(res.rule_id, 120000u);
  // Rule 120000 needs no special field to be treated as internal; its plain counterpart 200 gives
  // verdict 4 and "Common recognizer" instead.
  EXPECT_EQ(res.verdict, 5u);
  EXPECT_STREQ(res.recognizer, "Internal recognizer");
  EXPECT_EQ(vrn_result_action(&res, 1), 0);

  res = check("z", 0, 0);
  check_result zero;
  memset(&zero, 0, sizeof zero);
  // Compares the whole record: a search without a match clears every byte of the 0xEE fill, not
  // just found.
  EXPECT_EQ(memcmp(&res, &zero, sizeof res), 0);

  // With the fallback on, a search without a match still reports found, but with rule id 0, so
  // found alone does not mean that a rule matched.
  res = check("z", 0, 0, 1);
  EXPECT_EQ(res.found, 1u);
  EXPECT_EQ(res.verdict, 2u);
  EXPECT_EQ(res.rule_id, 0u);
  EXPECT_STREQ(res.recognizer, "Log recognizer");
  EXPECT_EQ(vrn_result_action(&res, 1), 1);

  // From here a match of ordinary rule 202 is reported as internal with verdict 5, while a value
  // that matches nothing still gets the log result. The state lasts until TearDown resets it.
  vrn_set_logger_rce();
  res = check("c", 0, 0, 1);
  EXPECT_EQ(res.rule_id, 202u);
  EXPECT_EQ(res.verdict, 5u);
  EXPECT_STREQ(res.recognizer, "Internal recognizer");
  res = check("z", 0, 0, 1);
  EXPECT_EQ(res.verdict, 2u);
}

TEST_F(CheckChain, ScriptRulesAfterTheChains) {
  // Script rules: 300 for index.php, 301 for every script; neither filtered
  // by level or request-init flag.
  std::string err;
  // Each pair maps a script path to the name of a rule set, with "*" standing for every script.
  // The sets are installed under those names below, before load().
  ASSERT_TRUE(data_.install_script_list({{kScript, "site"}, {"*", "all"}}, {}, &err)) << err;
  RuleSpec r300 = rule_with(300, "s");
  // Bit 4 is needed beside bit 8, since a rule with 8 alone never matches. In a chain, bit 8 would
  // keep the rule from being tried at all.
  r300.flags = 8 | 4;
  // Below the minimum of 0 that the check passes, so a chain would skip this rule.
  r300.level = -10;
  RuleSpec r301 = rule_with(301, "t");
  r301.file_check = 2;
  // Kind 3 is reported as mode 2 further down, so the mode is not a plain copy of the kind.
  r301.kind = 3;
  r301.use_func_filter = 1;
  r301.func_filter = std::vector<std::string>{"fopen"};
  ASSERT_TRUE(data_.install_script_rules("site", {r300}, {}, &err)) << err;
  ASSERT_TRUE(data_.install_script_rules("all", {r301}, {}, &err)) << err;
  vrn_test::MalwareDir malware;
  malware.mark("/var/www/site/uploads/x.php");
  load(chains());
  std::string script = kScript;  // the host's pointer identifies the script
  vrn_set_cur_php_fname(script.c_str(), nullptr, 1);
  vrn_test::CountingRules counting;

  check_result res = check("s", 0, 0);
  EXPECT_EQ(res.rule_id, 300u);
  EXPECT_EQ(res.mode, 0u);
  set_params({"uploads/x.php"});
  res = check("t", 3, 0, 0, "fopen");
  EXPECT_EQ(res.rule_id, 301u);
  EXPECT_EQ(res.mode, 2u);
  // A chain rule wins over the script rules.
  EXPECT_EQ(check("c", 0, 0).rule_id, 202u);
  // Each id is listed once, although 202 is tried for both "s" and "c". Rule 201 is absent because
  // the chain skips request-init rules.
  EXPECT_EQ(vrn_test::counted_ids(), (std::vector<uint32_t>{202, 120000, 300, 301}));

  // A script elsewhere has only the rules for every script.
  std::string other = "/var/www/other/index.php";
  vrn_set_cur_php_fname(other.c_str(), nullptr, 1);
  EXPECT_EQ(check("s", 0, 0).found, 0u);
  // Rule 301 applies here, but "uploads/x.php" now resolves to /var/www/other/uploads/x.php, which
  // carries no mark.
  EXPECT_EQ(check("t", 0, 0, 0, "fopen").rule_id, 0u);  // no marked parameter from there
}

// Nothing is loaded in this test, so the check runs without a rules copy and the log fallback
// still fills the record.
TEST_F(CheckChain, NoRulesLoaded) {
  check_result res;
  memset(&res, 0xEE, sizeof res);
  char value[] = "c";
  vrn_check_chain(nullptr, &res, 1, "f", value, 1, 0, 0);
  EXPECT_EQ(res.verdict, 2u);
  vrn_check_chain(nullptr, nullptr, 1, "f", value, 1, 0, 0);  // no record: nothing to fill
}

}  // namespace
