// The signature matcher over pd databases made by the builder: the scans,
// the filters of word 0, the exceptions and the rule walk, case by case.
#include "pd/matcher.h"

#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "builder/whitelist_writer.h"
#include "pd/rule_index.h"
#include "rules/whitelist.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;
namespace mb = vrn::match_bits;

// Ids below this are bit numbers themselves; id kBase + n is looked up in confirms[n] instead.
// With word_count 2 the bits run from 0 to 127, so 1000 lies clear of them: pattern id 70 sets bit
// 70 directly, while id 1000 sets the bit of confirms[0], provided its pattern matches from the
// first byte.
constexpr uint32_t kBase = 1000;  // confirm_base of most databases here

// The defaults make a rule that depends on its masks alone. Chain {0, 1} passes whatever chain is
// asked for, because its second field is set, and level 0 meets the default minimum of match().
// Empty masks require no bit at all, so such a rule is covered by every bit set.
PdRule rule(uint32_t id, std::vector<uint64_t> masks, PdChain chain = PdChain{0, 1}, int32_t level = 0) {
  PdRule r;
  r.rule_id = id;
  r.level = level;
  r.chain = chain;
  r.masks = std::move(masks);
  return r;
}

// Gives an entry without databases or rules; the caller fills them in. The letter is taken from
// name[0], so an entry that is to have no name is first made with a placeholder and its name reset
// afterwards.
PdEntry entry_named(const char* name, uint64_t flags) {
  PdEntry e;
  e.name = name;
  e.letter = name[0];
  e.flags = flags;
  return e;
}

// A parameter value with its recorded length (which may differ from the
// text's length up to a NUL).
struct Param {
  // The const char* constructor stops at the first NUL. A value with a NUL inside has to be passed
  // as a std::string built with an explicit length.
  std::string value;
  Param(const char* v) : value(v) {}
  Param(std::string v) : value(std::move(v)) {}
};

// The order in a test is load, then params and script, then match. The loaded database, the
// parameters and the script name are process-wide state and not members, so whatever a test sets
// stays in force for its later matches until replaced. Pointers from entry() point into the
// mapping and must be fetched again after each load.
class MatcherTest : public ::testing::Test {
 protected:
  // The directory has to be set before the first install, since vrn_pd_database_init takes no path
  // and the test's file is written under this directory.
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0);
    reset_call();
  }
  // The database goes first, so its rule indexes are released before the allocator hook is reset.
  // The call is reset before the whitelist is freed, because script() handed &wl to the current
  // call.
  void TearDown() override {
    vrn_pd_database_deinit();
    vrn_set_data_directory(nullptr);
    reset_call();
    vrn::pd::set_rule_index_allocator(nullptr);
    vrn_free_rules_whitelist(&wl);
    vrn_free_wl_buffer();
  }
  // Run before and after each test, so that parameters, a script name or a malware directory left
  // by one test cannot set word-0 bits in the next.
  void reset_call() {
    vrn_free_func_params_new();
    vrn_set_cur_php_fname(nullptr, nullptr, 0);
    vrn_set_malware_directory_config(nullptr);
  }

  // A failed ASSERT in this helper or in install leaves only the helper, not the test body, so the
  // checks that follow a failed load still run and may fail as well. When layout is given it
  // receives the file offsets of the parts, which tests use to reach or damage them.
  void load(const PdDatabase& d, PdLayout* layout = nullptr) {
    std::string bytes, error;
    ASSERT_TRUE(make_pd_database(d, &bytes, &error, layout)) << error;
    install(bytes);
  }
  // Takes raw bytes so that a test can install a file it damaged by hand. The return value must be
  // 1 even then: the damage used here is met when a record is used, not when the file is loaded.
  void install(const std::string& bytes) {
    vrn_pd_database_deinit();  // the file is rewritten in place below
    vrn_test::write_file(dir.file(".rules.v2"), bytes);
    ASSERT_EQ(vrn_pd_database_init(), 1);
  }
  // Entry i of the header's entry list.
  const pd_func_entry* entry(int i) {
    // The list is an array of 8-byte file offsets, and resolve_as turns an offset into a pointer
    // into the mapping. Index i counts listed entries only, so an entry made with listed = false
    // shifts the later ones down.
    const unsigned char* list = vrn::pd::base() + vrn::kPdEntryListOffset;
    return vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * i));
  }
  // Replaces all parameters of the call. The size is passed along with the pointer, so bytes after
  // a NUL are handed over too.
  void params(const std::vector<Param>& ps) {
    vrn_free_func_params_new();
    for (const Param& p : ps) vrn_add_func_param_new(p.value.data(), p.value.size());
  }
  // Attaches the fixture's whitelist to the call. Tests that call vrn_set_cur_php_fname themselves
  // pass a null map, so no rule is exempted there.
  void script(const char* name) { vrn_set_cur_php_fname(name, &wl, 1); }

  // The matched rule's id (0 for none) and, for none, word 0.
  struct Outcome {
    uint32_t rule_id = 0;
    uint64_t word0 = 0;
  };
  Outcome match(const pd_func_entry* e, int32_t min_level = 0, uint32_t chain_id = 1,
                const std::string& data = "") {
    Outcome o;
    // A marker that no expected word 0 equals. match_rules stores word 0 only when no rule passes,
    // so the marker must survive a match, and its replacement shows that the no-match path wrote
    // the word.
    o.word0 = 0xDEAD;
    const vrn::pd_rule* r = vrn::match_current_call(e, data.data(), data.size(), min_level, chain_id, &o.word0);
    if (r != nullptr) {
      o.rule_id = r->rule_id;
      EXPECT_EQ(o.word0, 0xDEADu) << "word0_out is left alone on a match";
    }
    return o;
  }

  vrn_test::TempDir dir;
  rules_whitelist_map wl{};
};

// ---- Scans ----------------------------------------------------------------

