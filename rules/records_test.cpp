// Rules regions written by the builder, restored and read byte by byte at
// the offsets of the record layouts.
#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include "builder/rules_writer.h"
#include "builder/script_writer.h"
#include "rules/records.h"
#include "shared-storage/dumper/dump_key.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn/dump.h"
#include "vrn/map.h"
#include "vrn/set.h"
#include "vrn/storage.h"

namespace {

using namespace vrn;
using namespace vrn::builder;

// Specs go through the builder into a dump file, brp_restore_dump loads it into one heap block,
// and the tests read that block. The layout tests share one sample spec and find fields by number
// through at and load_ptr, so a shifted struct member fails here instead of moving both sides
// together. The later tests build small dumps of their own to check map sizing, the two script
// dumps and a pattern that does not compile. Each restored region stays allocated until its last
// pointer has been read, because records, texts and patterns all lie inside it.
const unsigned char* at(const void* p, size_t off) {
  return static_cast<const unsigned char*>(p) + off;
}

// Runs the pattern where it lies in the region. PCRE returns 0 when a match has more groups than
// the vector can hold, so 0 counts as a match and only negative results are failures. The vector
// size has to be a multiple of three.
bool pcre_matches(void* code, void* extra, const std::string& subject) {
  int ov[30];
  return pcre_exec(static_cast<pcre*>(code), static_cast<pcre_extra*>(extra), subject.data(),
                   static_cast<int>(subject.size()), 0, 0, ov, 30) >= 0;
}

// Frees the region when the fixture goes away, also after a failed assertion. If the restore never
// succeeded, the pointer is null and free does nothing.
struct Restored {
  void* region = nullptr;
  ~Restored() { free(region); }
};

// Values are chosen so that a misplaced or wrongly sized read shows. The root and the first rule
// use different reserved fills, 0xEE and 0xCC, so a gap byte also tells which record it belongs
// to.
RulesSpec sample_spec() {
  RulesSpec s;
  s.db_signature = 0x1122334455667788ULL;
  s.reserved_fill = 0xEE;
  s.func_dict = {{"fopen", {'f', 'x', '@'}}, {"system", {'s', 'y', 'P'}}};
  s.domain_map = {"example.com"};
  s.aux_func_dict = {"exec"};
  s.letter_names = {{'f', "file"}, {'s', "shell"}};
  s.target_map = {".php", "/wp-config.php"};
  s.param_patterns = {{Pattern{"eval\\(", 0, true}, 1, 0x77}};

  RuleSpec r;
  // Needs more than 32 bits, so an id cut to its low half would read back as 7.
  r.id = 0xA000000007ULL;
  r.info = 0xDEADBEEF;
  r.pattern_text = "abc";
  r.pattern = Pattern{"ab+c", 0, true};
  r.fp_mode = 1;
  r.param_any = {1, std::string("http:"), std::nullopt, std::nullopt};
  r.param0 = {2, std::nullopt, std::nullopt, Pattern{"^x+$"}};
  r.param_suffix = ".php";
  r.script_match = 2;
  r.script_suffix = "/index.php";
  r.script_pattern = Pattern{"upload"};
  r.mail_check = 1;
  // Negative, to show that the field survives as a signed 32-bit number.
  r.level = -3;
  r.func_filter = std::vector<std::string>{"fopen", "fwrite"};
  r.use_func_filter = 1;
  r.kind = 4;
  r.file_check = 2;
  r.use_suffix_set = 1;
  r.suffix_set = {".inc", ".php"};
  RuleSpec fp_entry;
  fp_entry.id = 9;
  fp_entry.pattern_text = "A";
  // The second key has no entries, which must give a null bucket without shifting the bucket of
  // the other key.
  r.fp.keys = {{"***", {fp_entry}}, {"/cache.php", {}}};
  r.flags = 8 | 2;
  r.first_char = '<';
  r.prefix = "<?php";
  r.match_kind = 1;
  r.reserved_fill = 0xCC;
  RuleSpec r2;
  r2.id = 2;
  s.rules = {r, r2};
  // The braced numbers are indexes into the rules above. The first chain names them as 1, 0, the
  // reverse of list order, so following the rules list by mistake would not pass.
  s.chains = {{7, "main", 0, {1, 0}, 0}, {0, "every", 1, {1}, 0}};
  // The same entry twice gives one bucket with two linked records.
  s.fp.keys = {{"/a.php", {fp_entry, fp_entry}}};
  return s;
}

// Every test gets its own dump and region. A failed assertion in SetUp keeps the test body from
// running, so the bodies may use root_ without checking it.
class RulesRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(write_rules_dump(sample_spec(), dir_.file("r.rules"), &err)) << err;
    restored_.region = brp_restore_dump(dir_.file("r.rules").c_str(), rules_dump_key);
    ASSERT_NE(restored_.region, nullptr);
    root_ = static_cast<unsigned char*>(brp_get_pointer_with_number(restored_.region, 0));
    ASSERT_NE(root_, nullptr);
  }
  void* ptr(const void* base, size_t off) { return load_ptr(at(base, off)); }

  vrn_test::TempDir dir_;
  Restored restored_;
  unsigned char* root_ = nullptr;
};

