// The pd database end to end: files made by the builder in a temporary data
// directory, loaded through the public interface and scanned in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/stat.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "pd/pd_database.h"
#include "pd/pd_validate.h"
#include "process_counts.h"
#include "test_support.h"
#include "util/coding.h"
#include "util/pcre_layout.h"
#include "vrn.h"

namespace {

using vrn::builder::PdConfirm;
using vrn::builder::PdDatabase;
using vrn::builder::PdEntry;
using vrn::builder::PdException;
using vrn::builder::PdHsDatabase;
using vrn::builder::PdLayout;
using vrn::builder::PdRule;

constexpr uint32_t kConfirmBase = 1000;

// A database of two entries: "fopen" (open entry) scans its parameters with
// database 0, which reports id 5 for "passwd" and id 1000 for "eval(" (the
// latter confirmed by an anchored PCRE pattern that sets bit 70); "mail"
// (rinit entry) scans the script name with database 1. Header exclusion and
// domain databases are 2 and 3.
PdDatabase sample_db(int32_t word_count = 2) {
  PdDatabase d;
  d.sig = -5;
  d.word_count = word_count;
  d.confirm_base = kConfirmBase;
  d.template_bits = {0x2 | 0x1000, 0};
  d.databases.push_back(PdHsDatabase{{{"passwd", 5, 0}, {"eval\\(", kConfirmBase, 0}}});
  d.databases.push_back(PdHsDatabase{{{"\\.php$", 9, 0}}});
  d.databases.push_back(PdHsDatabase{{{"^/tmp/", 1, 0}}});
  d.databases.push_back(PdHsDatabase{{{"evil\\.example", 2, 0}}});
  d.exclusion_db = 2;
  d.domain_db = 3;

  PdEntry open;
  open.name = "fopen";
  open.letter = 'f';
  open.flags = 0x8 | 0x1000 | 0x1;
  open.params_db = 0;
  open.exceptions.push_back(PdException{3, {0x8, 0}});
  PdRule r1;
  r1.rule_id = 80001;
  r1.kind = 1;
  r1.level = 2;
  r1.chain = vrn::builder::PdChain{7, 0};
  r1.info = "info-1";
  r1.masks = {0x20, 0};
  PdRule r2;
  r2.rule_id = 120001;
  r2.kind = 4;
  r2.level = 1;
  r2.chain = vrn::builder::PdChain{0, 1};
  r2.masks = {0, 1ULL << (70 - 64)};
  open.rules = {r1, r2};

  PdEntry mail;
  mail.name = "mail";
  mail.letter = 'm';
  mail.flags = 0x10;
  mail.script_db = 1;
  PdRule r3;
  r3.rule_id = 90000;
  r3.masks = {1ULL << 9, 0};
  mail.rules = {r3};

  d.entries = {open, mail};
  d.open_entry = 0;
  d.rinit_entry = 1;
  d.confirms.push_back(PdConfirm{70, ".*eval\\(\\$_(POST|GET)", 0, 100000});
  return d;
}

std::string build(const PdDatabase& d, PdLayout* layout = nullptr) {
  std::string bytes, error;
  EXPECT_TRUE(vrn::builder::make_pd_database(d, &bytes, &error, layout)) << error;
  return bytes;
}

void set_mtime(const std::string& path, time_t sec) {
  struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

int count_mappings() { return vrn_test::mappings(); }

struct ScanHits {
  std::vector<unsigned> ids;
};

int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) {
  static_cast<ScanHits*>(ctx)->ids.push_back(id);
  return 0;
}

// Confirms a match of id at or above confirm_base the way the matcher does.
bool confirm(uint32_t id, const std::string& subject, uint32_t* bit) {
  const vrn::pd_confirm* c = vrn::pd::confirm_record(id);
  if (c == nullptr) return false;
  int ov[30];
  int rc = pcre_exec(static_cast<const pcre*>(vrn::pd::confirm_pattern(c)),
                     static_cast<const pcre_extra*>(vrn::pd::confirm_extra(c)), subject.data(),
                     static_cast<int>(subject.size()), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ov, 30);
  if (rc <= 0) return false;
  *bit = vrn::load_u32(c);
  return true;
}

const pd_func_entry* entry_at(int i) {
  const unsigned char* list = vrn::pd::base() + vrn::kPdEntryListOffset;
  return vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * i));
}

class PdDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sigs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("sigs/PA_RULES_VERSION").c_str(), 0755), 0);
    versioned = dir.file("sigs/PA_RULES_VERSION/.rules.v2");
    plain = dir.file(".rules.v2");
  }
  void TearDown() override {
    vrn_pd_database_deinit();
    vrn_set_data_directory(nullptr);
  }
  void install(const std::string& path, const std::string& bytes) { vrn_test::write_file(path, bytes); }

  vrn_test::TempDir dir;
  std::string versioned, plain;
};

TEST_F(PdDatabaseTest, BuiltDatabaseScansInPlace) {
  install(plain, build(sample_db()));
  ASSERT_EQ(vrn_pd_database_init(), 1);
  ASSERT_NE(vrn::pd::scratch(), nullptr);
  const vrn::pd_header* h = vrn::pd::header();
  EXPECT_EQ(h->sig, -5);
  EXPECT_EQ(h->word_count, 2);
  EXPECT_EQ(h->confirm_base, kConfirmBase);
  EXPECT_EQ(vrn::pd::template_word(0), 0x1002u);

  const pd_func_entry* open = entry_at(0);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(vrn::pd::resolve(h->open_entry_off, 1), open);
  EXPECT_STREQ(vrn::pd::resolve_as<char>(open->name_off), "fopen");
  const hs_database_t* params = vrn::pd::database(open->params_db_off);
  ASSERT_NE(params, nullptr);

  // A pattern id below confirm_base counts as it is.
  ScanHits hits;
  const std::string low = "/etc/passwd";
  ASSERT_EQ(hs_scan(params, low.data(), low.size(), 0, vrn::pd::scratch(), on_match, &hits), HS_SUCCESS);
  EXPECT_EQ(hits.ids, std::vector<unsigned>{5});

  // One at or above it counts when the stored pattern confirms it.
  hits.ids.clear();
  const std::string high = "x=1;eval($_POST['a'])";
  ASSERT_EQ(hs_scan(params, high.data(), high.size(), 0, vrn::pd::scratch(), on_match, &hits), HS_SUCCESS);
  ASSERT_EQ(hits.ids, std::vector<unsigned>{kConfirmBase});
  uint32_t bit = 0;
  EXPECT_TRUE(confirm(kConfirmBase, high, &bit));
  EXPECT_EQ(bit, 70u);
  EXPECT_FALSE(confirm(kConfirmBase, "eval(1)", &bit));
  EXPECT_EQ(vrn::pd::confirm_record(kConfirmBase + 1), nullptr);
  EXPECT_EQ(vrn::pd::confirm_record(kConfirmBase - 1), nullptr);

  // The header's databases and the rinit entry's script database work too.
  ScanHits ex;
  const std::string tmp = "/tmp/upload.php";
  ASSERT_EQ(hs_scan(vrn::pd::database(h->exclusion_db_off), tmp.data(), tmp.size(), 0, vrn::pd::scratch(),
                    on_match, &ex),
            HS_SUCCESS);
  EXPECT_EQ(ex.ids, std::vector<unsigned>{1});
  const pd_func_entry* mail = vrn::pd::resolve_as<pd_func_entry>(h->rinit_entry_off);
  ASSERT_NE(mail, nullptr);
  ScanHits sc;
  ASSERT_EQ(hs_scan(vrn::pd::database(mail->script_db_off), tmp.data(), tmp.size(), 0, vrn::pd::scratch(),
                    on_match, &sc),
            HS_SUCCESS);
  EXPECT_EQ(sc.ids, std::vector<unsigned>{9});

  // Exceptions and rules through the list helpers, masks word by word.
  const unsigned char* slot = vrn::pd::exception_list(open);
  auto* e = static_cast<const vrn::pd_exception*>(vrn::pd::next_record(&slot));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bit, 3);
  EXPECT_EQ(vrn::pd::mask_word(e, 0), 0x8u);
  EXPECT_EQ(vrn::pd::next_record(&slot), nullptr);
  slot = vrn::pd::rule_list(open);
  auto* r1 = static_cast<const vrn::pd_rule*>(vrn::pd::next_record(&slot));
  auto* r2 = static_cast<const vrn::pd_rule*>(vrn::pd::next_record(&slot));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(vrn::pd::next_record(&slot), nullptr);
  EXPECT_EQ(r1->rule_id, 80001u);
  EXPECT_EQ(r1->level, 2);
  EXPECT_EQ(std::string(vrn::pd::resolve_as<char>(r1->info_off), 6), "info-1");
  EXPECT_EQ(vrn::pd::resolve_as<vrn::pd_chain>(r1->chain_off)->chain_id, 7u);
  EXPECT_EQ(r2->rule_id, 120001u);
  EXPECT_EQ(vrn::pd::resolve_as<vrn::pd_chain>(r2->chain_off)->any_chain, 1u);
  EXPECT_EQ(vrn::pd::mask_word(r2, 1), 1ULL << 6);
  EXPECT_EQ(r2->info_off, 0u);
}

