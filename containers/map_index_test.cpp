// The index beside a string map: lookups through it agree with the map's
// own chain walk under every map operation, and it steps aside when the
// map's bytes change behind the operations' back.
#include "containers/map_index.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "containers/string_map.h"

namespace {

using vrn::map_index_count;

// Keys that all share their first 16 bytes, so the map's own hash puts
// them in one bucket.
std::string shared_key(int i) { return "/var/www/vhosts/site" + std::to_string(i) + "/index.php"; }

TEST(MapIndex, RandomOperationsAgreeWithAModel) {
  const size_t before = map_index_count();
  vrn::string_map<uint64_t> m = {};
  std::unordered_map<std::string, uint64_t> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; step++) {
    std::string key = shared_key(static_cast<int>(rng() % 600));
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        uint64_t v = rng();
        ASSERT_EQ(vrn::map_set<uint64_t>(&m, key.c_str(), v), 0);
        model[key] = v;
        break;
      }
      case 3:
        map_remove_(&m.base, key.c_str());
        model.erase(key);
        break;
      case 4:
        if (rng() % 50 == 0) {  // now and then start again from empty
          map_deinit_(&m.base);
          model.clear();
        }
        break;
      default: {
        uint64_t* v = vrn::map_get(&m, key.c_str());
        auto it = model.find(key);
        ASSERT_EQ(v != nullptr, it != model.end()) << key << " at step " << step;
        if (v != nullptr) {
          uint64_t got;
          memcpy(&got, v, 8);
          ASSERT_EQ(got, it->second) << key;
        }
      }
    }
    ASSERT_EQ(m.base.entry_count, model.size());
    if (model.size() >= vrn::kMapIndexMinEntries) {
      ASSERT_EQ(map_index_count(), before + 1);
    }
  }
  map_deinit_(&m.base);
  EXPECT_EQ(map_index_count(), before);
}

TEST(MapIndex, IncrementCountsThroughTheIndex) {
  string_map_base m = {};
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 100; i++) ASSERT_EQ(map_increment_int_(&m, shared_key(i).c_str(), 4), 0);
  }
  for (int i = 0; i < 100; i++) {
    void* v = map_get_(&m, shared_key(i).c_str());
    ASSERT_NE(v, nullptr);
    int32_t n;
    memcpy(&n, v, 4);
    EXPECT_EQ(n, 3) << i;
  }
  map_deinit_(&m);
}

// A map whose bytes are rewritten without the map operations (a restored
// region's map zeroed and refilled, a map copied over another): the index
// no longer agrees with it and the chain walk answers.
TEST(MapIndex, StepsAsideWhenTheMapChangesBehindIt) {
  const size_t before = map_index_count();
  string_map_base a = {}, b = {};
  uint64_t one = 1, two = 2;
  for (int i = 0; i < 64; i++) ASSERT_EQ(map_set_(&a, shared_key(i).c_str(), &one, 8), 0);
  for (int i = 100; i < 164; i++) ASSERT_EQ(map_set_(&b, shared_key(i).c_str(), &two, 8), 0);
  ASSERT_EQ(map_index_count(), before + 2);

  string_map_base saved_a = a;
  a = b;  // a now shows b's table: a's index must not answer for it
  EXPECT_EQ(map_get_(&a, shared_key(5).c_str()), nullptr);
  EXPECT_NE(map_get_(&a, shared_key(105).c_str()), nullptr);
  EXPECT_EQ(map_index_count(), before + 1);  // a's stale index was dropped

  map_deinit_(&b);
  map_deinit_(&saved_a);
  EXPECT_EQ(map_index_count(), before);
}

// Stored maps get an index only when the region's owner attaches one, and
// lose it with the owner, without the owner's bytes being read.
TEST(MapIndex, AttachedAndDroppedByOwner) {
  const size_t before = map_index_count();
  string_map_base m = {};
  uint64_t v = 9;
  for (int i = 0; i < 20; i++) ASSERT_EQ(map_set_(&m, shared_key(i).c_str(), &v, 8), 0);
  EXPECT_EQ(map_index_count(), before);  // below the threshold: no index
  for (int i = 20; i < 40; i++) ASSERT_EQ(map_set_(&m, shared_key(i).c_str(), &v, 8), 0);
  ASSERT_EQ(map_index_count(), before + 1);
  vrn::map_index_drop(&m);
  EXPECT_EQ(map_index_count(), before);
  int owner = 0;
  vrn::map_index_attach(&m, &owner);
  ASSERT_EQ(map_index_count(), before + 1);
  EXPECT_NE(map_get_(&m, shared_key(33).c_str()), nullptr);
  EXPECT_EQ(map_get_(&m, shared_key(99).c_str()), nullptr);
  vrn::map_index_drop_owned(&owner);
  EXPECT_EQ(map_index_count(), before);
  EXPECT_NE(map_get_(&m, shared_key(33).c_str()), nullptr);
  map_deinit_(&m);
}

// A restored map's entry count is only a number in the file: the index is
// sized from the nodes its chains hold, whatever the count says.
TEST(MapIndex, SizedFromTheChainsNotTheStoredCount) {
  const size_t before = map_index_count();
  string_map_base m = {};
  uint64_t v = 9;
  for (int i = 0; i < 40; i++) ASSERT_EQ(map_set_(&m, shared_key(i).c_str(), &v, 8), 0);
  vrn::map_index_drop(&m);
  const uint32_t real_count = m.entry_count;
  int owner = 0;
  for (uint32_t claimed : {uint32_t{1} << 30, UINT32_MAX}) {
    m.entry_count = claimed;
    vrn::map_index_attach(&m, &owner);
    ASSERT_EQ(map_index_count(), before + 1) << claimed;
    EXPECT_NE(map_get_(&m, shared_key(33).c_str()), nullptr);
    EXPECT_EQ(map_get_(&m, shared_key(99).c_str()), nullptr);
    vrn::map_index_drop_owned(&owner);
  }
  // Enough keys claimed, too few held: no index.
  string_map_base few = {};
  for (int i = 0; i < 10; i++) ASSERT_EQ(map_set_(&few, shared_key(i).c_str(), &v, 8), 0);
  few.entry_count = 1000;
  vrn::map_index_attach(&few, &owner);
  EXPECT_EQ(map_index_count(), before);
  few.entry_count = 10;
  m.entry_count = real_count;
  map_deinit_(&few);
  map_deinit_(&m);
}

}  // namespace