// One database reports id 70 for "needle" and id kBase for "c0nf" (bit 71
// when the text begins with c0nf). Entry k scans with it as scan kind k.
PdDatabase scan_db() {
  // Two words are needed because bits 70 and 71 lie in word 1 (70 = 64 + 6). The template presets
  // two bits of word 0 that no step of these entries clears, so they must show up unchanged in the
  // reported word.
  PdDatabase d;
  d.word_count = 2;
  d.confirm_base = kBase;
  d.template_bits = {mb::kDefaultRecognizer | mb::kNotReadMode, 0};
  d.databases.push_back(PdHsDatabase{{{"needle", 70, 0}, {"c0nf", kBase, 0}}});
  const std::pair<const char*, uint64_t> kinds[] = {
      {"data", mb::kFlagScanData},     {"params", mb::kFlagScanParams}, {"script", mb::kFlagScanScript},
      {"p0", mb::kFlagScanParam0},     {"p1", mb::kFlagScanParam1},     {"none", 0},
  };
  for (auto [name, flag] : kinds) {
    PdEntry e = entry_named(name, flag);
    // All five database fields name the same database, so the flag alone decides which input is
    // looked at. A scan of the wrong input would find the same patterns and give a wrong rule id.
    e.data_db = e.params_db = e.script_db = e.param0_db = e.param1_db = 0;
    // File order decides when both bits are set: "c0nf needle" sets bits 71 and 70, and rule 1
    // wins.
    e.rules = {rule(1, pd_mask({70})), rule(2, pd_mask({71}))};
    d.entries.push_back(e);
  }
  // This is confirms[0], the record for id kBase. The confirmation is anchored, so "c0nf+1" sets
  // bit 71 while "x c0nf" is reported by the scan and then rejected.
  d.confirms.push_back(PdConfirm{71, "c0nf", 0, std::nullopt});
  return d;
}

// The values index the entry list, so their order must be that of kinds in scan_db.
enum ScanEntry { kData, kParams, kScript, kP0, kP1, kNone };

TEST_F(MatcherTest, ScanKinds) {
  load(scan_db());
  std::vector<Param> twelve;
  for (int i = 0; i < 12; i++) twelve.push_back(Param("p" + std::to_string(i)));
  std::vector<Param> tenth = twelve, eleventh = twelve;
  tenth[9] = Param("needle");
  eleventh[10] = Param("needle");
  std::string full(1024, 'x'), over(1025, 'x');
  full.replace(1018, 6, "needle");  // ends at byte 1024: stored and scanned
  over.replace(1019, 6, "needle");  // ends at byte 1025: past the table's cut
  std::string nul("ab\0needle", 9);  // the table keeps it up to its NUL

  // want is the id of the expected rule, with 0 for none. Most cases put "needle" into the input
  // under test or into one the entry must ignore, so a scan of too much shows as clearly as a scan
  // of too little.
  struct Case {
    const char* what;
    ScanEntry e;
    std::vector<Param> params;
    const char* script;
    std::string data;
    uint32_t want;
  } cases[] = {
      {"data scanned", kData, {"needle"}, nullptr, "xx needle", 1},
      {"data entry ignores parameters", kData, {"needle"}, "/needle.php", "", 0},
      {"every parameter", kParams, {"a", "b", "needle"}, nullptr, "", 1},
      {"tenth of twelve parameters", kParams, tenth, nullptr, "", 1},
      {"eleventh parameter never stored", kParams, eleventh, nullptr, "", 0},
      {"1024 bytes scanned whole", kParams, {full}, nullptr, "", 1},
      {"1025 bytes scanned whole", kParams, {over}, nullptr, "", 1},
      {"a NUL does not end the value", kParams, {Param(nul)}, nullptr, "", 1},
      {"script name", kScript, {"needle"}, "/var/www/needle.php", "", 1},
      {"no script name", kScript, {"needle"}, nullptr, "needle", 0},
      {"parameter 0", kP0, {"needle", "x"}, nullptr, "", 1},
      {"parameter 0 only", kP0, {"x", "needle"}, nullptr, "", 0},
      {"parameter 1", kP1, {"x", "needle"}, nullptr, "", 1},
      {"parameter 1 missing", kP1, {"needle"}, nullptr, "", 0},
      {"flag word 0 scans nothing", kNone, {"needle", "needle"}, "/needle", "needle", 0},
      {"confirmed at the start", kParams, {"c0nf+1"}, nullptr, "", 2},
      {"reported but not at the start", kParams, {"x c0nf"}, nullptr, "", 0},
      {"confirmation over the data", kData, {}, nullptr, "c0nf needle", 1},
  };
  // The second round finds the texts of the first in the scan memo (every
  // entry here scans with the same database): the same answers.
  for (int round = 0; round < 2; round++) {
    // Only the script-name cases can be answered from the memo in the second round; parameters and
    // data are scanned again each time. Parameters, script and data are all set anew for each
    // case, so nothing carries over from the one before.
    for (const Case& c : cases) {
      params(c.params);
      vrn_set_cur_php_fname(c.script, nullptr, 1);
      EXPECT_EQ(match(entry(c.e), 0, 1, c.data).rule_id, c.want) << c.what << ", round " << round;
    }
  }
}

// With no rule covered, word 0 comes back as it was built. Only flags 0x4, 0x8 and 0x10 are copied
// into it, so the data entry gives 0x4 | 0x2 | 0x1000 = 0x1006, whereas the parameter 0 and
// parameter 1 entries (flags 0x20 and 0x40) give just the template, 0x1002.
TEST_F(MatcherTest, WordZeroReportsCopiedFlagsAndTemplate) {
  load(scan_db());
  params({});
  struct Case {
    ScanEntry e;
    uint64_t word0;
  } cases[] = {
      {kData, 0x4}, {kParams, 0x8}, {kScript, 0x10}, {kP0, 0}, {kP1, 0}, {kNone, 0},
  };
  for (const Case& c : cases) {
    Outcome o = match(entry(c.e));
    EXPECT_EQ(o.rule_id, 0u);
    EXPECT_EQ(o.word0, c.word0 | mb::kDefaultRecognizer | mb::kNotReadMode) << c.e;
  }
  // A null word0_out is allowed.
  EXPECT_EQ(vrn::match_current_call(entry(kData), "", 0, 0, 1, nullptr), nullptr);
}

// The needle fills the last six of 102400 bytes, so it is found only if the data is scanned to its
// very end.
TEST_F(MatcherTest, DataLongerThanParameters) {
  load(scan_db());
  std::string data(100 * 1024, 'x');
  data.replace(data.size() - 6, 6, "needle");
  EXPECT_EQ(match(entry(kData), 0, 1, data).rule_id, 1u);
  // No data at all.
  EXPECT_EQ(vrn::match_current_call(entry(kData), nullptr, 5, 0, 1, nullptr), nullptr);
}

// ---- Confirmations -------------------------------------------------------