TEST_F(RulesRegion, RootFieldsLieAtTheirOffsets) {
  EXPECT_EQ(load_u64(at(root_, 2360)), 0x1122334455667788ULL);
  // Reserved bytes keep what the writer put there; the whitelist member is
  // an empty map.
  for (size_t off : {72, 95, 176, 239, 312, 2359}) EXPECT_EQ(root_[off], 0xEE) << off;
  // These 32 bytes are one whole stored map; an empty one has no bucket table and a count of zero.
  for (size_t off = 144; off < 176; ++off) EXPECT_EQ(root_[off], 0) << off;

  auto* func_dict = reinterpret_cast<string_map_base*>(root_ + 8);
  auto* d = static_cast<const char*>(map_get_(func_dict, "system"));
  ASSERT_NE(d, nullptr);
  // A descriptor is three bytes with no promise of a terminator, so the length is given. The
  // letter names further down are terminated texts.
  EXPECT_EQ(std::string(d, 3), "syP");
  EXPECT_EQ(map_get_(func_dict, "exec"), nullptr);
  EXPECT_NE(map_get_(reinterpret_cast<string_map_base*>(root_ + 40), "example.com"), nullptr);
  EXPECT_NE(map_get_(reinterpret_cast<string_map_base*>(root_ + 240), "exec"), nullptr);
  auto* name = static_cast<const char*>(map_get_(reinterpret_cast<string_map_base*>(root_ + 112), "s"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "shell");

  auto* target = reinterpret_cast<rev_ordered_set*>(root_ + 2368);
  // Both members are endings of this path, so only a non-negative index is asked for, not which
  // member wins.
  EXPECT_GE(vrn_rev_ordered_find_partial(target, "/a/wp-config.php", 16), 0);
  EXPECT_LT(vrn_rev_ordered_find_partial(target, "/var/www/x.txt", 14), 0);

  // param_pattern: pattern at 8, extra at 24, size at 40, log_mode at 44.
  void* pp = ptr(root_, 0);
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(at(pp, 0)[0], 0x77);
  EXPECT_GT(static_cast<int32_t>(load_u32(at(pp, 40))), 0);
  EXPECT_EQ(load_u32(at(pp, 44)), 1u);
  EXPECT_NE(ptr(pp, 24), nullptr);
  EXPECT_TRUE(pcre_matches(ptr(pp, 8), ptr(pp, 24), "x=eval(1)"));
  EXPECT_EQ(ptr(pp, 48), nullptr);

  // Global false-positive table: one key, its bucket holds two entries.
  auto* keys = reinterpret_cast<rev_ordered_set*>(root_ + 272);
  EXPECT_EQ(keys->member_count, 1u);
  // The table begins with its 24-byte key set, which puts the bucket array pointer at 272 + 24 =
  // 296 and the bucket count at 272 + 32 = 304. The table ends at 312, where a reserved byte was
  // checked above.
  EXPECT_EQ(static_cast<int32_t>(load_u32(at(root_, 272 + 32))), 1);
  void* e = ptr(ptr(root_, 272 + 24), 0);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(ptr(e, 424), nullptr);
  // Offset 424 is the link to the next rule record: the first entry leads to the second, and the
  // second ends the list.
  EXPECT_EQ(ptr(ptr(e, 424), 424), nullptr);
}

TEST_F(RulesRegion, RuleFieldsLieAtTheirOffsets) {
  void* r = ptr(root_, 96);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(load_u64(at(r, 0)), 0xA000000007ULL);
  // The top bit of the low half is set, so a sign-extended store would read back with the upper 32
  // bits filled.
  EXPECT_EQ(load_u64(at(r, 8)), 0xDEADBEEFu);
  EXPECT_STREQ(static_cast<const char*>(ptr(r, 16)), "abc");
  EXPECT_GT(static_cast<int32_t>(load_u32(at(r, 24))), 0);
  EXPECT_TRUE(pcre_matches(ptr(r, 32), ptr(r, 48), "abbbc"));
  EXPECT_NE(ptr(r, 48), nullptr);
  EXPECT_EQ(load_u32(at(r, 64)), 1u);
  // param_any: kind 1, text "http:" of length 5.
  EXPECT_EQ(load_u32(at(r, 72)), 1u);
  EXPECT_EQ(load_u32(at(r, 76)), 5u);
  EXPECT_EQ(memcmp(ptr(r, 80), "http:", 5), 0);
  // param0: kind 2 with a pattern, no extra.
  EXPECT_EQ(load_u32(at(r, 128)), 2u);
  EXPECT_GT(static_cast<int32_t>(load_u32(at(r, 128 + 16))), 0);
  EXPECT_TRUE(pcre_matches(ptr(r, 128 + 24), nullptr, "xxx"));
  EXPECT_EQ(ptr(r, 128 + 40), nullptr);
  EXPECT_EQ(load_u32(at(r, 184)), 0u);
  // Compared by length, without counting on a terminator; the length is a field of its own at 248.
  EXPECT_EQ(memcmp(ptr(r, 240), ".php", 4), 0);
  EXPECT_EQ(load_u64(at(r, 248)), 4u);
  EXPECT_EQ(load_u32(at(r, 256)), 2u);
  EXPECT_EQ(memcmp(ptr(r, 264), "/index.php", 10), 0);
  EXPECT_EQ(load_u64(at(r, 272)), 10u);
  EXPECT_GT(static_cast<int32_t>(load_u32(at(r, 280))), 0);
  EXPECT_TRUE(pcre_matches(ptr(r, 288), nullptr, "/var/upload/x"));
  EXPECT_EQ(load_u32(at(r, 320)), 1u);
  EXPECT_EQ(static_cast<int32_t>(load_u32(at(r, 324))), -3);
  // The filter is a separate map reached through a pointer, while the suffix set at 360 is
  // embedded in the record and so is read with at.
  auto* filter = static_cast<string_map_base*>(ptr(r, 336));
  ASSERT_NE(filter, nullptr);
  EXPECT_NE(map_get_(filter, "fwrite"), nullptr);
  EXPECT_EQ(map_get_(filter, "system"), nullptr);
  EXPECT_EQ(load_u32(at(r, 344)), 1u);
  EXPECT_EQ(load_u32(at(r, 348)), 4u);
  EXPECT_EQ(load_u32(at(r, 352)), 2u);
  EXPECT_EQ(load_u32(at(r, 356)), 1u);
  auto* suffixes = reinterpret_cast<const rev_ordered_set*>(at(r, 360));
  EXPECT_GE(vrn_rev_ordered_find_partial(suffixes, "a.inc", 5), 0);
  // Own false-positive table: keys "***" and "/cache.php"; the entry list
  // sits at the index of its key.
  auto* keys = reinterpret_cast<const rev_ordered_set*>(at(r, 384));
  EXPECT_EQ(static_cast<int32_t>(load_u32(at(r, 384 + 32))), 2);
  // The set keeps its own order, so the index is looked up rather than taken from the spec.
  int star = vrn_rev_ordered_find(keys, "***", 3);
  ASSERT_GE(star, 0);
  void* entry = ptr(ptr(r, 384 + 24), 8 * static_cast<size_t>(star));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(load_u64(at(entry, 0)), 9u);
  EXPECT_STREQ(static_cast<const char*>(ptr(entry, 16)), "A");
  // With two keys, 1 - star is the other index: if the stars are at 1, this reads slot 0.
  EXPECT_EQ(ptr(ptr(r, 384 + 24), 8 * static_cast<size_t>(1 - star)), nullptr);
  // The flags 8 and 2 combined.
  EXPECT_EQ(static_cast<int32_t>(load_u32(at(r, 432))), 10);
  EXPECT_EQ(at(r, 436)[0], '<');
  EXPECT_EQ(memcmp(ptr(r, 440), "<?php", 5), 0);
  EXPECT_EQ(load_u64(at(r, 448)), 5u);
  EXPECT_EQ(load_u32(at(r, 456)), 1u);
  // Gaps between fields: byte 28, for example, lies between the 4-byte pattern size at 24 and the
  // pointer at 32.
  for (size_t off : {28, 40, 56, 68, 260, 284, 296, 328, 437, 460, 463}) EXPECT_EQ(at(r, off)[0], 0xCC) << off;

  void* r2 = ptr(r, 424);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(load_u64(at(r2, 0)), 2u);
  EXPECT_EQ(ptr(r2, 424), nullptr);
}

TEST_F(RulesRegion, ChainsReferToRulesInOrder) {
  void* rules = ptr(root_, 96);
  void* second = ptr(rules, 424);
  void* c = ptr(root_, 104);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(load_u32(at(c, 0)), 7u);
  EXPECT_STREQ(static_cast<const char*>(ptr(c, 8)), "main");
  EXPECT_EQ(load_u32(at(c, 20)), 0u);
  void* ref = ptr(c, 24);
  ASSERT_NE(ref, nullptr);
  // Addresses are compared, not contents: a reference has to name the very record in the rules
  // list, since the region walk refuses a chain whose target is not one of those addresses.
  EXPECT_EQ(ptr(ref, 0), second);
  ASSERT_NE(ptr(ref, 8), nullptr);
  EXPECT_EQ(ptr(ptr(ref, 8), 0), rules);
  EXPECT_EQ(ptr(ptr(ref, 8), 8), nullptr);
  void* c2 = ptr(c, 32);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(load_u32(at(c2, 20)), 1u);
  EXPECT_EQ(ptr(ptr(c2, 24), 0), second);
  EXPECT_EQ(ptr(c2, 32), nullptr);
}

// Maps built in a region take the bucket table that the map's own stores
// would have grown to: the smallest power of two holding every entry.
TEST(RegionMaps, BucketCountsFollowTheStoreGrowth) {
  // Three, five and nine entries each sit just past a power of two, where the table has to double:
  // 5 needs 8 buckets and 9 needs 16. With no entries there is no table.
  const std::pair<size_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16}};
  vrn_test::TempDir dir;
  for (auto [n, buckets] : cases) {
    RulesSpec s;
    for (size_t i = 0; i < n; ++i) s.aux_func_dict.push_back("f" + std::to_string(i));
    std::string path = dir.file("m" + std::to_string(n));
    ASSERT_TRUE(write_rules_dump(s, path));
    void* region = brp_restore_dump(path.c_str(), rules_dump_key);
    ASSERT_NE(region, nullptr);
    auto* root = static_cast<rules_root*>(brp_get_pointer_with_number(region, 0));
    EXPECT_EQ(root->aux_func_dict.base.bucket_count, buckets) << n;
    EXPECT_EQ(root->aux_func_dict.base.entry_count, n);
    // Finding every key also shows that each node was put in the bucket its hash selects for that
    // table size.
    for (size_t i = 0; i < n; ++i)
      EXPECT_NE(map_get_(&root->aux_func_dict.base, ("f" + std::to_string(i)).c_str()), nullptr);
    free(region);
  }
}

