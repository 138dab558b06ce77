// The rule index against the plain walk: on random databases and random bit
// sets both give the same first rule and the same exceptions.
#include "pd/match_bits.h"
#include "pd/rule_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

// Each test describes a database in memory, has load write it in the file format and reopen it
// through the library, then asks entry for pointers into what was loaded. The tests hand those
// pointers to known_entry, which builds an index on first use, and compare searches made through
// the index with searches made with a null one, which take the plain walk. Indexes and recent
// entries are process-wide state tied to the loaded database, so every load starts by releasing
// the previous one.
class RuleIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0); }
  void TearDown() override {
    vrn_pd_database_deinit();
    vrn_set_data_directory(nullptr);
    // The allocator is a global, so a failing one left installed would carry over into later
    // tests.
    vrn::pd::set_rule_index_allocator(nullptr);
  }
  void load(const PdDatabase& d) {
    std::string bytes, error;
    ASSERT_TRUE(make_pd_database(d, &bytes, &error)) << error;
    // Released before the file is overwritten, since entry pointers and indexes refer to the old
    // contents. Pointers from entry must be fetched again after each load.
    vrn_pd_database_deinit();
    vrn_test::write_file(dir.file(".rules.v2"), bytes);
    ASSERT_EQ(vrn_pd_database_init(), 1);
  }
  // The list holds one 8-byte value per entry, in the order of PdDatabase::entries, so i matches
  // the description's index. It is not checked against the number of entries.
  const pd_func_entry* entry(size_t i) {
    const unsigned char* list = vrn::pd::base() + vrn::kPdEntryListOffset;
    return vrn::pd::resolve_as<pd_func_entry>(vrn::load_u64(list + 8 * i));
  }

  vrn_test::TempDir dir;
};

bool exempt_in_set(const void* ctx, uint32_t id) {
  return static_cast<const std::set<uint32_t>*>(ctx)->count(id) != 0;
}

// Random bit numbers that look like a database's: condition bits of word
// 0, bits the template presets, and signature bits anywhere.
struct BitSource {
  // Shared with the test by reference, so all draws form one sequence that the seed reproduces.
  std::mt19937_64& rng;
  int word_count;
  std::vector<unsigned> template_bits;

  // About a quarter of the draws fall in bits 0 to 14, a quarter on template bits and half
  // anywhere. With no template bits the second case falls through to the last. The result stays
  // below 64 * word_count, so callers can index a word with it unchecked.
  unsigned any() {
    switch (rng() % 4) {
      case 0:
        return static_cast<unsigned>(rng() % 15);
      case 1:
        if (!template_bits.empty()) return template_bits[rng() % template_bits.size()];
        [[fallthrough]];
      default:
        return static_cast<unsigned>(rng() % (64 * word_count));
    }
  }
  // Repeated bits merge and n may be 0, so a mask can have fewer bits than drawn or none, which
  // gives rules that need no bit. Bit 130, for example, becomes bit 2 of word 2.
  std::vector<uint64_t> mask(int max_bits) {
    std::vector<uint64_t> m(word_count, 0);
    int n = static_cast<int>(rng() % (max_bits + 1));
    for (int i = 0; i < n; i++) {
      unsigned b = any();
      m[b / 64] |= 1ULL << (b % 64);
    }
    return m;
  }
};

PdDatabase random_db(std::mt19937_64& rng, BitSource* src) {
  const int counts[] = {1, 2, 3, 5, 158};
  PdDatabase d;
  d.word_count = counts[rng() % 5];
  // Set before any mask is drawn, because any and mask size their results by it.
  src->word_count = d.word_count;
  src->template_bits.clear();
  d.template_bits.assign(d.word_count, 0);
  for (int i = 0, n = static_cast<int>(rng() % 6); i < n; i++) {
    unsigned b = static_cast<unsigned>(rng() % (64 * d.word_count));
    if (rng() % 2) b %= 15;
    d.template_bits[b / 64] |= 1ULL << (b % 64);
    src->template_bits.push_back(b);
  }
  for (int k = 0, entries = 1 + static_cast<int>(rng() % 3); k < entries; k++) {
    PdEntry e;
    e.name = "f" + std::to_string(k);
    // Preset in word 0 by every check (drawn apart, keeping the sequence
    // of everything else).
    static std::mt19937_64 flag_rng(7);
    e.flags = flag_rng() & vrn::match_bits::kCopiedFlags;
    for (int i = 0, n = static_cast<int>(rng() % 5); i < n; i++) {
      PdException x;
      x.bit = static_cast<int32_t>(src->any());
      // An empty vector stands beside full-length masks, so code that walks masks must use their
      // own size.
      x.masks = rng() % 5 == 0 ? std::vector<uint64_t>{} : src->mask(2);
      e.exceptions.push_back(x);
    }
    for (int i = 0, n = static_cast<int>(rng() % 80); i < n; i++) {
      PdRule r;
      // Up to 79 rules share 40 ids, so duplicates are common and an id does not identify a rule.
      r.rule_id = static_cast<uint32_t>(rng() % 40);
      r.level = static_cast<int32_t>(rng() % 6) - 2;
      // About one rule in ten has no chain and must be passed over by both walks.
      if (rng() % 10 != 0) r.chain = PdChain{static_cast<uint32_t>(rng() % 4), rng() % 5 == 0 ? 1u : 0u};
      r.masks = rng() % 8 == 0 ? std::vector<uint64_t>{} : src->mask(4);
      e.rules.push_back(r);
    }
    d.entries.push_back(e);
  }
  return d;
}

