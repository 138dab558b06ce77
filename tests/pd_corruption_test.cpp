// Damaged pd databases: every file the builder makes, cut short and with
// words of its header, lists and records replaced, is either refused or
// loads into a state whose every record can be read and every image scanned.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>

#include <unistd.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "pd/matcher.h"
#include "pd/pd_database.h"
#include "pd/pd_validate.h"
#include "test_support.h"
#include "util/coding.h"
#include "util/pcre_layout.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

// Smallest sample: one mask word, one entry, one rule and one confirmation. Pattern id 1 lies
// below confirm_base 10, so on_match takes it as a bit number; id 10 equals confirm_base, so it
// goes to the confirmation branch.
PdDatabase small_db() {
  PdDatabase d;
  d.word_count = 1;
  d.confirm_base = 10;
  d.databases.push_back(PdHsDatabase{{{"abc", 1, 0}, {"x+y", 10, 0}}});
  PdEntry e;
  e.name = "exec";
  e.letter = 'e';
  e.flags = 0x8;
  e.params_db = 0;
  PdRule r;
  r.rule_id = 7;
  r.chain = PdChain{1, 1};
  // 0x2 is bit 1, the id of the pattern "abc".
  r.masks = {0x2};
  e.rules = {r};
  d.entries = {e};
  d.confirms.push_back(PdConfirm{3, "x+y", 0, std::nullopt});
  return d;
}

// Sample with three mask words, so valid bits run from 0 to 191, and three images. Ids 500 and 501
// reach the confirmations, and lower ids are bits. EachDamagedFieldIsRefusedByItsCheck depends on
// this shape: entry 0 without exceptions, entry 1 with one, and a first rule that has both chain
// and info.
PdDatabase wide_db() {
  PdDatabase d;
  d.sig = 42;
  d.word_count = 3;
  d.confirm_base = 500;
  d.template_bits = {0xFFFF, 1, 2};
  d.databases.push_back(PdHsDatabase{{{"eval", 3, 0}, {"base64_decode", 500, 0}, {"system\\(", 501, 0}}});
  d.databases.push_back(PdHsDatabase{{{"\\.ph(p|tml)$", 4, 0}}});
  d.databases.push_back(PdHsDatabase{{{"^https?://", 5, 0}}});
  d.exclusion_db = 1;
  d.domain_db = 2;
  for (int i = 0; i < 4; i++) {
    PdEntry e;
    // Entry 2 keeps no name, so the samples also hold an entry whose name is absent.
    if (i != 2) e.name = "func" + std::to_string(i);
    e.letter = static_cast<int8_t>('a' + i);
    e.flags = 0x8 | 0x10 | 0x20 | 0x40 | 0x4;
    e.data_db = 0;
    e.params_db = 0;
    e.script_db = 1;
    e.param0_db = i % 2 ? 2 : -1;
    e.param1_db = 0;
    // Entry i gets i exceptions, on bits 64, 65 and 66 at most, which fall in the second mask
    // word. Entry 0 therefore has an empty exception list.
    for (int k = 0; k < i; k++) e.exceptions.push_back(PdException{64 + k, {1, 0, 0}});
    for (int k = 0; k < 3; k++) {
      PdRule r;
      r.rule_id = 80000 + 10 * i + k;
      r.kind = k;
      r.level = k;
      // The three rules of an entry differ: k 0 has a chain and info, k 1 has neither, k 2 has a
      // chain with its second field set.
      if (k != 1) r.chain = PdChain{static_cast<uint32_t>(k), static_cast<uint32_t>(k == 2)};
      if (k == 0) r.info = "rule info";
      // Bit 3 in the first word is the id of "eval"; the third word holds bit 128 + k, so 128, 129
      // or 130.
      r.masks = {0x8, 0, 1ULL << k};
      e.rules.push_back(r);
    }
    d.entries.push_back(e);
  }
  d.open_entry = 1;
  d.rinit_entry = 3;
  d.confirms.push_back(PdConfirm{130, "base64_decode\\(", PCRE_CASELESS, 1000});
  d.confirms.push_back(PdConfirm{131, "system", 0, std::nullopt});
  return d;
}

// wide_db with three writer switches turned off, so the damage tests also run on the file the
// writer makes without those parts.
PdDatabase unlisted_db() {
  PdDatabase d = wide_db();
  d.write_db_list = false;
  d.write_template = false;
  d.end_confirm_table = false;
  return d;
}

// The offsets in layout belong to these exact bytes; the tests use them to find the field to
// damage.
struct Sample {
  std::string bytes;
  PdLayout layout;
};