// The data database reports kBase for "ab" at every match end: `(a|b)*c`
// recurses once per character over the whole subject.
PdDatabase nested_repeat_db(std::optional<unsigned long> match_limit) {
  // Id kBase leads to confirms[0] and bit 70, id kBase + 1 to confirms[1] and bit 71. The optional
  // match limit is stored with the second pattern only, so a test picks the confirmation it
  // exercises by putting "ab" or "xyz" into the data.
  PdDatabase d;
  d.word_count = 2;
  d.confirm_base = kBase;
  d.databases.push_back(PdHsDatabase{{{"ab", kBase, 0}, {"xyz", kBase + 1, 0}}});
  PdEntry e = entry_named("eval", mb::kFlagScanData);
  e.data_db = 0;
  e.rules = {rule(1, pd_mask({70})), rule(2, pd_mask({71}))};
  d.entries = {e};
  d.confirms.push_back(PdConfirm{70, "(a|b)*c", 0, std::nullopt});
  d.confirms.push_back(PdConfirm{71, "(x|y)*z", 0, match_limit});
  return d;
}

// The data has no c, so the confirmation cannot succeed and gives up at a PCRE limit. That
// undecided answer sets bit 70 like a real match. The answer is also kept in the scan context, so
// the other 51199 reports of the same id are answered without another run.
TEST_F(MatcherTest, NestedRepeatOverLargeDataHitsTheLimit) {
  load(nested_repeat_db(std::nullopt));
  std::string data;
  for (int i = 0; i < 50 * 1024; i++) data += "ab";  // 100 KB, 51200 reports
  // The counter runs on for the whole process, so tests compare it with a value read just before
  // the match and never with a fixed number.
  uint64_t hits = vrn_pcre_limit_hits();
  // A confirmation that cannot decide confirms: the rule refuses.
  EXPECT_EQ(match(entry(0), 0, 1, data).rule_id, 1u);
  // One run per pattern and subject, however often Hyperscan reports it.
  EXPECT_EQ(vrn_pcre_limit_hits(), hits + 1);
  // The same pattern confirms a subject it matches.
  EXPECT_EQ(match(entry(0), 0, 1, "ababc").rule_id, 1u);
}

TEST_F(MatcherTest, StoredExtraLowersTheLimit) {
  // (x|y)*z over 40 characters: far below the library's limits, above a
  // stored match limit of 5.
  std::string subject = std::string(40, 'x') + "yz";
  // First the pattern without a stored limit: it matches all 42 characters and sets bit 71 by a
  // true confirmation.
  load(nested_repeat_db(std::nullopt));
  EXPECT_EQ(match(entry(0), 0, 1, subject).rule_id, 2u);
  load(nested_repeat_db(5));
  // Both loads lead to rule 2, since an undecided confirmation counts as a match. Only the counter
  // tells them apart, and its rise shows that the limit stored in the file was applied.
  uint64_t hits = vrn_pcre_limit_hits();
  EXPECT_EQ(match(entry(0), 0, 1, subject).rule_id, 2u);  // undecided: confirmed
  EXPECT_EQ(vrn_pcre_limit_hits(), hits + 1);
}

// What the scan memo (of script-name scans) must not change: a scan that
// sets more bits than a memo slot keeps, a confirmation that hits a limit
// (counted each time), a database replaced by one that answers the same
// name differently.
TEST_F(MatcherTest, RepeatedScansAnswerAsTheFirst) {
  PdDatabase many;
  many.word_count = 2;
  many.confirm_base = kBase;
  PdHsDatabase db;
  // The semicolon ends each key, so "k1;" is not found inside "k10;" or "k11;" and each pattern
  // stands for exactly one key of the name. The twelve ids are bits 64 to 75.
  for (unsigned i = 0; i < 12; i++) db.patterns.push_back({"k" + std::to_string(i) + ";", 64 + i, 0});
  db.patterns.push_back({"yz", kBase, 0});
  many.databases.push_back(db);
  PdEntry e = entry_named("exec", mb::kFlagScanScript);
  e.script_db = 0;
  // Rule 9 needs all twelve bits, so a repeated scan that restored only part of them would give 0
  // from the second round on.
  e.rules = {rule(9, pd_mask({64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75})), rule(8, pd_mask({76}))};
  many.entries = {e};
  // (x|y)*z over 40 characters, above a stored match limit of 5.
  many.confirms.push_back(PdConfirm{76, "(x|y)*z", 0, 5});
  load(many);
  params({});
  vrn_set_cur_php_fname("/k0;k1;k2;k3;k4;k5;k6;k7;k8;k9;k10;k11;", nullptr, 1);
  for (int round = 0; round < 3; round++) EXPECT_EQ(match(entry(0)).rule_id, 9u) << round;
  // The last key is gone, so bit 75 stays clear and rule 9 must fail in every round. Bits
  // remembered for the longer name must not leak into this one.
  vrn_set_cur_php_fname("/k0;k1;k2;k3;k4;k5;k6;k7;k8;k9;k10;", nullptr, 1);
  for (int round = 0; round < 3; round++) EXPECT_EQ(match(entry(0)).rule_id, 0u) << round;
  std::string nested = std::string(40, 'x') + "yz";  // the confirmation runs from its first byte
  vrn_set_cur_php_fname(nested.c_str(), nullptr, 1);
  uint64_t hits = vrn_pcre_limit_hits();
  for (int round = 0; round < 3; round++) EXPECT_EQ(match(entry(0)).rule_id, 8u) << round;
  // scan_script stores nothing when the limit counter moved during the scan. Each of the three
  // rounds therefore runs the confirmation again and counts one hit.
  EXPECT_EQ(vrn_pcre_limit_hits(), hits + 3);

  load(scan_db());
  vrn_set_cur_php_fname("/var/www/needle.php", nullptr, 1);
  EXPECT_EQ(match(entry(kScript)).rule_id, 1u);
  EXPECT_EQ(match(entry(kScript)).rule_id, 1u);
  // Same layout, same script name, but the first pattern no longer occurs in that name. An answer
  // remembered for the earlier database would still give rule 1 here.
  PdDatabase other = scan_db();
  other.databases[0].patterns[0].expression = "other";
  load(other);  // mapped where the first one was
  EXPECT_EQ(match(entry(kScript)).rule_id, 0u);
}