// The stored layout, byte for byte where the format fixes it.
TEST_F(PdDatabaseTest, WrittenLayoutMatchesFormat) {
  PdLayout layout;
  PdDatabase d = sample_db();
  std::string f = build(d, &layout);
  const unsigned char magic[16] = {0x00, 0x36, 0x00, 0x36, 0x00, 0x36, 0x00, 0x36, 0, 7, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(f.data(), magic, 16), 0);
  EXPECT_EQ(vrn::load_u32(&f[16]), 0xFFFFFFFBu);  // sig -5
  EXPECT_EQ(vrn::load_u32(&f[20]), 2u);
  EXPECT_EQ(vrn::load_u32(&f[24]), kConfirmBase);
  EXPECT_EQ(vrn::load_u64(&f[32]), layout.template_off);
  EXPECT_EQ(vrn::load_u64(&f[48]), layout.confirm_table_off);
  EXPECT_EQ(vrn::load_u64(&f[56]), layout.db_list_off);
  EXPECT_EQ(vrn::load_u64(&f[64]), layout.db_offs[2]);
  EXPECT_EQ(vrn::load_u64(&f[72]), layout.db_offs[3]);
  EXPECT_EQ(vrn::load_u64(&f[80]), layout.entry_offs[1]);
  EXPECT_EQ(vrn::load_u64(&f[88]), layout.entry_offs[0]);
  EXPECT_EQ(vrn::load_u64(&f[96]), layout.entry_offs[0]);
  EXPECT_EQ(vrn::load_u64(&f[104]), layout.entry_offs[1]);
  EXPECT_EQ(vrn::load_u64(&f[112]), 0u);
  // The mail entry has no exceptions: its rule list starts at offset 72.
  uint64_t mail = layout.entry_offs[1];
  EXPECT_EQ(f[mail + 8], 'm');
  EXPECT_EQ(vrn::load_u64(&f[mail + 16]), 0x10u);
  EXPECT_EQ(vrn::load_u64(&f[mail + 40]), layout.db_offs[1]);
  EXPECT_EQ(vrn::load_u64(&f[mail + 64]), 0u);
  EXPECT_EQ(vrn::load_u64(&f[mail + 72]), layout.rule_offs[2]);
  EXPECT_EQ(vrn::load_u64(&f[mail + 80]), 0u);
  // The rule: id, kind, level, chain, info, masks from offset 32.
  uint64_t r = layout.rule_offs[0];
  EXPECT_EQ(vrn::load_u32(&f[r]), 80001u);
  EXPECT_EQ(vrn::load_u32(&f[r + 4]), 1u);
  EXPECT_EQ(vrn::load_u32(&f[r + 8]), 2u);
  EXPECT_EQ(vrn::load_u64(&f[r + 16]), layout.chain_offs[0]);
  EXPECT_EQ(vrn::load_u64(&f[r + 32]), 0x20u);
  EXPECT_EQ(vrn::load_u32(&f[layout.chain_offs[0]]), 7u);
  // Confirmation record: bit, extra, then the compiled pattern's magic.
  uint64_t c = layout.confirm_offs[0];
  EXPECT_EQ(vrn::load_u32(&f[c]), 70u);
  EXPECT_NE(vrn::load_u64(&f[c + 8]), 0u);
  EXPECT_EQ(vrn::load_u32(&f[c + 16]), vrn::pcre_layout::kMagic);
  // Every image at a multiple of 64, listed in order.
  for (size_t i = 0; i < layout.db_offs.size(); i++) {
    EXPECT_EQ(layout.db_offs[i] % 64, 0u);
    EXPECT_EQ(vrn::load_u64(&f[layout.db_list_off + 8 * i]), layout.db_offs[i]);
  }
}

