/*
 * Tests the hash map from the raw bytes up: hash values, node layout, a map built by hand in a
 * buffer, then growth, removal, counters, iteration order and the typed wrapper. Stored integers
 * are read with load_u32 and load_u64, which also work at unaligned addresses. Maps start zeroed,
 * which is the empty state, and those filled through the library end with map_deinit_ to free
 * their nodes.
 */
#include "containers/string_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "util/coding.h"

namespace {

using vrn::map_hash;
using vrn::string_map;
using vrn::string_map_node;

// Reference hash written out from its definition, for long keys.
uint32_t reference_hash(const std::string& key) {
  uint32_t h = 5381;
  for (size_t i = 0; i < key.size() && i < 16; i++) h = h * 33 ^ (uint32_t)(int32_t)(int8_t)key[i];
  return h;
}

TEST(StringMapHash, KnownValues) {
  EXPECT_EQ(map_hash(""), 5381u);
  EXPECT_EQ(map_hash("a"), 177604u);
  // 177573 is 5381 * 33, the hash state just before the letter is mixed in.
  EXPECT_EQ(map_hash("a"), 177573u ^ 97u);
  // A byte 0xE9 enters the hash as 0xFFFFFFE9.
  EXPECT_EQ(map_hash("\xE9"), (5381u * 33) ^ 0xFFFFFFE9u);
  EXPECT_EQ(map_hash("ab"), ((5381u * 33 ^ 'a') * 33) ^ 'b');
  // Only the first 16 bytes count.
  std::string k16 = "0123456789abcdef";
  EXPECT_EQ(map_hash((k16 + "XYZW").c_str()), map_hash(k16.c_str()));
  EXPECT_EQ(map_hash((k16 + "XYZW").c_str()), reference_hash(k16));
  // The sixteenth byte does count: without the f the hash differs.
  EXPECT_NE(map_hash("0123456789abcde"), map_hash(k16.c_str()));
}

TEST(StringMapLayout, NodeBytes) {
  // Keys of 7 and 8 characters span 8 and 16 bytes.
  EXPECT_EQ(vrn::map_key_span(0), 8u);
  EXPECT_EQ(vrn::map_key_span(7), 8u);
  EXPECT_EQ(vrn::map_key_span(8), 16u);
  EXPECT_EQ(vrn::map_key_span(15), 16u);

  string_map_base m = {};
  uint64_t value = 0x1122334455667788ull;
  ASSERT_EQ(map_set_(&m, "abcdefgh", &value, 8), 0);
  // The first insert creates a single bucket, so the node hangs from slot 0.
  ASSERT_EQ(m.bucket_count, 1u);
  auto* node = static_cast<char*>(vrn::load_ptr(m.bucket_table));
  EXPECT_EQ(vrn::load_u32(node + 0), map_hash("abcdefgh"));
  EXPECT_EQ(vrn::load_ptr(node + 8), node + 24 + 16);  // value_ref
  EXPECT_EQ(vrn::load_ptr(node + 16), nullptr);       // next_in_bucket
  // Nine bytes take in the NUL; the other 7 bytes of the 16-byte span are not written, so they are
  // not compared.
  EXPECT_EQ(memcmp(node + 24, "abcdefgh", 9), 0);
  EXPECT_EQ(vrn::load_u64(node + 40), value);
  EXPECT_EQ(map_get_(&m, "abcdefgh"), node + 40);
  map_deinit_(&m);
}

// A map laid out by hand at an odd address, as a writer of a dump would
// place it in a region: the library must read it in place.
TEST(StringMapLayout, ReadsStoredMapAtAnyAddress) {
  // The odd offsets leave the pointer fields unaligned, and the pieces do not overlap: n1 ends at
  // 41 + 24 + 8 + 8 = 81 and n2 at 101 + 24 + 16 + 8 = 149.
  std::vector<char> buf(512, 0);
  char* map = buf.data() + 3;              // 16-byte map
  char* table = buf.data() + 21;           // 2 buckets
  char* n1 = buf.data() + 41;              // key "x" (span 8), 8-byte value
  char* n2 = buf.data() + 101;             // key "longer-key" (span 16)
  auto put_node = [](char* n, const char* key, uint64_t v, char* next) {
    size_t span = vrn::map_key_span(strlen(key));
    vrn::store_u32(n, map_hash(key));
    vrn::store_ptr(n + 8, n + 24 + span);
    vrn::store_ptr(n + 16, next);
    memcpy(n + 24, key, strlen(key) + 1);
    vrn::store_u64(n + 24 + span, v);
  };
  put_node(n1, "x", 11, nullptr);
  put_node(n2, "longer-key", 22, nullptr);
  vrn::store_ptr(table + 8 * (map_hash("x") & 1), n1);
  char* other = table + 8 * (map_hash("longer-key") & 1);
  // If both keys fall into the same bucket, n2 is chained behind n1; otherwise it heads its own
  // bucket.
  if (vrn::load_ptr(other) != nullptr) vrn::store_ptr(n1 + 16, n2); else vrn::store_ptr(other, n2);
  vrn::store_ptr(map, table);
  vrn::store_u32(map + 8, 2);
  vrn::store_u32(map + 12, 2);

  auto* m = reinterpret_cast<string_map_base*>(map);
  EXPECT_EQ(vrn::load_u64(map_get_(m, "x")), 11u);
  EXPECT_EQ(vrn::load_u64(map_get_(m, "longer-key")), 22u);
  EXPECT_EQ(map_get_(m, "y"), nullptr);
  std::set<std::string> keys;
  string_map_iterator it = map_iter_();
  while (const char* k = map_next_(m, &it)) keys.insert(k);
  // No map_deinit_ follows: the nodes and table lie inside buf and did not come from malloc.
  EXPECT_EQ(keys, (std::set<std::string>{"x", "longer-key"}));
}

TEST(StringMap, GrowthRuleAndBasicOperations) {
  string_map_base m = {};
  EXPECT_EQ(map_get_(&m, "a"), nullptr);
  // Bucket counts after each insert. The table doubles when the entries already equal the buckets:
  // the fifth insert finds 4 in 4 and goes to 8, the ninth finds 8 in 8 and goes to 16.
  const uint32_t expected_buckets[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int i = 0; i < 9; i++) {
    int v = i * 10;
    ASSERT_EQ(map_set_(&m, ("k" + std::to_string(i)).c_str(), &v, 4), 0);
    EXPECT_EQ(m.bucket_count, expected_buckets[i]) << i;
    EXPECT_EQ(m.entry_count, static_cast<uint32_t>(i + 1));
  }
  int v = 99;
  ASSERT_EQ(map_set_(&m, "k3", &v, 4), 0);  // replaces, no new entry
  EXPECT_EQ(m.entry_count, 9u);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, "k3")), 99u);
  map_remove_(&m, "missing");
  EXPECT_EQ(m.entry_count, 9u);
  map_remove_(&m, "k3");
  EXPECT_EQ(m.entry_count, 8u);
  EXPECT_EQ(map_get_(&m, "k3"), nullptr);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, "k8")), 80u);
  EXPECT_EQ(m.bucket_count, 16u);  // never shrinks
  map_deinit_(&m);
  EXPECT_EQ(m.bucket_table, nullptr);
  EXPECT_EQ(m.bucket_count, 0u);
  EXPECT_EQ(m.entry_count, 0u);
  ASSERT_EQ(map_set_(&m, "again", &v, 4), 0);  // usable after deinit
  EXPECT_EQ(vrn::load_u32(map_get_(&m, "again")), 99u);
  map_deinit_(&m);
}