// A file whose image reports an id below confirm_base outside the bit set
// (a word count that does not fit its images) and ids whose confirmation
// records are damaged by hand: those matches are ignored, the rest count.
TEST_F(MatcherTest, MalformedMatchesAreIgnored) {
  // With one word, only bits 0 to 63 exist. The base of 30000 puts id 20000 below it, where an id
  // is taken as a bit number, so "far" exercises the range check of the direct path and not a
  // record lookup.
  PdDatabase d;
  d.word_count = 1;
  d.confirm_base = 30000;
  d.databases.push_back(PdHsDatabase{{{"far", 20000, 0},       // bit 20000 of a 64-bit set
                                      {"near", 5, 0},          // bit 5
                                      {"conf", 30000, 0},      // confirmed: bit 6
                                      {"beyond", 30002, 0}}});  // slot after the table's end
  PdEntry e = entry_named("exec", mb::kFlagScanParams);
  e.params_db = 0;
  // Rule 6 comes first on purpose. For "conf near" it would win if the confirmation still counted,
  // so getting rule 5 proves both that bit 6 stayed clear and that the scan went on to other
  // matches.
  e.rules = {rule(6, pd_mask({6})), rule(5, pd_mask({5}))};
  d.entries = {e};
  d.confirms.push_back(PdConfirm{6, "conf", 0, std::nullopt});
  // Fills slot 1, so the table covers ids 30000 and 30001 and id 30002 is the first one past its
  // end.
  d.confirms.push_back(PdConfirm{7, "unused", 0, std::nullopt});
  PdLayout layout;
  std::string good;
  std::string error;
  ASSERT_TRUE(make_pd_database(d, &good, &error, &layout)) << error;

  install(good);
  params({"far beyond near"});
  EXPECT_EQ(match(entry(0)).rule_id, 5u);
  params({"conf far"});
  EXPECT_EQ(match(entry(0)).rule_id, 6u);

  // A slot holds the 8-byte file offset of a confirmation record, and the record begins with its
  // 4-byte bit number. Damaging slot0 breaks the way to the record; damaging rec0 breaks the
  // record itself.
  const uint64_t slot0 = layout.confirm_table_off;
  const uint64_t rec0 = layout.confirm_offs[0];
  // bytes is the width of the field overwritten, 8 for offsets and 4 for the rest. The value 64
  // used for the record's bit is the smallest one outside a one-word set.
  struct Damage {
    const char* what;
    uint64_t at;
    uint64_t value;
    int bytes;
  } damages[] = {
      {"slot is 0", slot0, 0, 8},
      {"slot is all ones", slot0, ~0ULL, 8},
      {"slot outside the file", slot0, 1ULL << 40, 8},
      {"record's bit outside the set", rec0, 64, 4},
      {"pattern's magic number", rec0 + vrn::kPdConfirmPatternOffset, 0x12345678, 4},
      {"pattern's size past the file", rec0 + vrn::kPdConfirmPatternOffset + 4, 0x7FFFFFFF, 4},
      {"extra block outside the file", rec0 + 8, 1ULL << 40, 8},
  };
  for (const Damage& dm : damages) {
    // Each damage starts from the intact bytes, so exactly one field is wrong at a time.
    std::string bad = good;
    if (dm.bytes == 8) {
      vrn::store_u64(&bad[dm.at], dm.value);
    } else {
      vrn::store_u32(&bad[dm.at], static_cast<uint32_t>(dm.value));
    }
    install(bad);
    // None of these three words may count now: "conf" has a damaged record, "far" is outside the
    // bit set and "beyond" is outside the table.
    params({"conf far beyond"});
    EXPECT_EQ(match(entry(0)).rule_id, 0u) << dm.what;
    params({"conf near"});
    EXPECT_EQ(match(entry(0)).rule_id, 5u) << dm.what;
  }
}

// ---- Filters --------------------------------------------------------------

// Exclusion database 0: "/tmp" and ids that need confirmation; domain
// database 1: "evil.example".
PdDatabase filter_db() {
  // No entry here has rules, so every match ends without one and reports word 0, which is what the
  // filter tests read. The template presets the bits that filters clear, since clearing a bit that
  // was not set could not be seen.
  PdDatabase d;
  d.word_count = 1;
  d.confirm_base = kBase;
  d.template_bits = {mb::kDefaultRecognizer | mb::kExclusionArgsMiss | mb::kExclusionScriptMiss |
                     mb::kNotReadMode};
  // The exclusion callbacks use only the answer of the confirmation, not the bit: a hit on id 1
  // changes 0x80, 0x100 or 0x200 and leaves bit 1 of word 0 alone.
  d.databases.push_back(PdHsDatabase{{{"/tmp", 1, 0}, {"/skip", kBase, 0}}});
  d.databases.push_back(PdHsDatabase{{{"evil\\.example", 2, 0}}});
  d.exclusion_db = 0;
  d.domain_db = 1;
  // Matches at the start of the extracted domain. It tells a 4-byte parameter, which is skipped,
  // from a 5-byte one, which is extracted and scanned.
  d.databases[1].patterns.push_back({"^abcd", 3, 0});
  PdEntry nameless = entry_named("?", mb::kFlagMail);
  nameless.name.reset();
  // The order must be that of FilterEntry below. The two exclusion entries for parameters carry
  // one flag each, 0x100 and 0x80, because either one switches on the same step, which then
  // changes both bits.
  d.entries = {entry_named("fopen", mb::kFlagOpenMode), entry_named("other", mb::kFlagOpenMode),
               entry_named("exclude_args", mb::kExclusionArgsMiss),
               entry_named("exclude_hit", mb::kExclusionArgsHit),
               entry_named("exclude_script", mb::kFlagExclusionScript),
               entry_named("domain", mb::kFlagDomain),
               entry_named("mail", mb::kFlagMail),
               entry_named("fsockopen", mb::kFlagMail),
               nameless,
               entry_named("mark", mb::kDangerMark),
               entry_named("mark_or_list", mb::kFileTest)};
  // Makes "fopen" the header's open entry. "other" has the same flag but is a different entry, so
  // its mode is not examined.
  d.open_entry = 0;
  // Reached from id kBase. "/skip/me" confirms at its first byte, while "x/skip/me" is reported by
  // the scan but fails the anchored pattern and leaves word 0 as it was.
  d.confirms.push_back(PdConfirm{3, "/skip/me", 0, std::nullopt});
  return d;
}

// Values index the entries of filter_db and must follow their order.
enum FilterEntry {
  kOpen,
  kOther,
  kExcludeArgs,
  kExcludeHit,
  kExcludeScript,
  kDomain,
  kMail,
  kFsockopen,
  kNameless,
  kMark,
  kMarkOrList
};
// 0x2 | 0x100 | 0x200 | 0x1000 = 0x1302. None of the filter entries' flags is among those copied
// into word 0, so this is the result whenever no filter acts.
const uint64_t kFilterTemplate = mb::kDefaultRecognizer | mb::kExclusionArgsMiss | mb::kExclusionScriptMiss |
                                 mb::kNotReadMode;