TEST_F(RuleIndexTest, SameAnswersAsPlainWalkOnRandomDatabases) {
  std::mt19937_64 rng(20240611);
  size_t found = 0, searches = 0;
  for (int round = 0; round < 60; round++) {
    BitSource src{rng, 1, {}};
    PdDatabase d = random_db(rng, &src);
    load(d);
    for (size_t k = 0; k < d.entries.size(); k++) {
      const PdEntry& desc = d.entries[k];
      const pd_func_entry* e = entry(k);
      const vrn::pd::RuleIndex* ix = nullptr;
      ASSERT_TRUE(vrn::pd::known_entry(e, &ix));
      ASSERT_NE(ix, nullptr);
      // Both start from the template.
      {
        // The indexed words start as all ones with an empty valid map, so a word that start_bits
        // leaves unwritten reads as 0 only if the map hides it.
        std::vector<uint64_t> pw(vrn::kMaxWordCount), pv(vrn::pd::kWordMapSize), iw(vrn::kMaxWordCount, ~0ULL),
            iv(vrn::pd::kWordMapSize);
        vrn::pd::BitSet p{pw.data(), pv.data()}, i{iw.data(), iv.data()};
        vrn::pd::start_bits(nullptr, p);
        vrn::pd::start_bits(ix, i);
        for (int w = 0; w < d.word_count; w++) {
          ASSERT_EQ(i.word(w), d.template_bits[w]);
          ASSERT_EQ(p.word(w), d.template_bits[w]);
        }
      }
      for (int trial = 0; trial < 150; trial++) {
        // Template, plus the masks of a few rules, plus noise, minus a few.
        std::vector<uint64_t> bits(d.word_count);
        for (int w = 0; w < d.word_count; w++) bits[w] = d.template_bits[w];
        // Merging whole rule masks makes some rules pass; random bits alone would seldom cover a
        // mask of several bits.
        for (int i = 0, n = static_cast<int>(rng() % 4); i < n && !desc.rules.empty(); i++) {
          const PdRule& r = desc.rules[rng() % desc.rules.size()];
          for (size_t w = 0; w < r.masks.size(); w++) bits[w] |= r.masks[w];
        }
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n; i++) {
          unsigned b = src.any();
          bits[b / 64] ^= 1ULL << (b % 64);
        }
        // The plain walks see every word; the index sees a map of valid
        // words (the non-zero ones, word 0 and some others) and garbage in
        // the rest.
        std::vector<uint64_t> plain_words(vrn::kMaxWordCount, 0), plain_valid(vrn::pd::kWordMapSize, ~0ULL);
        std::vector<uint64_t> ix_words(vrn::kMaxWordCount), ix_valid(vrn::pd::kWordMapSize, 0);
        for (int w = 0; w < vrn::kMaxWordCount; w++) {
          bool valid = w < d.word_count && (w == 0 || bits[w] != 0 || rng() % 8 == 0);
          if (w < d.word_count) plain_words[w] = bits[w];
          // Garbage is forced non-zero, so a search that reads a word without consulting the map
          // is likely to differ from the plain walk.
          ix_words[w] = valid ? bits[w] : rng() | 1;
          if (valid) ix_valid[w / 64] |= 1ULL << (w % 64);
        }
        vrn::pd::BitSet plain{plain_words.data(), plain_valid.data()};
        vrn::pd::BitSet indexed{ix_words.data(), ix_valid.data()};
        // Exceptions clear bits in place, so they run before the searches, which must see the
        // cleared bits.
        vrn::pd::apply_exceptions(e, nullptr, plain);
        vrn::pd::apply_exceptions(e, ix, indexed);
        for (int w = 0; w < d.word_count; w++) {
          ASSERT_EQ(indexed.word(w), plain.word(w)) << "round " << round << " entry " << k << " trial " << trial;
        }

        std::set<uint32_t> exempt;
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n; i++) exempt.insert(static_cast<uint32_t>(rng() % 40));
        vrn::pd::RuleQuery q;
        // Levels run from -2 to 3 and this from -3 to 2: -3 skips no rule, while 2 leaves only
        // levels 2 and 3.
        q.min_level = static_cast<int32_t>(rng() % 6) - 3;
        q.chain_id = static_cast<uint32_t>(rng() % 5);
        if (rng() % 2) {
          q.exempt = exempt_in_set;
          q.exempt_ctx = &exempt;
        }
        const vrn::pd_rule* a = vrn::pd::first_passing_rule(e, ix, indexed, q);
        const vrn::pd_rule* b = vrn::pd::first_passing_rule(e, nullptr, plain, q);
        // Compares record addresses, so a different rule with the same id fails; two nulls agree.
        ASSERT_EQ(a, b) << "round " << round << " entry " << k << " trial " << trial;
        searches++;
        found += a != nullptr;
      }
    }
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(found, searches / 5);
  EXPECT_LT(found, searches * 4 / 5);
}