TEST(StringMap, LongKeysSharingTheirPrefixAreBothFound) {
  string_map_base m = {};
  // Both keys hash alike, so they share a bucket and a key_hash; the full key comparison tells
  // them apart, and the bare prefix matches neither.
  std::string a = "0123456789abcdefAAAA", b = "0123456789abcdefBBBB";
  int va = 1, vb = 2;
  ASSERT_EQ(map_set_(&m, a.c_str(), &va, 4), 0);
  ASSERT_EQ(map_set_(&m, b.c_str(), &vb, 4), 0);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, a.c_str())), 1u);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, b.c_str())), 2u);
  EXPECT_EQ(map_get_(&m, "0123456789abcdef"), nullptr);
  map_deinit_(&m);
}

TEST(StringMap, IncrementInt) {
  string_map_base m = {};
  ASSERT_EQ(map_increment_int_(&m, "n", 4), 0);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, "n")), 1u);
  // The second call finds the node and adds 1 in place, so no entry is added.
  ASSERT_EQ(map_increment_int_(&m, "n", 4), 0);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, "n")), 2u);
  EXPECT_EQ(m.entry_count, 1u);
  // A wider value holds the integer 1 and zeros; a narrower one still gets
  // room for the integer, so the next increment stays inside the node.
  ASSERT_EQ(map_increment_int_(&m, "wide", 8), 0);
  EXPECT_EQ(vrn::load_u64(map_get_(&m, "wide")), 1u);
  ASSERT_EQ(map_increment_int_(&m, "narrow", 1), 0);
  ASSERT_EQ(map_increment_int_(&m, "narrow", 1), 0);
  EXPECT_EQ(vrn::load_u32(map_get_(&m, "narrow")), 2u);
  map_deinit_(&m);
}