// Only a second parameter of exactly "r" or "rb" clears 0x1000. The comparison goes by recorded
// length, so "r" followed by a NUL byte is not a read, and neither are "R", "rt" or "r+". A call
// with one parameter keeps the bit, and a third parameter changes nothing.
TEST_F(MatcherTest, OpenModeTest) {
  load(filter_db());
  const uint64_t base = mb::kDefaultRecognizer | mb::kExclusionArgsMiss | mb::kExclusionScriptMiss;
  struct Case {
    FilterEntry e;
    std::vector<Param> params;
    bool read;
  } cases[] = {
      {kOpen, {"f", "r"}, true},
      {kOpen, {"f", "rb"}, true},
      {kOpen, {"f", "R"}, false},
      {kOpen, {"f", "rb+"}, false},
      {kOpen, {"f", "rt"}, false},
      {kOpen, {"f", "r+"}, false},
      {kOpen, {"f", "w"}, false},
      {kOpen, {"f", ""}, false},
      {kOpen, {"f", Param(std::string("r\0", 2))}, false},
      {kOpen, {"r"}, false},
      {kOpen, {"f", "r", "x"}, true},
      {kOther, {"f", "r"}, false},
  };
  for (const Case& c : cases) {
    params(c.params);
    // A read gives 0x302; any other mode, and any entry but the open one, keeps 0x1000 and gives
    // 0x1302.
    uint64_t want = base | (c.read ? 0 : mb::kNotReadMode);
    EXPECT_EQ(match(entry(c.e)).word0, want) << c.e << " mode " << (c.params.size() > 1 ? c.params[1].value : "-");
  }
}

TEST_F(MatcherTest, ExclusionDatabase) {
  load(filter_db());
  const uint64_t tmpl = kFilterTemplate;
  // A hit moves two bits at once: 0x1302 loses 0x100 and gains 0x80, which gives 0x1282. A script
  // hit clears 0x200 instead, giving 0x1102.
  const uint64_t args_hit = (tmpl & ~mb::kExclusionArgsMiss) | mb::kExclusionArgsHit;
  struct Case {
    // Texts of up to 4 bytes are passed over, so "/tmp" leaves the template while "/tmp/" hits. A
    // parameter that is too short or does not match does not end the loop; the next one is still
    // scanned.
    const char* what;
    FilterEntry e;
    std::vector<Param> params;
    const char* script;
    uint64_t word0;
  } cases[] = {
      {"4 bytes not scanned", kExcludeArgs, {"/tmp"}, nullptr, tmpl},
      {"5 bytes scanned", kExcludeArgs, {"/tmp/"}, nullptr, args_hit},
      {"later parameter", kExcludeArgs, {"/var", "/var/tmp/x"}, nullptr, args_hit},
      {"flag 0x80 alone", kExcludeHit, {"/tmp/x"}, nullptr, args_hit},
      {"no match", kExcludeArgs, {"/var/www"}, nullptr, tmpl},
      {"confirmed", kExcludeArgs, {"/skip/me"}, nullptr, args_hit},
      {"not confirmed", kExcludeArgs, {"x/skip/me"}, nullptr, tmpl},
      {"script of 4 bytes", kExcludeScript, {}, "/tmp", tmpl},
      {"script of 5 bytes", kExcludeScript, {}, "/tmp/", tmpl & ~mb::kExclusionScriptMiss},
      {"script entry ignores parameters", kExcludeScript, {"/tmp/x"}, "/var/a", tmpl},
      {"args entry ignores the script", kExcludeArgs, {}, "/tmp/a.php", tmpl},
  };
  for (const Case& c : cases) {
    params(c.params);
    vrn_set_cur_php_fname(c.script, nullptr, 1);
    EXPECT_EQ(match(entry(c.e)).word0, c.word0) << c.what;
  }
}

// The database sees the domain extracted from each parameter, not the parameter itself, so a
// listed name in the path of a URL does not count. In the case with "x" first, the short parameter
// is skipped and "abcdef", the host of the second, matches "^abcd".
TEST_F(MatcherTest, DomainDatabase) {
  load(filter_db());
  struct Case {
    std::vector<Param> params;
    bool listed;
  } cases[] = {
      {{"http://www.evil.example:8080/x.php"}, true},
      {{"evil.example"}, true},
      {{"https://good.example/evil.example"}, false},  // only the host part
      {{"abcd"}, false},                                // 4 bytes: not extracted
      {{"abcde"}, true},
      {{"x", "ftp://abcdef/"}, true},
      {{"ab.example", "abc"}, false},
      {{Param(std::string("evil.example\0", 13))}, true},
  };
  for (const Case& c : cases) {
    params(c.params);
    // A listed domain adds 0x400 to the template, 0x1302 | 0x400 = 0x1702, and an unlisted one
    // changes no bit.
    EXPECT_EQ(match(entry(kDomain)).word0, kFilterTemplate | (c.listed ? mb::kDomainListed : 0))
        << c.params[0].value;
  }
}

// The heuristic goes by the entry's name as well as the parameters: "mail" counts with no
// parameters at all, "fsockopen" needs a mail port such as 465, and the nameless entry gives no
// bit even with port 25. The last case shows that the step does not run without flag 0x800.
TEST_F(MatcherTest, MailHeuristic) {
  load(filter_db());
  struct Case {
    FilterEntry e;
    std::vector<Param> params;
    bool mail;
  } cases[] = {
      {kMail, {}, true},
      {kFsockopen, {"ssl://smtp.example", "465"}, true},
      {kFsockopen, {"smtp.example", "443"}, false},
      {kFsockopen, {"smtp.example"}, false},
      {kNameless, {"smtp.example", "25"}, false},
      {kOther, {"smtp.example", "25"}, false},  // no mail flag
  };
  for (const Case& c : cases) {
    params(c.params);
    // Compares bit 0x800 alone, so the template's other bits do not matter here.
    EXPECT_EQ(match(entry(c.e)).word0 & mb::kMailPort, c.mail ? mb::kMailPort : 0) << c.e;
  }
}