// The order matters to callers: index 1 is wide_db. A failed build is reported, but the loop goes
// on and still adds the sample.
std::vector<Sample> samples() {
  std::vector<Sample> out;
  for (const PdDatabase& d : {small_db(), wide_db(), unlisted_db()}) {
    Sample s;
    std::string error;
    EXPECT_TRUE(make_pd_database(d, &s.bytes, &error, &s.layout)) << error;
    out.push_back(s);
  }
  return out;
}

// Where the records end and the images begin.
size_t records_end(const Sample& s) { return s.layout.db_offs.empty() ? s.bytes.size() : s.layout.db_offs[0]; }

// Whether byte `at` lies inside a compiled PCRE pattern. PCRE runs compiled
// code as it finds it (the loader checks only its magic number and size), so
// the damage these tests make stays out of the patterns' code.
bool in_pattern_code(const Sample& s, uint64_t at, size_t width) {
  for (uint64_t c : s.layout.confirm_offs) {
    if (c == 0) continue;  // a none slot
    // The pattern's first 8 bytes are left out of the protected range, so they can still be
    // damaged.
    uint64_t begin = c + vrn::kPdConfirmPatternOffset + 8;
    // The end comes from the size stored in the pattern, read from the intact sample, so earlier
    // damage to a copy can't move it.
    uint64_t end = c + vrn::kPdConfirmPatternOffset +
                   vrn::load_u32(&s.bytes[c + vrn::kPdConfirmPatternOffset + vrn::pcre_layout::kSizeOffset]);
    // Overlap of two half-open ranges. With begin 100 and width 8, a write at 92 ends at 100 and
    // is outside, while one at 93 touches byte 100 and counts.
    if (at + width > begin && at < end) return true;
  }
  return false;
}

// What a scan callback needs: the limits taken from the loaded header and the text being scanned.
// No test compares sum; it only collects what was read.
struct ReadState {
  uint32_t confirm_base;
  uint64_t bit_limit;
  std::string subject;
  uint64_t sum = 0;
};

// Hyperscan match callback. Returning 0 keeps the scan going, so one scan visits all matches of
// the subject.
int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
  auto* st = static_cast<ReadState*>(ctx);
  if (id < st->confirm_base) {
    // Ids between the bit limit and confirm_base are no valid bits and are ignored, such as 192 to
    // 499 in wide_db.
    if (id < st->bit_limit) st->sum += id;
    return 0;
  }
  const vrn::pd_confirm* c = vrn::pd::confirm_record(id);
  if (c == nullptr) return 0;
  int ov[30];
  // Anchored at offset 0, so the pattern is tried only at the start of the subject. The 30 ints of
  // ov hold ten offset pairs plus the workspace PCRE needs.
  int rc = pcre_exec(static_cast<const pcre*>(vrn::pd::confirm_pattern(c)),
                     static_cast<const pcre_extra*>(vrn::pd::confirm_extra(c)), st->subject.data(),
                     static_cast<int>(st->subject.size()), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30);
  if (rc > 0) st->sum += vrn::load_u32(c);
  return 0;
}

void scan(uint64_t off, ReadState* st) {
  const hs_database_t* db = vrn::pd::database(off);
  if (db == nullptr || vrn::pd::scratch() == nullptr) return;
  hs_scan(db, st->subject.data(), static_cast<unsigned>(st->subject.size()), 0, vrn::pd::scratch(), on_match, st);
}

// Follows every offset of one entry, so an offset the loader wrongly accepted is actually
// dereferenced here.
void read_entry(const pd_func_entry* e, ReadState* st) {
  if (e == nullptr) return;
  // strlen runs to the NUL, so this relies on the loader refusing a name that has none before the
  // end of the file.
  if (const char* name = vrn::pd::resolve_as<char>(e->name_off)) st->sum += strlen(name);
  char info[3];
  vrn_pd_database_make_info(e, info);
  for (uint64_t db : {e->data_db_off, e->params_db_off, e->script_db_off, e->param0_db_off, e->param1_db_off})
    scan(db, st);
  int wc = vrn::pd::header()->word_count;
  const unsigned char* slot = vrn::pd::exception_list(e);
  // next_record moves slot forward and gives null at the end of the list, which stops the loop.
  while (auto* x = static_cast<const vrn::pd_exception*>(vrn::pd::next_record(&slot))) {
    // The cast turns a negative bit into a huge number, so this one comparison covers both ends of
    // the range.
    EXPECT_LT(static_cast<uint64_t>(x->bit), st->bit_limit);
    for (int w = 0; w < wc; w++) st->sum += vrn::pd::mask_word(x, w);
  }
  slot = vrn::pd::rule_list(e);
  while (auto* r = static_cast<const vrn::pd_rule*>(vrn::pd::next_record(&slot))) {
    if (auto* c = vrn::pd::resolve_as<vrn::pd_chain>(r->chain_off)) st->sum += c->chain_id + c->any_chain;
    if (auto* info_p = vrn::pd::resolve_as<unsigned char>(r->info_off)) st->sum += *info_p;
    for (int w = 0; w < wc; w++) st->sum += vrn::pd::mask_word(r, w);
  }
}