TEST_F(RuleIndexTest, TableGrowsWithTheEntries) {
  PdDatabase d;
  d.word_count = 2;
  for (uint32_t i = 0; i < 100; i++) {
    PdEntry e;
    // Entries 64 apart have equal masks (5 and 69 both need bit 69), so only the rule id shows
    // that the right entry's index was used.
    e.rules.push_back(PdRule{i, 0, 0, PdChain{0, 1}, "", pd_mask({64 + i % 64})});
    d.entries.push_back(e);
  }
  load(d);
  vrn::pd::RuleQuery q;
  // The recent table holds at most 32 entries, so the second pass also has to find older ones in
  // the grown table.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < 100; i++) {
      const vrn::pd::RuleIndex* ix = nullptr;
      ASSERT_TRUE(vrn::pd::known_entry(entry(i), &ix));
      ASSERT_NE(ix, nullptr);
      std::vector<uint64_t> words = pd_mask({64 + i % 64}), valid(vrn::pd::kWordMapSize, ~0ULL);
      const vrn::pd_rule* r = vrn::pd::first_passing_rule(entry(i), ix, {words.data(), valid.data()}, q);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->rule_id, i);
    }
  }
  // The second pass must reuse the indexes, not add to them.
  EXPECT_EQ(vrn::pd::rule_index_count(), 100u);
}

TEST_F(RuleIndexTest, AllocationFailureLeavesThePlainWalk) {
  PdDatabase d;
  d.word_count = 2;
  PdEntry e;
  e.rules.push_back(PdRule{7, 0, 0, PdChain{0, 1}, "", {0, 4}});
  d.entries = {e, e};
  load(d);
  uint64_t words[2] = {0, 4};
  uint64_t valid[vrn::pd::kWordMapSize] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  const vrn::pd::BitSet bits{words, valid};
  vrn::pd::RuleQuery q;

  // The table of indexes cannot be allocated: entries are still known.
  vrn::pd::set_rule_index_allocator([](size_t) -> void* { return nullptr; });
  // Starts non-null, so the null check below proves that known_entry wrote it.
  const vrn::pd::RuleIndex* ix = reinterpret_cast<const vrn::pd::RuleIndex*>(1);
  EXPECT_TRUE(vrn::pd::known_entry(entry(0), &ix));
  EXPECT_EQ(ix, nullptr);
  EXPECT_EQ(vrn::pd::first_passing_rule(entry(0), ix, bits, q)->rule_id, 7u);

  // The table can be had but not the index: the entry is recorded without
  // one and not tried again.
  static int calls;
  calls = 0;
  // The first request, for the table, succeeds and the second, for the index, fails. The count
  // stays at 2 after the repeated lookup, which shows there was no retry.
  vrn::pd::set_rule_index_allocator([](size_t n) -> void* { return calls++ == 0 ? malloc(n) : nullptr; });
  EXPECT_TRUE(vrn::pd::known_entry(entry(1), &ix));
  EXPECT_EQ(ix, nullptr);
  EXPECT_TRUE(vrn::pd::known_entry(entry(1), &ix));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(vrn::pd::rule_index_count(), 0u);

  vrn::pd::set_rule_index_allocator(nullptr);
  // Nothing could be recorded for entry 0 while the table was missing, so it gets its index now.
  EXPECT_TRUE(vrn::pd::known_entry(entry(0), &ix));
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(vrn::pd::first_passing_rule(entry(0), ix, bits, q)->rule_id, 7u);

  // Pointers that are not entries of the file are not known.
  EXPECT_FALSE(vrn::pd::known_entry(reinterpret_cast<const pd_func_entry*>(vrn::pd::base() + 8), &ix));
  // Empty ways of the recent table hold null, so a null entry must not match one.
  EXPECT_FALSE(vrn::pd::known_entry(nullptr, &ix));
}

}  // namespace