// The danger mark of /var/www/site/uploads/x.php and an exclusion list that
// lists uploads/x.php and also holds two nested repeats, which hit the PCRE
// limit on a parameter of "abab...": the limit counter tells whether the
// list was consulted for it, and such a run counts as listed.
class DangerMarkTest : public MatcherTest {
 protected:
  void SetUp() override {
    MatcherTest::SetUp();
    load(filter_db());
    // The directory is only created here. It takes effect when a case passes it to
    // vrn_set_malware_directory_config, which is how cases without a malware directory are made.
    malware = dir.file("malware");
    ASSERT_EQ(mkdir(malware.c_str(), 0755), 0);
    char name[65] = {};
    // The mark is an empty file named after the SHA-256 digest of the full path. A relative
    // parameter therefore matches only if it resolves against the script's directory to exactly
    // this string.
    const std::string marked = "/var/www/site/uploads/x.php";
    vrn_make_sha256_ex(marked.data(), marked.size(), name);
    vrn_test::write_file(malware + "/" + name, "");
    install_exclusion_list("uploads/x\\.php|(a|b)*(a|b)*c");
    // 1024 bytes without a c: the second alternative of the list's pattern tries the many ways to
    // split them between its two repeats until PCRE's limit stops it.
    for (int i = 0; i < 512; i++) long_ab += "ab";
  }
  // The exclusion list is process-wide too, and a list left loaded could set 0x4000 in later
  // tests.
  void TearDown() override {
    vrn_free_exclude_list();
    MatcherTest::TearDown();
  }
  // The list file holds a compiled PCRE pattern, not its source text, so the expression is
  // compiled before it is written.
  void install_exclusion_list(const std::string& pattern) {
    std::string bytes = vrn_test::pcre_compiled_bytes(pattern);
    ASSERT_FALSE(bytes.empty());
    std::string path = dir.file("pd-combined-compiled");
    vrn_test::write_file(path, bytes);
    // Newer than any list taken up before in this process.
    static time_t stamp = time(nullptr) + 1000;
    // Sets access and modification time alike. The static stamp then moves on by one second, so a
    // further call in the same process again writes a newer file.
    struct timespec t[2] = {{stamp, 0}, {stamp, 0}};
    stamp++;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    vrn_load_exclude_list("/");
  }

  std::string malware;
  std::string long_ab;
};

// The entry with flag 0x2000 sets just that bit on a mark, as the step for 0x4000 is not switched
// on. With flag 0x4000 both steps run, and a mark found first keeps the list from being consulted.
// When "uploads/x.php" is listed but not marked, the list hits on it before reaching the long
// parameter, so the limit counter stays still.
TEST_F(DangerMarkTest, MarkAndExclusionList) {
  struct Case {
    const char* what;
    FilterEntry e;
    bool malware_dir;
    const char* script;
    std::vector<Param> params;
    uint64_t bits;   // of 0x2000 and 0x4000
    bool list_run;   // the list ran over the long parameter
  } cases[] = {
      {"flag 0x2000: mark only", kMark, true, "/var/www/site/index.php", {"uploads/x.php", long_ab},
       mb::kDangerMark, false},
      {"flag 0x4000: mark, list not consulted", kMarkOrList, true, "/var/www/site/index.php",
       {"uploads/x.php", long_ab}, mb::kDangerMark | mb::kFileTest, false},
      {"absolute path marked", kMark, true, "/srv/other/index.php", {"/var/www/site/uploads/x.php"},
       mb::kDangerMark, false},
      {"empty parameter passed over", kMark, true, "/var/www/site/index.php", {"", "./uploads/x.php"},
       mb::kDangerMark, false},
      {"other directory", kMark, true, "/var/www/index.php", {"uploads/x.php"}, 0, false},
      {"no malware directory", kMark, false, "/var/www/site/index.php", {"uploads/x.php"}, 0, false},
      {"no script name", kMark, true, nullptr, {"uploads/x.php"}, 0, false},
      {"listed, not marked", kMarkOrList, false, "/var/www/site/index.php", {"uploads/x.php", long_ab},
       mb::kFileTest, false},
      {"neither: list runs over every parameter, undecided counts as listed", kMarkOrList, true,
       "/var/www/site/index.php", {"other.php", long_ab}, mb::kFileTest, true},
  };
  for (const Case& c : cases) {
    // Set for each case, since null must undo the directory of the case before.
    vrn_set_malware_directory_config(c.malware_dir ? malware.c_str() : nullptr);
    vrn_set_cur_php_fname(c.script, nullptr, 1);
    params(c.params);
    uint64_t hits = vrn_pcre_limit_hits();
    Outcome o = match(entry(c.e));
    EXPECT_EQ(o.word0 & (mb::kDangerMark | mb::kFileTest), c.bits) << c.what;
    EXPECT_EQ(vrn_pcre_limit_hits() != hits, c.list_run) << c.what;
  }
}

// ---- Exceptions -----------------------------------------------------------

TEST_F(MatcherTest, Exceptions) {
  // An exception fires when all bits of its masks are set; it then clears its own bit and bit 1 of
  // word 0. Exceptions run in file order, and each sees what the earlier ones changed, which is
  // what the chained entry relies on.
  PdDatabase d;
  d.word_count = 2;
  d.confirm_base = kBase;
  d.template_bits = {mb::kDefaultRecognizer, 0};
  d.databases.push_back(PdHsDatabase{{{"needle", 70, 0}, {"pin", 72, 0}, {"nail", 74, 0}}});
  // Entry 0: one exception whose masks are all zero: it always fires.
  PdEntry always = entry_named("always", mb::kFlagScanParams);
  always.params_db = 0;
  always.exceptions = {PdException{70, {}}};
  always.rules = {rule(1, pd_mask({70})), rule(2, pd_mask({72}))};
  // Entry 1: 70 clears 72, then 72 (already cleared) would clear 70.
  PdEntry chained = entry_named("chained", mb::kFlagScanParams);
  chained.params_db = 0;
  // For "needle pin" bits 70 and 72 are set. The first exception clears 72, so the second no
  // longer fires and 70 survives: rule 3 lacks 72, rule 4 lacks 74, and rule 5 matches.
  chained.exceptions = {PdException{72, pd_mask({70})}, PdException{70, pd_mask({72})},
                        PdException{74, pd_mask({1, 74})}};
  chained.rules = {rule(3, pd_mask({70, 72})), rule(4, pd_mask({74})), rule(5, pd_mask({70}))};
  d.entries = {always, chained};
  load(d);

  params({"needle"});
  Outcome o = match(entry(0));
  EXPECT_EQ(o.rule_id, 0u);
  EXPECT_EQ(o.word0 & mb::kDefaultRecognizer, 0u) << "a firing exception clears the default-recognizer bit";
  params({"pin"});
  EXPECT_EQ(match(entry(0)).rule_id, 2u);

  params({"needle pin"});
  EXPECT_EQ(match(entry(1)).rule_id, 5u);
  params({"pin"});
  o = match(entry(1));
  EXPECT_EQ(o.rule_id, 0u) << "72 alone clears 70, which was not set";
  // The second exception fired, although the bit it clears was not set. Bit 1 is therefore gone,
  // and word 0 is left with just the copied flag 0x8.
  EXPECT_EQ(o.word0, mb::kFlagScanParams);
  // The third exception needs bit 1 of word 0, which the template presets:
  // after the first exception cleared it, the third does not fire.
  params({"needle nail"});
  // The first exception fires on bit 70 and clears bit 1, so the third lacks one of its two bits
  // and 74 stays. Rule 4 stands before rule 5 in the file and wins.
  EXPECT_EQ(match(entry(1)).rule_id, 4u);
  params({"nail"});
  o = match(entry(1));
  EXPECT_EQ(o.rule_id, 0u);
  // Here no earlier exception fires, so bits 1 and 74 are both present. The third one fires,
  // clearing 74 and bit 1, and leaves no rule to match.
  EXPECT_EQ(o.word0, mb::kFlagScanParams);
}

