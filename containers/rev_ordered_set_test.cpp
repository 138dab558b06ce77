/*
 * Checks the reverse-ordered set by its returned indexes, its stored array and the bytes of its
 * record. The insert, find and partial helpers pass a std::string as data and length, while stored
 * reads the slots back as reversed texts, so order and answers can be compared side by side. The
 * fixture tests work on a heap set; the later ones make their own to cover a full array, the
 * record layout, a region-backed set and failed allocations.
 */
#include "containers/rev_ordered_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/coding.h"
#include "vrn.h"

namespace {

// The stored (reversed) members in array order.
std::vector<std::string> stored(const rev_ordered_set* set) {
  std::vector<std::string> out;
  const unsigned char* slots = reinterpret_cast<const unsigned char*>(set->members);
  // Slots are 8-byte pointers that may lie at odd addresses, hence load_ptr. The texts are copied,
  // so the result does not depend on the set afterwards.
  for (uint32_t i = 0; i < set->member_count; ++i)
    out.push_back(static_cast<const char*>(vrn::load_ptr(slots + 8 * i)));
  return out;
}

int insert(rev_ordered_set* s, const std::string& t) {
  return vrn_rev_ordered_set_insert(s, t.data(), static_cast<uint32_t>(t.size()));
}
int find(const rev_ordered_set* s, const std::string& t) {
  return vrn_rev_ordered_find(s, t.data(), static_cast<uint32_t>(t.size()));
}
int partial(const rev_ordered_set* s, const std::string& t) {
  return vrn_rev_ordered_find_partial(s, t.data(), static_cast<uint32_t>(t.size()));
}

// Heap-backed set made and released around each test.
class HeapSet : public ::testing::Test {
 protected:
  void SetUp() override { vrn_initialize_rev_ordered_set(&set, 16, nullptr); }
  void TearDown() override { vrn_deallocated_rev_ordered_set(&set); }
  rev_ordered_set set;
};

TEST_F(HeapSet, InsertOrderAndDuplicates) {
  EXPECT_EQ(insert(&set, "b"), 0);
  EXPECT_EQ(insert(&set, "a"), 0);
  // Reversed, ab is stored as ba, which sorts after b because b is its prefix; that makes the
  // index 2, not 1.
  EXPECT_EQ(insert(&set, "ab"), 2);
  EXPECT_EQ(stored(&set), (std::vector<std::string>{"a", "b", "ba"}));
  EXPECT_EQ(insert(&set, "ab"), 2);
  EXPECT_EQ(set.member_count, 3u);
  // Inserting shifts just the used slots, so the slot after the last member keeps the null from
  // initialization.
  EXPECT_EQ(vrn::load_ptr(reinterpret_cast<unsigned char*>(set.members) + 8 * 3), nullptr);
}

TEST_F(HeapSet, SuffixSearchOnExtensions) {
  EXPECT_EQ(insert(&set, ".php"), 0);
  EXPECT_EQ(insert(&set, ".inc"), 0);
  EXPECT_EQ(insert(&set, ".php"), 1);  // twice: same index, one member
  EXPECT_EQ(stored(&set), (std::vector<std::string>{"cni.", "php."}));
  // Expected index per text, or -1. The text .phps fails because its last letter s is compared
  // first with the p of php. and the search runs off the right end; php fails because the text
  // ends before the member's dot.
  struct Case {
    const char* text;
    int partial;
    int exact;
  } cases[] = {
      {"/var/www/a.php", 1, -1}, {"/var/www/a.phps", -1, -1}, {".php", 1, 1},
      {"x.inc", 0, -1},          {"php", -1, -1},             {"", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(partial(&set, c.text), c.partial) << c.text;
    EXPECT_EQ(find(&set, c.text), c.exact) << c.text;
  }
}

TEST_F(HeapSet, SearchPathDecidesTheAnswer) {
  for (const char* m : {"a", "ba", "b"}) insert(&set, m);
  EXPECT_EQ(stored(&set), (std::vector<std::string>{"a", "ab", "b"}));
  // ca ends with a, but the path goes ab -> b and never meets a.
  EXPECT_EQ(partial(&set, "ca"), -1);
  EXPECT_EQ(partial(&set, "xba"), 1);
  EXPECT_EQ(partial(&set, "b"), 2);
  EXPECT_EQ(partial(&set, "a"), 0);  // ends first at ab, goes left to a
}

TEST_F(HeapSet, EmptyMember) {
  EXPECT_EQ(find(&set, ""), -1);
  EXPECT_EQ(partial(&set, "anything"), -1);  // empty set
  EXPECT_EQ(insert(&set, ""), 0);
  for (const char* t : {"", "x", "/a/b.php"}) EXPECT_EQ(partial(&set, t), 0) << t;
  EXPECT_EQ(find(&set, ""), 0);
  EXPECT_EQ(find(&set, "x"), -1);
  insert(&set, "z");
  // With two members the first probe is z at index 1; an empty text goes left from it and reaches
  // the empty member.
  EXPECT_EQ(find(&set, ""), 0);
  EXPECT_EQ(find(&set, "z"), 1);
}

TEST_F(HeapSet, HighBytesSortFirst) {
  // After the stored prefix p, 0x80 sorts before the ASCII a.
  insert(&set, "ap");
  insert(&set, "\x80p");
  insert(&set, "p");
  EXPECT_EQ(stored(&set), (std::vector<std::string>{"p", "p\x80", "pa"}));
  EXPECT_EQ(find(&set, "\x80p"), 1);
  EXPECT_EQ(find(&set, "ap"), 2);
  EXPECT_EQ(partial(&set, "y\x80p"), 1);
  // Bytes compare as signed: 0xff is -1, so it goes right of 0x80 (-128) and left of a (97), and
  // no member remains.
  EXPECT_EQ(partial(&set, "\xffp"), -1);
}

TEST(RevOrderedSet, FullSetRefuses) {
  rev_ordered_set set;
  vrn_initialize_rev_ordered_set(&set, 2, nullptr);
  EXPECT_EQ(insert(&set, "one"), 0);
  EXPECT_EQ(insert(&set, "two"), 1);
  // The search runs before the capacity check, so a full array turns away new texts but still
  // answers for members.
  EXPECT_EQ(insert(&set, "six"), -1);
  EXPECT_EQ(insert(&set, "one"), 0);  // a member is still found
  EXPECT_EQ(stored(&set), (std::vector<std::string>{"eno", "owt"}));
  vrn_deallocated_rev_ordered_set(&set);
  EXPECT_EQ(set.member_count, 0u);
}

TEST(RevOrderedSet, RecordLayout) {
  rev_ordered_set set;
  // The 0xEE fill shows that the zero count and null region were written by the call and not there
  // before.
  std::memset(&set, 0xEE, sizeof set);
  vrn_initialize_rev_ordered_set(&set, 7, nullptr);
  unsigned char raw[24];
  std::memcpy(raw, &set, sizeof raw);
  EXPECT_EQ(vrn::load_ptr(raw), set.members);
  EXPECT_EQ(vrn::load_u32(raw + 8), 0u);
  EXPECT_EQ(vrn::load_u32(raw + 12), 7u);
  EXPECT_EQ(vrn::load_ptr(raw + 16), nullptr);
  vrn_deallocated_rev_ordered_set(&set);
}

TEST(RevOrderedSet, InRegionUnalignedAndReleased) {
  std::vector<unsigned char> buf(4096, 0);
  void* region = buf.data();
  ASSERT_EQ(brp_malloc_init2(region, buf.size()), 0);
  // The record itself at an odd address inside the region.
  rev_ordered_set* set = static_cast<rev_ordered_set*>(brp_malloc(region, 24));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(set) % 8, (reinterpret_cast<uintptr_t>(region) + 67) % 8);
  vrn_initialize_rev_ordered_set(set, 4, region);
  EXPECT_EQ(set->region, region);
  unsigned char* members = reinterpret_cast<unsigned char*>(set->members);
  EXPECT_GT(members, buf.data());
  EXPECT_LT(members, buf.data() + buf.size());
  uint64_t used_empty = brp_get_inuse(region);
  // The record takes 24 bytes and the array 4 slots of 8 bytes.
  EXPECT_EQ(used_empty, 24u + 32);
  EXPECT_EQ(insert(set, ".php"), 0);
  EXPECT_EQ(insert(set, ".inc"), 0);
  // Two members of four characters plus a NUL take 5 bytes each.
  EXPECT_EQ(brp_get_inuse(region), used_empty + 10);
  EXPECT_EQ(partial(set, "/x/a.inc"), 0);
  const char* m = static_cast<const char*>(vrn::load_ptr(members + 8));
  EXPECT_STREQ(m, "php.");
  EXPECT_EQ(m[-1], 'U');  // a region block
  vrn_deallocated_rev_ordered_set(set);
  // The members and their array go back to the region; the record's own 24 bytes stay, as the set
  // did not allocate them.
  EXPECT_EQ(brp_get_inuse(region), 24u);
  EXPECT_EQ(set->member_count, 0u);
  EXPECT_EQ(set->capacity, 4u);
}

TEST(RevOrderedSet, MemoryFailuresLeaveTheSetAsItWas) {
  std::vector<unsigned char> buf(120, 0);
  void* region = buf.data();
  ASSERT_EQ(brp_malloc_init2(region, buf.size()), 0);
  rev_ordered_set set;
  std::memset(&set, 0xEE, sizeof set);
  rev_ordered_set before = set;
  vrn_initialize_rev_ordered_set(&set, 100, region);  // 800 bytes do not fit
  // The fields are assigned after the array allocation succeeds, so a failed call changes no byte
  // of the record.
  EXPECT_EQ(std::memcmp(&set, &before, sizeof set), 0);

  vrn_initialize_rev_ordered_set(&set, 2, region);
  ASSERT_EQ(insert(&set, "ab"), 0);
  std::vector<unsigned char> snapshot = buf;
  EXPECT_EQ(insert(&set, std::string(200, 'z')), -1);  // no room for the member
  EXPECT_EQ(set.member_count, 1u);
  EXPECT_EQ(stored(&set), (std::vector<std::string>{"ba"}));
  // Only the failed request's counters moved in the region.
  EXPECT_EQ(std::memcmp(buf.data() + 48, snapshot.data() + 48, buf.size() - 48), 0);
}

}  // namespace