TEST_F(PdDatabaseTest, ChoosesCandidateByModificationSeconds) {
  std::string v = build(sample_db()), p = v;
  vrn::store_u32(&p[16], 77);  // tell the files apart by sig

  EXPECT_EQ(vrn_pd_database_init(), 0);  // neither exists

  install(plain, p);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  EXPECT_EQ(std::string(vrn_get_current_db_path()), plain);
  EXPECT_EQ(vrn::pd::header()->sig, 77);

  install(versioned, v);
  set_mtime(versioned, 1700000000);
  set_mtime(plain, 1700000000);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  EXPECT_EQ(std::string(vrn_get_current_db_path()), versioned);
  EXPECT_EQ(vrn::pd::header()->sig, -5);

  set_mtime(plain, 1700000001);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  EXPECT_EQ(std::string(vrn_get_current_db_path()), plain);

  set_mtime(versioned, 1700000002);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  EXPECT_EQ(std::string(vrn_get_current_db_path()), versioned);

  // The path buffer is 4096 bytes and ends in zeros.
  const char* buf = vrn_get_current_db_path();
  for (size_t i = versioned.size(); i < 4096; i++) ASSERT_EQ(buf[i], '\0');

  // No candidate any more: 0, and the loaded file stays.
  unlink(versioned.c_str());
  unlink(plain.c_str());
  EXPECT_EQ(vrn_pd_database_init(), 0);
  EXPECT_NE(vrn::pd::base(), nullptr);
  EXPECT_EQ(std::string(vrn_get_current_db_path()), versioned);
}