// ---- Rule walk ------------------------------------------------------------

PdDatabase chain_db() {
  // The entry has no flags and so runs no scan; the bit set is the template itself: bit 1, bit 64
  // (word 1) and bit 191 (the top of word 2). Rule 300 needs bits 64 and 191 and is covered; rule
  // 400 needs bit 65 and is not.
  PdDatabase d;
  d.word_count = 3;
  d.template_bits = {mb::kDefaultRecognizer, 1, 1ULL << 63};
  PdEntry e = entry_named("walk", 0);
  PdRule no_chain = rule(50, {});
  // Stands first and needs no bits, so it would win every query if a rule without a chain could
  // pass. No case expects 50.
  no_chain.chain.reset();
  e.rules = {no_chain,
             rule(100, {}, PdChain{7, 0}, 2),
             rule(200, {}, PdChain{0, 1}, 1),
             rule(300, {0, 1, 1ULL << 63}, PdChain{9, 0}, 5),
             rule(400, {0, 2}, PdChain{0, 1}, 9),
             rule(500, {}, PdChain{9, 1}, 5)};
  d.entries = {e};
  return d;
}

struct WalkCase {
  int32_t min_level;
  uint32_t chain_id;
  uint32_t want;
};
// For level 2 and chain 0, rule 100 is of chain 7, rule 200 has level 1, rule 300 is of chain 9
// and rule 400 is not covered, which leaves 500. Level 5 with chain 9 gives 300 because it
// precedes 500. From level 6 on only rule 400 is high enough, and its bits are missing, so the
// answer is 0.
const WalkCase kWalkCases[] = {
    {0, 7, 100},  // file order
    {0, 0, 200},  // chain 0: only any_chain rules
    {2, 7, 100},  // level equal to the minimum
    {3, 7, 500},  // 100 and 200 below it; 300 chain 9; 400 needs bit 65
    {5, 9, 300},  {6, 9, 0}, {1, 9, 200}, {-5, 12, 200}, {2, 0, 500}, {10, 0, 0},
};

// Runs the cases with the rule index in place; the next test repeats them without it, and both
// must agree on every row.
TEST_F(MatcherTest, ChainsAndLevels) {
  load(chain_db());
  for (const WalkCase& c : kWalkCases) {
    EXPECT_EQ(match(entry(0), c.min_level, c.chain_id).rule_id, c.want)
        << "min_level " << c.min_level << " chain " << c.chain_id;
  }
}

TEST_F(MatcherTest, PlainWalkWhenTheIndexCannotBeAllocated) {
  // Has to be in place before the first match, since an entry's index is built on its first check.
  // The hook is process-wide and is reset in TearDown.
  vrn::pd::set_rule_index_allocator([](size_t) -> void* { return nullptr; });
  load(chain_db());
  for (const WalkCase& c : kWalkCases) {
    EXPECT_EQ(match(entry(0), c.min_level, c.chain_id).rule_id, c.want)
        << "min_level " << c.min_level << " chain " << c.chain_id;
  }
  // Shows that the answers above came from the plain walk and not from an index built after all.
  EXPECT_EQ(vrn::pd::rule_index_count(), 0u);
}

TEST_F(MatcherTest, Whitelist) {
  load(chain_db());
  // A list of ids exempts those rules for the script, an empty list exempts every rule, and an
  // empty path applies to all scripts. For index.php on chain 7, rules 100 and 200 are exempt, 300
  // is of another chain and 400 is not covered, so the walk goes on to 500.
  std::string wlfile;
  ASSERT_TRUE(make_whitelist_v3({{"/var/www/site/index.php", {100}},
                                 {"/var/www/site/all.php", {}},
                                 {"", {200}}},
                                &wlfile));
  std::string path = dir.file("rules_whitelist");
  vrn_test::write_file(path, wlfile);
  ASSERT_EQ(vrn_read_whitelist_from_file(&wl, path.c_str()), 0);
  struct Case {
    const char* script;
    uint32_t chain_id;
    uint32_t want;
  } cases[] = {
      {"/var/www/site/index.php", 7, 500},  // 100 for this script, 200 for all
      {"/var/www/site/other.php", 7, 100},
      {"/var/www/site/other.php", 1, 500},
      {"/var/www/site/all.php", 7, 0},  // every rule for this script
  };
  for (const Case& c : cases) {
    // Goes through script() so that the call carries the whitelist; with a null map the exemptions
    // would not apply.
    script(c.script);
    EXPECT_EQ(match(entry(0), 0, c.chain_id).rule_id, c.want) << c.script;
  }
}

// ---- Entries and indexes -------------------------------------------------

TEST_F(MatcherTest, OnlyEntriesOfTheLoadedFile) {
  PdLayout layout;
  load(chain_db(), &layout);
  // Starts at a value other than 0, so that the check below proves the refused entry stored a 0.
  uint64_t word0 = 7;
  EXPECT_EQ(vrn::match_current_call(nullptr, "", 0, 0, 7, &word0), nullptr);
  EXPECT_EQ(word0, 0u);
  // A rule record is not an entry.
  auto* not_entry = vrn::pd::resolve_as<pd_func_entry>(layout.rule_offs[0]);
  EXPECT_EQ(vrn::match_current_call(not_entry, "", 0, 0, 7, nullptr), nullptr);
  EXPECT_EQ(vrn::match_current_call(entry(0), "", 0, 0, 7, nullptr)->rule_id, 100u);
  vrn_pd_database_deinit();
  // With no database loaded, even readable, zeroed memory of sufficient size must be refused as an
  // entry.
  char copy[sizeof(pd_func_entry) + 64] = {};
  EXPECT_EQ(vrn::match_current_call(reinterpret_cast<const pd_func_entry*>(copy), "", 0, 0, 7, nullptr), nullptr);
}