// Reads everything a loaded file offers, as the matcher and checks would.
void read_everything() {
  const vrn::pd_header* h = vrn::pd::header();
  ASSERT_NE(h, nullptr);
  // 64 bits per mask word, so 192 for wide_db. The subject contains matches for ids on both sides
  // of confirm_base, among them "abc" and "xxy" for small_db and "eval" and "system(" for wide_db.
  ReadState st{h->confirm_base, 64ULL * h->word_count, "eval base64_decode(system( x.php http://a abc xxy"};
  for (int w = 0; w < h->word_count; w++) st.sum += vrn::pd::template_word(w);
  scan(h->exclusion_db_off, &st);
  scan(h->domain_db_off, &st);
  read_entry(vrn::pd::resolve_as<pd_func_entry>(h->rinit_entry_off), &st);
  read_entry(vrn::pd::resolve_as<pd_func_entry>(h->open_entry_off), &st);
  const unsigned char* slot = vrn::pd::base() + vrn::kPdEntryListOffset;
  while (auto* e = static_cast<const pd_func_entry*>(vrn::pd::next_record(&slot))) read_entry(e, &st);
}

// Runs the matcher over every entry of the loaded file, twice (the second
// time through the entry's rule index), with and without a chain.
void match_everything() {
  const vrn::pd_header* h = vrn::pd::header();
  // Either pointer may be null when the header names no such entry; it is passed to the matcher as
  // it is.
  std::vector<const pd_func_entry*> entries = {vrn::pd::resolve_as<pd_func_entry>(h->rinit_entry_off),
                                               vrn::pd::resolve_as<pd_func_entry>(h->open_entry_off)};
  const unsigned char* slot = vrn::pd::base() + vrn::kPdEntryListOffset;
  while (auto* e = static_cast<const pd_func_entry*>(vrn::pd::next_record(&slot))) entries.push_back(e);
  const std::string data = "eval($_POST['a']) base64_decode( system( x.php";
  for (int pass = 0; pass < 2; pass++) {
    for (const pd_func_entry* e : entries) {
      uint64_t word0 = 0;
      vrn::match_current_call(e, data.data(), data.size(), 0, 1, &word0);
      // Differs from the first call in its last three arguments, with a negative number and a null
      // where the first passes word0.
      vrn::match_current_call(e, data.data(), data.size(), -5, 0, nullptr);
    }
  }
}

// Each test gets its own data directory, holding one database file that try_load overwrites. The
// loaded database, call parameters and script name are process-wide, so SetUp fills them and
// TearDown clears them.
class PdCorruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0);
    path = dir.file(".rules.v2");
    vrn_free_func_params_new();
    for (const char* p : {"eval base64_decode(system(", "http://www.a.example/x.php", "r", "abc xxy"})
      vrn_add_func_param_new(p, strlen(p));
    // The name ends in .php, which fits the script pattern of wide_db.
    vrn_set_cur_php_fname("/var/www/site/x.php", nullptr, 1);
  }
  void TearDown() override {
    vrn_pd_database_deinit();
    vrn_set_data_directory(nullptr);
    vrn_free_func_params_new();
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
  }
  // Loads `bytes`; returns whether it loaded (and read it all if so).
  bool try_load(const std::string& bytes) {
    // Drops the previous database first; otherwise the null check on base() after a refusal could
    // meet state from an earlier load.
    vrn_pd_database_deinit();
    vrn_test::write_file(path, bytes);
    int rc = vrn_pd_database_init();
    // 1 means loaded and 0 means not loaded; any other answer is an error whatever the damage was.
    EXPECT_TRUE(rc == 0 || rc == 1);
    if (rc == 0) {
      // A refused file must leave nothing half loaded behind.
      EXPECT_EQ(vrn::pd::base(), nullptr);
      return false;
    }
    read_everything();
    match_everything();
    return true;
  }

  vrn_test::TempDir dir;
  std::string path;
};