TEST(StringMap, IterationOrder) {
  string_map_base m = {};
  string_map_iterator it = map_iter_();
  EXPECT_EQ(it.bucket_pos, 0xFFFFFFFFu);
  // With no buckets the start position wraps to 0, which is already the end; the cursor stays
  // null.
  EXPECT_EQ(map_next_(&m, &it), nullptr);
  EXPECT_EQ(it.bucket_pos, 0u);
  EXPECT_EQ(map_value_(&it), nullptr);

  // Ascending bucket index; within a bucket the newest node first.
  std::vector<std::string> keys;
  for (int i = 0; i < 40; i++) keys.push_back("key" + std::to_string(i));
  for (size_t i = 0; i < keys.size(); i++) {
    int v = static_cast<int>(i);
    ASSERT_EQ(map_set_(&m, keys[i].c_str(), &v, 4), 0);
  }
  std::vector<std::string> expected;
  // Forty keys end in 64 buckets. The model rebuilds the order from the hashes alone, walking the
  // keys backwards for newest first; it holds after several growths because resizing keeps each
  // chain's order.
  for (uint32_t b = 0; b < m.bucket_count; b++) {
    for (size_t i = keys.size(); i-- > 0;) {
      if ((map_hash(keys[i].c_str()) & (m.bucket_count - 1)) == b) expected.push_back(keys[i]);
    }
  }
  std::vector<std::string> seen;
  it = map_iter_();
  while (const char* k = map_next_(&m, &it)) {
    seen.push_back(k);
    EXPECT_EQ(map_value_(&it), map_get_(&m, k));
  }
  EXPECT_EQ(it.bucket_pos, m.bucket_count);
  EXPECT_EQ(seen, expected);
  // The end leaves the cursor on the last node; further steps stay at the end.
  EXPECT_EQ(map_value_(&it), map_get_(&m, seen.back().c_str()));
  EXPECT_EQ(map_next_(&m, &it), nullptr);
  EXPECT_EQ(it.bucket_pos, m.bucket_count);
  map_deinit_(&m);
}

TEST(StringMap, TypedFront) {
  string_map<void*> m = {};
  static_assert(sizeof(m) == 32);
  EXPECT_EQ(offsetof(string_map<void*>, last_found), 16u);
  EXPECT_EQ(offsetof(string_map<void*>, staging_value), 24u);
  int target = 0;
  ASSERT_EQ(vrn::map_set<void*>(&m, "p", &target), 0);
  // map_set leaves its staging copy behind, so the last stored value can be seen here.
  EXPECT_EQ(m.staging_value, &target);
  void** found = vrn::map_get(&m, "p");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(m.last_found, found);
  void* loaded = nullptr;
  ASSERT_TRUE(vrn::map_load_value(&m, "p", &loaded));
  EXPECT_EQ(loaded, &target);
  // A missing key leaves loaded untouched but still resets last_found to null.
  EXPECT_FALSE(vrn::map_load_value(&m, "q", &loaded));
  EXPECT_EQ(m.last_found, nullptr);
  map_deinit_(&m.base);
}

}  // namespace