TEST_F(MatcherTest, RequestInitAndOpenEntriesOutsideTheList) {
  PdDatabase d;
  d.template_bits = {mb::kDefaultRecognizer | mb::kNotReadMode};
  PdEntry rinit = entry_named("rinit", 0);
  // Keeps the entry out of the header's list; it is reached through the header's own field for it.
  // The entry check must accept such entries as well as listed ones.
  rinit.listed = false;
  rinit.rules = {rule(301, {})};
  PdEntry open = entry_named("fopen", mb::kFlagOpenMode);
  open.listed = false;
  // Bit 12 is 0x1000, preset by the template and cleared for a read, so the rule matches a write
  // and fails for mode "r".
  open.rules = {rule(302, pd_mask({12}))};  // not opened for reading
  PdEntry exec = entry_named("exec", mb::kFlagOpenMode);
  exec.rules = {rule(303, pd_mask({12}))};
  d.entries = {rinit, open, exec};
  d.rinit_entry = 0;
  d.open_entry = 1;
  PdLayout layout;
  load(d, &layout);
  auto* rinit_entry = vrn::pd::resolve_as<pd_func_entry>(layout.entry_offs[0]);
  auto* open_entry = vrn::pd::resolve_as<pd_func_entry>(layout.entry_offs[1]);
  ASSERT_EQ(entry(0), vrn::pd::resolve_as<pd_func_entry>(layout.entry_offs[2]));
  // The second list slot is empty, which confirms that the two unlisted entries did not get into
  // the list.
  EXPECT_EQ(vrn::load_u64(vrn::pd::base() + vrn::kPdEntryListOffset + 8), 0u);

  EXPECT_EQ(match(rinit_entry).rule_id, 301u);
  params({"f", "w"});
  EXPECT_EQ(match(open_entry).rule_id, 302u);
  EXPECT_EQ(match(entry(0)).rule_id, 303u);
  params({"f", "r"});
  EXPECT_EQ(match(open_entry).rule_id, 0u);
  EXPECT_EQ(match(entry(0)).rule_id, 303u) << "the open-mode test is the open entry's alone";
}

// Parameters, script names and data of any bytes and lengths, against an
// entry that runs every scan and filter: the checks stay inside their
// buffers (the sanitizer build watches) and answer.
TEST_F(MatcherTest, AnyBytesAnyLengths) {
  PdDatabase d;
  d.word_count = 3;
  // Lies inside the 192 bits of the set, which is allowed: ids 70 and 71 are bits, while 150 to
  // 152 go through the confirmations to bits 140, 130 and 191.
  d.confirm_base = 150;
  d.template_bits = {~0ULL, 0, 0};
  d.databases.push_back(PdHsDatabase{{{"\\x00", 70, 0},
                                      {"a.{0,5}b", 71, 0},
                                      {"[\\x80-\\xff]{3}", 150, 0},
                                      {"(ab|ba)", 151, 0},
                                      {"//", 152, 0}}});
  // The same database also serves as exclusion and domain database, so the random texts reach all
  // the callbacks.
  d.exclusion_db = 0;
  d.domain_db = 0;
  // 0x7FFD has every bit from 0 to 14 except bit 1, which is not the flag of any step. Being the
  // open entry too, it also gets the mode test.
  PdEntry e = entry_named("fopen", 0x7FFD);
  e.data_db = e.params_db = e.script_db = e.param0_db = e.param1_db = 0;
  e.exceptions = {PdException{71, pd_mask({70, 150})}};
  e.rules = {rule(1, pd_mask({3, 70, 72, 140})), rule(2, pd_mask({71, 191})), rule(3, pd_mask({130}))};
  d.entries = {e};
  d.open_entry = 0;
  d.confirms = {PdConfirm{140, "(a|b)*c", 0, std::nullopt}, PdConfirm{130, "(?s).*\\x00", 0, 20},
                PdConfirm{191, "//", 0, std::nullopt, false, 10}};
  load(d);
  std::string malware = dir.file("malware");
  ASSERT_EQ(mkdir(malware.c_str(), 0755), 0);
  vrn_set_malware_directory_config(malware.c_str());

  // A fixed seed makes each run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(99);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    // About a quarter of the bytes come from a, b, / and NUL, which the patterns look for; purely
    // random bytes would seldom form a match.
    for (char& ch : s) ch = static_cast<char>(rng() % 4 == 0 ? "ab/\0"[rng() % 4] : rng());
    return s;
  };
  // The lengths sit on both sides of limits in the checks: 4 and 5 around the short-text bound,
  // 255 and 256 around the size of the domain buffer.
  const size_t lengths[] = {0, 1, 4, 5, 255, 256, 1023, 1024, 1025, 5000};
  for (int round = 0; round < 300; round++) {
    std::vector<Param> ps;
    for (int i = 0, n = static_cast<int>(rng() % 13); i < n; i++) ps.push_back(Param(bytes(lengths[rng() % 10])));
    params(ps);
    // The name is passed as a C string, so a NUL among the random bytes ends it early and real
    // names are often shorter than the chosen length.
    std::string name = "/" + bytes(lengths[rng() % 10]);
    vrn_set_cur_php_fname(rng() % 4 ? name.c_str() : nullptr, nullptr, 1);
    std::string data = bytes(lengths[rng() % 10] * 3);
    Outcome o = match(entry(0), 0, 1, data);
    // Any of the three rules or none will do. The point of the loop is that each check returns
    // without touching memory outside its buffers.
    EXPECT_TRUE(o.rule_id <= 3u);
  }
}

TEST_F(MatcherTest, IndexesLiveWithTheMapping) {
  load(scan_db());
  EXPECT_EQ(vrn::pd::rule_index_count(), 0u) << "nothing is derived at load";
  match(entry(kData));
  match(entry(kParams));
  match(entry(kData));
  // Three matches but two entries: the second match on the data entry reused its index.
  EXPECT_EQ(vrn::pd::rule_index_count(), 2u);
  load(scan_db());
  // The indexes belong to the mapping they were built from, so replacing the database must drop
  // them before entries of the new file are checked.
  EXPECT_EQ(vrn::pd::rule_index_count(), 0u) << "a reload releases them";
  match(entry(kScript));
  EXPECT_EQ(vrn::pd::rule_index_count(), 1u);
  vrn_pd_database_deinit();
  EXPECT_EQ(vrn::pd::rule_index_count(), 0u);
}

}  // namespace