// Here pointer 0 is the map itself, with no rules root around it.
TEST(ScriptFiles, ListMapsNamesToBaseNamesInTheRegion) {
  vrn_test::TempDir dir;
  ASSERT_TRUE(write_script_list_dump({{"/var/www/a.php", "a"}, {"*", "star"}, {"/x", std::nullopt}},
                                     dir.file("l")));
  void* region = brp_restore_dump(dir.file("l").c_str(), rules_dump_key);
  ASSERT_NE(region, nullptr);
  auto* list = static_cast<string_map_base*>(brp_get_pointer_with_number(region, 0));
  ASSERT_NE(list, nullptr);
  void* v = map_get_(list, "*");
  ASSERT_NE(v, nullptr);
  // The lookup returns the address of an 8-byte slot, and the text is one more step away.
  const char* base = static_cast<const char*>(load_ptr(v));
  EXPECT_STREQ(base, "star");
  uint64_t size = brp_get_region_size(region);
  // The text pointer must fall within the restored block; an address left from building would lie
  // elsewhere.
  EXPECT_GE(base, static_cast<char*>(region));
  EXPECT_LT(base, static_cast<char*>(region) + size);
  v = map_get_(list, "/x");
  ASSERT_NE(v, nullptr);
  // A script without a base name keeps its key with a null pointer in the slot, which differs from
  // a key that is not found.
  EXPECT_EQ(load_ptr(v), nullptr);
  free(region);

  RuleSpec a, b;
  a.id = 1;
  b.id = 2;
  ASSERT_TRUE(write_script_rules_dump({a, b}, dir.file("s")));
  region = brp_restore_dump(dir.file("s").c_str(), rules_dump_key);
  ASSERT_NE(region, nullptr);
  // In this dump pointer 0 is the first rule, and the others hang off its next link in the order
  // given.
  auto* first = static_cast<rule*>(brp_get_pointer_with_number(region, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 1u);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->id, 2u);
  free(region);
}

// The open parenthesis makes PCRE refuse the pattern. The writer must then return false, quote the
// pattern in the error and leave no dump at the path.
TEST(RulesWriter, BadPatternIsAnError) {
  vrn_test::TempDir dir;
  RulesSpec s;
  RuleSpec r;
  r.pattern = Pattern{"ab(c"};
  s.rules = {r};
  std::string err;
  EXPECT_FALSE(write_rules_dump(s, dir.file("x"), &err));
  EXPECT_NE(err.find("ab(c"), std::string::npos) << err;
  EXPECT_FALSE(vrn_test::file_exists(dir.file("x")));
}

}  // namespace