// Runs in a child: the library keeps the path pointers for good.
TEST_F(PdDatabaseTest, SetPathsReplacesOnlyGivenOnes) {
  std::string a = dir.file("a.v2"), b = dir.file("b.v2");
  install(a, build(sample_db()));
  std::string db = build(sample_db());
  vrn_test::ChildResult r = vrn_test::run_in_child([&] {
    vrn_pd_set_v2_database_paths(nullptr, b.data());  // the versioned path stays the default
    if (vrn_pd_database_init() != 0) return 1;
    vrn_test::write_file(versioned, db);
    if (vrn_pd_database_init() != 1 || versioned != vrn_get_current_db_path()) return 2;
    vrn_pd_set_v2_database_paths(a.data(), nullptr);
    if (vrn_pd_database_init() != 1 || a != vrn_get_current_db_path()) return 3;
    vrn_test::write_file(b, db);
    set_mtime(a, 1700000000);
    set_mtime(b, 1700000001);
    if (vrn_pd_database_init() != 1 || b != vrn_get_current_db_path()) return 4;
    vrn_pd_database_deinit();
    return 0;
  });
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(PdDatabaseTest, WrongFormatUnloadsEvenAfterEarlierLoad) {
  std::string good = build(sample_db());
  install(versioned, good);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  std::string bad = good;
  vrn::store_u64(&bad[8], 1793);
  install(versioned, bad);
  EXPECT_EQ(vrn_pd_database_init(), 0);
  EXPECT_EQ(vrn::pd::base(), nullptr);
  EXPECT_EQ(vrn::pd::length(), 0u);
  EXPECT_EQ(vrn::pd::scratch(), nullptr);
  std::string bad_magic = good;
  bad_magic[0] = 1;
  install(versioned, bad_magic);
  EXPECT_EQ(vrn_pd_database_init(), 0);
}

TEST_F(PdDatabaseTest, MissingDatabaseListMapsWithoutScratch) {
  for (uint64_t none : {0ULL, ~0ULL}) {
    PdDatabase d = sample_db();
    d.databases.clear();
    d.exclusion_db = d.domain_db = -1;
    for (PdEntry& e : d.entries) e.params_db = e.script_db = -1;
    std::string f = build(d);
    vrn::store_u64(&f[56], none);
    install(plain, f);
    ASSERT_EQ(vrn_pd_database_init(), 1);
    EXPECT_NE(vrn::pd::base(), nullptr);
    EXPECT_EQ(vrn::pd::scratch(), nullptr);
  }
}

// Images referenced but missing from the list are validated all the same:
// a damaged one refuses the file, an intact one joins the scratch.
TEST_F(PdDatabaseTest, UnlistedImagesAreValidated) {
  PdDatabase d = sample_db();
  d.write_db_list = false;
  PdLayout layout;
  std::string f = build(d, &layout);
  install(plain, f);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  ASSERT_NE(vrn::pd::scratch(), nullptr);
  ScanHits hits;
  const std::string s = "passwd";
  EXPECT_EQ(hs_scan(vrn::pd::database(layout.db_offs[0]), s.data(), s.size(), 0, vrn::pd::scratch(), on_match,
                    &hits),
            HS_SUCCESS);
  EXPECT_EQ(hits.ids.size(), 1u);

  for (bool listed : {false, true}) {
    d.write_db_list = listed;
    f = build(d, &layout);
    for (size_t i = 0; i < layout.db_offs.size(); i++) {
      std::string bad = f;
      bad[layout.db_offs[i] + 200] ^= 0x5A;  // inside the engine code
      install(plain, bad);
      EXPECT_EQ(vrn_pd_database_init(), 0) << "image " << i << " listed " << listed;
      EXPECT_EQ(vrn::pd::base(), nullptr);
    }
  }
}

TEST_F(PdDatabaseTest, WordCountBounds) {
  install(plain, build(sample_db(vrn::kMaxWordCount)));
  EXPECT_EQ(vrn_pd_database_init(), 1);
  std::string f = build(sample_db());
  for (int32_t wc : {0, -1, vrn::kMaxWordCount + 1}) {
    vrn::store_u32(&f[20], static_cast<uint32_t>(wc));
    install(plain, f);
    EXPECT_EQ(vrn_pd_database_init(), 0) << wc;
  }
}

// An exception bit the matcher would clear outside its bit set refuses the
// file; a confirmation bit outside it makes the record unavailable.
TEST_F(PdDatabaseTest, BitNumbersBeyondTheBitSet) {
  PdDatabase d = sample_db();
  d.entries[0].exceptions[0].bit = 128;
  install(plain, build(d));
  EXPECT_EQ(vrn_pd_database_init(), 0);
  d = sample_db();
  d.confirms[0].bit = 128;
  install(plain, build(d));
  EXPECT_EQ(vrn_pd_database_init(), 1);
  EXPECT_EQ(vrn::pd::confirm_record(kConfirmBase), nullptr);
  d.confirms[0].bit = 127;
  install(plain, build(d));
  EXPECT_EQ(vrn_pd_database_init(), 1);
  EXPECT_NE(vrn::pd::confirm_record(kConfirmBase), nullptr);
}

// The confirmation table has no stored length or end marker, and a slot is
// none for an id that no image reports: a table that runs straight into its
// first record, with a hole, still confirms every id it names.
TEST_F(PdDatabaseTest, ConfirmationTableWithoutEndMarkerAndWithHoles) {
  for (bool hole : {false, true}) {
    PdDatabase d = sample_db();
    d.end_confirm_table = false;
    if (hole) {
      PdConfirm none;
      none.none = true;
      d.confirms.push_back(none);
    }
    d.confirms.push_back(PdConfirm{71, "system\\(", 0, std::nullopt});
    const uint32_t second = kConfirmBase + (hole ? 2 : 1);
    d.databases[0].patterns.push_back({"system\\(", second, 0});
    PdLayout layout;
    std::string f = build(d, &layout);
    // The first record follows the last slot directly.
    ASSERT_EQ(layout.confirm_offs[0], layout.confirm_table_off + 8 * d.confirms.size());
    install(plain, f);
    ASSERT_EQ(vrn_pd_database_init(), 1) << "hole " << hole;
    uint32_t bit = 0;
    EXPECT_TRUE(confirm(kConfirmBase, "eval($_GET[1])", &bit));
    EXPECT_EQ(bit, 70u);
    EXPECT_EQ(vrn::pd::confirm_record(kConfirmBase + 1) == nullptr, hole);
    ScanHits hits;
    const std::string s = "system('id')";
    ASSERT_EQ(hs_scan(vrn::pd::database(layout.db_offs[0]), s.data(), s.size(), 0, vrn::pd::scratch(), on_match,
                      &hits),
              HS_SUCCESS);
    ASSERT_EQ(hits.ids, std::vector<unsigned>{second});
    EXPECT_TRUE(confirm(second, s, &bit)) << "hole " << hole;
    EXPECT_EQ(bit, 71u);
    // Slots past the end of the file name nothing.
    EXPECT_EQ(vrn::pd::confirm_record(0xFFFFFFFFu), nullptr);
  }
}

// A damaged confirmation slot or record is never handed to PCRE: the file
// loads (the table's length is unknown at load) and the id has no record.
TEST_F(PdDatabaseTest, DamagedConfirmationRecordsAreNotHandedOut) {
  PdLayout L;
  const std::string f = build(sample_db(), &L);
  const uint64_t len = f.size();
  const uint64_t rec = L.confirm_offs[0];
  const uint64_t extra = vrn::load_u64(&f[rec + 8]);
  using vrn::pd::Refusal;
  struct Case {
    const char* what;
    uint64_t at;
    uint64_t value;
    Refusal why;
  } cases[] = {
      {"slot at the end of the file", L.confirm_table_off, len, Refusal::kConfirmRecord},
      {"slot far beyond the file", L.confirm_table_off, len + 4096, Refusal::kConfirmRecord},
      {"slot near the top", L.confirm_table_off, ~0ULL - 1, Refusal::kConfirmRecord},
      {"slot none", L.confirm_table_off, 0, Refusal::kConfirmSlot},
      {"record running past the end", L.confirm_table_off, len - 20, Refusal::kConfirmRecord},
      {"bit beyond the bit set", rec, 128, Refusal::kConfirmBit},
      {"extra block outside the file", rec + 8, len, Refusal::kConfirmExtra},
      {"extra block with study data", extra, PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_STUDY_DATA,
       Refusal::kConfirmExtraFlags},
      {"extra block with a mark pointer", extra, PCRE_EXTRA_MARK, Refusal::kConfirmExtraFlags},
      {"pattern magic", rec + 16, vrn::load_u64(&f[rec + 16]) ^ 1, Refusal::kConfirmMagic},
      {"pattern size beyond the file", rec + 16, vrn::pcre_layout::kMagic | (len << 32), Refusal::kConfirmSize},
      {"pattern size below its fixed part", rec + 16, vrn::pcre_layout::kMagic | (16ULL << 32),
       Refusal::kConfirmSize},
      {"pattern with a character table pointer", rec + 16 + vrn::pcre_layout::kTablesOffset, 0x1000,
       Refusal::kConfirmTables},
      // Bytes 32 to 39 of the pattern: top_backref, then where the name table
      // starts, its entry size and count; the code follows the table.
      {"pattern name table far past its block", rec + 16 + 32,
       (64ULL << 16) | (0xFFFFULL << 32) | (0xFFFFULL << 48), Refusal::kConfirmSize},
      {"pattern name table starting past its block", rec + 16 + 32, 0xFFFFULL << 16,
       Refusal::kConfirmSize},
  };
  for (const Case& c : cases) {
    std::string bad = f;
    vrn::store_u64(&bad[c.at], c.value);
    install(plain, bad);
    ASSERT_EQ(vrn_pd_database_init(), 1) << c.what;
    EXPECT_EQ(vrn::pd::confirm_record(kConfirmBase), nullptr) << c.what;
    EXPECT_EQ(vrn::pd::last_confirm_refusal(), c.why)
        << c.what << ": " << vrn::pd::refusal_text(vrn::pd::last_confirm_refusal());
  }
  EXPECT_EQ(vrn::pd::confirm_record(kConfirmBase - 1), nullptr);
  EXPECT_EQ(vrn::pd::last_confirm_refusal(), Refusal::kConfirmSlot);
  install(plain, f);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  EXPECT_NE(vrn::pd::confirm_record(kConfirmBase), nullptr);
  EXPECT_EQ(vrn::pd::last_confirm_refusal(), Refusal::kNone);
}

// Each offset of the file pointed just past its end, one at a time.
TEST_F(PdDatabaseTest, OffsetsOutsideTheFileAreRefused) {
  PdLayout L;
  const std::string f = build(sample_db(), &L);
  const uint64_t len = f.size();
  struct Case {
    const char* what;
    uint64_t at;
  } cases[] = {
      {"template", 32},
      {"confirmation table", 48},
      {"database list", 56},
      {"exclusion image", 64},
      {"domain image", 72},
      {"rinit entry", 80},
      {"open entry", 88},
      {"entry list slot", 96},
      {"entry name", L.entry_offs[0] + 0},
      {"entry params image", L.entry_offs[0] + 32},
      {"exception slot", L.entry_offs[0] + 64},
      {"rule slot", L.entry_offs[0] + 72},
      {"chain", L.rule_offs[0] + 16},
      {"info", L.rule_offs[0] + 24},
      {"listed image", L.db_list_off},
  };
  for (const Case& c : cases) {
    for (uint64_t v : {len, len + 4096, uint64_t{~0ULL - 1}}) {
      std::string bad = f;
      vrn::store_u64(&bad[c.at], v);
      install(plain, bad);
      EXPECT_EQ(vrn_pd_database_init(), 0) << c.what << " " << v;
    }
  }
  // A record that starts inside the file but runs past its end.
  std::string bad = f;
  vrn::store_u64(&bad[L.rule_offs[0] + 16], len - 4);  // chain of 12 bytes
  install(plain, bad);
  EXPECT_EQ(vrn_pd_database_init(), 0);
  // An entry list without its end marker inside the file.
  install(plain, f.substr(0, 96));
  EXPECT_EQ(vrn_pd_database_init(), 0);
  install(plain, f);
  EXPECT_EQ(vrn_pd_database_init(), 1);
}

void* failing_alloc(size_t) { return nullptr; }

TEST_F(PdDatabaseTest, ScratchOutOfMemoryKeepsFileMapped) {
  install(plain, build(sample_db()));
  ASSERT_EQ(hs_set_scratch_allocator(failing_alloc, free), HS_SUCCESS);
  int rc = vrn_pd_database_init();
  hs_set_scratch_allocator(nullptr, nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(vrn::pd::base(), nullptr);
  EXPECT_EQ(vrn::pd::scratch(), nullptr);
  ASSERT_EQ(vrn_pd_database_init(), 1);
  EXPECT_NE(vrn::pd::scratch(), nullptr);
}

TEST_F(PdDatabaseTest, DeinitIsIdempotent) {
  vrn_pd_database_deinit();
  install(plain, build(sample_db()));
  ASSERT_EQ(vrn_pd_database_init(), 1);
  vrn_pd_database_deinit();
  vrn_pd_database_deinit();
  EXPECT_EQ(vrn::pd::base(), nullptr);
  EXPECT_EQ(vrn::pd::header(), nullptr);
  EXPECT_EQ(vrn::pd::resolve(96, 8), nullptr);
}

TEST_F(PdDatabaseTest, ThousandsOfCyclesKeepMappingsFlat) {
  install(plain, build(sample_db()));
  ASSERT_EQ(vrn_pd_database_init(), 1);
  vrn_pd_database_deinit();
  int before = count_mappings();
  for (int i = 0; i < 3000; i++) {
    ASSERT_EQ(vrn_pd_database_init(), 1);
    if (i % 2 == 0) vrn_pd_database_deinit();  // also replace a loaded file
  }
  vrn_pd_database_deinit();
  EXPECT_EQ(count_mappings(), before);
}

TEST(PdMakeInfo, Table) {
  struct Case {
    uint64_t flags;
    const char* want;
  } cases[] = {{0, "f00"}, {0x1, "fd@"}, {0x801, "fdP"}, {0x4, "fd0"}, {0x8, "fd@"},
               {0x100000000ULL, "fd0"}, {0x7DE9, "fdP"}};
  for (const Case& c : cases) {
    pd_func_entry e{};
    e.letter = 'f';
    e.flags = c.flags;
    char out[4] = {'x', 'x', 'x', 'z'};
    vrn_pd_database_make_info(&e, out);
    EXPECT_EQ(std::string(out, 3), c.want) << std::hex << c.flags;
    EXPECT_EQ(out[3], 'z');
  }
  vrn_pd_database_make_info(nullptr, nullptr);
}

TEST(PdVersionWord, StoresAndReturns) {
  vrn_set_database_version(1);
  EXPECT_EQ(vrn_get_database_version(), 1);
  vrn_set_database_version(0);
  EXPECT_EQ(vrn_get_database_version(), 0);
}

}  // namespace