// The baseline for the other tests: undamaged files load, so a refusal there comes from the
// damage.
TEST_F(PdCorruptionTest, IntactSamplesLoad) {
  for (const Sample& s : samples()) EXPECT_TRUE(try_load(s.bytes));
}

// One damaged field at a time, each refused by the check that owns it.
TEST_F(PdCorruptionTest, EachDamagedFieldIsRefusedByItsCheck) {
  using vrn::pd::Refusal;
  // A copy, because the vector is a temporary; L and f below refer into it.
  const Sample s = samples()[1];  // wide_db: exceptions, chains, info, three images
  const PdLayout& L = s.layout;
  const std::string& f = s.bytes;
  const uint64_t len = f.size();
  const uint64_t entry0 = L.entry_offs[0];  // no exceptions: its rule list starts at +72
  const uint64_t entry1 = L.entry_offs[1];  // one exception
  // Each call starts from the intact file, so damage never adds up between cases. Several pairs go
  // into one copy when a case needs them.
  auto set64 = [&](std::initializer_list<std::pair<uint64_t, uint64_t>> words) {
    std::string b = f;
    for (auto [at, v] : words) vrn::store_u64(&b[at], v);
    return b;
  };
  // For 4-byte fields: an 8-byte write would also change the neighbouring field.
  auto set32 = [&](uint64_t at, uint32_t v) {
    std::string b = f;
    vrn::store_u32(&b[at], v);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
    Refusal why;
  };
  // The values sit at the edge of what a check allows: len is the first offset outside, len - 8 is
  // inside but too near the end for the record, and bit 64 * 3 = 192 is the first past 0 to 191.
  // The case without a list end clears the other header offsets, then cuts at 100, leaving 4 bytes
  // of the 8-byte slot at 96.
  const Case cases[] = {
      {"shorter than the header", f.substr(0, 95), Refusal::kTooShort},
      {"magic", set64({{0, vrn::kPdMagic ^ 1}}), Refusal::kMagic},
      {"format", set64({{8, 1793}}), Refusal::kFormat},
      {"word_count 0", set32(20, 0), Refusal::kWordCount},
      {"word_count above the limit", set32(20, vrn::kMaxWordCount + 1), Refusal::kWordCount},
      {"template outside", set64({{32, len}}), Refusal::kTemplate},
      {"database list outside", set64({{56, len}}), Refusal::kDbList},
      {"listed image outside", set64({{L.db_list_off, len}}), Refusal::kImage},
      {"image code longer than the file", set32(L.db_offs[0] + 8, static_cast<uint32_t>(len)), Refusal::kImage},
      {"exclusion image outside", set64({{64, len}}), Refusal::kImage},
      {"domain image at the last word", set64({{72, len - 8}}), Refusal::kImage},
      {"request-init entry outside", set64({{80, len}}), Refusal::kEntry},
      {"open entry outside", set64({{88, len}}), Refusal::kEntry},
      {"entry list slot naming nothing inside", set64({{96, len - 16}}), Refusal::kEntry},
      {"entry list without its end", set64({{32, 0}, {48, 0}, {56, 0}, {64, 0}, {72, 0}, {80, 0}, {88, 0}}).substr(0, 100),
       Refusal::kEntryList},
      {"entry name outside", set64({{entry0, len}}), Refusal::kEntryName},
      {"entry name without its NUL", [&] {
         // The name starts at the last byte of the file, and that byte is then made non-zero, so
         // the offset is inside but no NUL follows.
         std::string b = set64({{entry0, len - 1}});
         b[len - 1] = 'x';
         return b;
       }(), Refusal::kEntryName},
      {"entry image outside", set64({{entry0 + 32, len}}), Refusal::kImage},
      {"exception outside", set64({{entry1 + 64, len - 8}}), Refusal::kException},
      {"exception bit past the bit set", set32(L.exception_offs[0], 64 * 3), Refusal::kExceptionBit},
      {"exception bit negative", set32(L.exception_offs[0], 0xFFFFFFFFu), Refusal::kExceptionBit},
      {"rule outside", set64({{entry0 + 72, len - 16}}), Refusal::kRule},
      {"chain outside", set64({{L.rule_offs[0] + 16, len}}), Refusal::kChain},
      {"chain running past the end", set64({{L.rule_offs[0] + 16, len - 4}}), Refusal::kChain},
      {"info outside", set64({{L.rule_offs[0] + 24, len}}), Refusal::kInfo},
      {"confirmation table outside", set64({{48, len}}), Refusal::kConfirmTable},
      {"image code damaged", [&] {
         // Offsets and lengths stay intact, so the range checks pass and the refusal has to come
         // from checking the image itself.
         std::string b = f;
         b[L.db_offs[0] + 200] ^= 0x5A;
         return b;
       }(), Refusal::kImageInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(try_load(c.bytes)) << c.what;
    // Comparing the reason, not just the failure, shows that the intended check refused the file
    // and not some other one.
    EXPECT_EQ(vrn::pd::last_refusal(), c.why) << c.what << ": " << vrn::pd::refusal_text(vrn::pd::last_refusal());
  }
  // Loading the intact file after all the refusals also shows that the stored reason goes back to
  // kNone.
  EXPECT_TRUE(try_load(f));
  EXPECT_EQ(vrn::pd::last_refusal(), Refusal::kNone);
  vrn_pd_database_deinit();
  unlink(path.c_str());
  // A missing file answers 0 just like a refused one; only last_refusal tells them apart.
  EXPECT_EQ(vrn_pd_database_init(), 0);
  EXPECT_EQ(vrn::pd::last_refusal(), Refusal::kNoFile);
}

TEST_F(PdCorruptionTest, CutAtManyLengthsIsRefusedOrReadable) {
  for (const Sample& s : samples()) {
    size_t rec_end = records_end(s);
    int loaded = 0;
    // Tries each length through the records and the first 128 bytes of the images, then every 61st
    // to keep the number of loads down. The full length is never tried.
    for (size_t len = 0; len < s.bytes.size(); len += (len < rec_end + 128 ? 1 : 61)) {
      loaded += try_load(s.bytes.substr(0, len));
    }
    // A file cut anywhere in its records or images loses something it
    // needs; only cuts past the last image's end could load.
    EXPECT_EQ(loaded, 0);
  }
}

TEST_F(PdCorruptionTest, ReplacedWordsInHeaderAndTablesAreRefusedOrReadable) {
  for (const Sample& s : samples()) {
    const uint64_t len = s.bytes.size();
    size_t rec_end = records_end(s);
    std::vector<uint64_t> offsets;
    // Whole 8-byte words only, so a replacement never runs past the records.
    for (uint64_t at = 0; at + 8 <= rec_end; at += 8) {
      if (!in_pattern_code(s, at, 8)) offsets.push_back(at);
    }
    for (uint64_t db : s.layout.db_offs) {
      // Steps of 4 with 8-byte writes, so neighbouring writes overlap and each 4-byte field is hit
      // both alone in position and as the upper half of a word.
      for (uint64_t at = db; at < db + 104; at += 4) offsets.push_back(at);
    }
    for (uint64_t at : offsets) {
      uint64_t old = vrn::load_u64(&s.bytes[at]);
      // Edge values for an offset: none, all ones, misaligned, 96 just after the header, and
      // around the file length. old + 8 and old - 8 point one slot away. The last keeps the low
      // half and fills the high one, which code that cut offsets to 32 bits would miss.
      uint64_t values[] = {0,        ~0ULL,    1,          7,         96,      len - 1, len,
                           len - 8,  len + 8,  old + 8,    old - 8,   old ^ 1, old + 1, 1ULL << 63,
                           0x7FFFFFFF, old << 1, 0xFFFFFFFF00000000ULL | old};
      for (uint64_t v : values) {
        std::string bad = s.bytes;
        vrn::store_u64(&bad[at], v);
        // The result is ignored because some replacements leave a loadable file; the checks inside
        // try_load decide.
        try_load(bad);
      }
    }
  }
}

TEST_F(PdCorruptionTest, RandomByteChangesAreRefusedOrReadable) {
  // A fixed seed gives the same changes on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261220);
  for (const Sample& s : samples()) {
    size_t rec_end = records_end(s);
    for (int i = 0; i < 600; i++) {
      std::string bad = s.bytes;
      int n = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < n; k++) {
        // Every third round may hit the whole file, images included; the other two stay within the
        // records, which are checked field by field.
        size_t at = rng() % (i % 3 == 0 ? bad.size() : rec_end);
        // Bytes in pattern code are skipped, not drawn again, so a round may change fewer than n
        // bytes.
        if (!in_pattern_code(s, at, 1)) bad[at] = static_cast<char>(rng());
      }
      try_load(bad);
    }
  }
}

}  // namespace
