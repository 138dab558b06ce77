/*
 * Exercises the timing tables, phase totals and event counters through the C operations, looking
 * inside only for the start slot and the debug slot index. The tables are process-wide, so the
 * fixture empties them around each of its tests. Times come from the real clock: a test backdates
 * a start value and checks a lower bound, never an exact total. Probe order is tested with ids
 * searched out by their hash, so those cases follow the hash function if it changes. The event
 * counters have no full reset and are compared with values read beforehand.
 */
#include "stats/counters.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vrn.h"

namespace {

using vrn::stats::counter_start_slot;

// Leaves counting off and the tables empty after each test, whatever switches the test itself
// changed.
class Counters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the reset, which does nothing while counting is off.
    vrn_counter_saver_set_active(1, 1);
    vrn_counter_saver_reset();
  }
  void TearDown() override {
    // A test may end with counting off, so it is switched on again for the reset to take effect.
    vrn_counter_saver_set_active(1, 1);
    vrn_counter_saver_reset();
    vrn_counter_saver_set_active(0, 0);
  }
};

// Finds the first ids (counting up from `from`) whose start slot is `slot`.
std::vector<uint32_t> ids_with_start_slot(uint32_t slot, size_t n, uint32_t from = 1) {
  std::vector<uint32_t> out;
  // Stops only once n ids are found, so the slot must be one that enough ids hash to.
  for (uint32_t id = from; out.size() < n; ++id)
    if (counter_start_slot(id) == slot) out.push_back(id);
  return out;
}

TEST_F(Counters, StartSlotHash) {
  // Worked out independently: id 1 -> h = 1 ^ (0 - 0x5128012D) = 0xAED7FED2,
  // a = 0xAED8F982, c = 0x50045005, (c >> 8) & (c + 0x1FF) & 0x1FF = 0,
  // slot = 0xAED8F982 & 0x3FF = 0x182.
  EXPECT_EQ(counter_start_slot(1), 0x182u);
  EXPECT_EQ(counter_start_slot(0x12345678u), 501u);
  EXPECT_EQ(counter_start_slot(0xFFFFFFFFu), 627u);
  // 'f' is 102 in ASCII, so this is id 502.
  EXPECT_EQ(counter_start_slot(400 + 'f'), 603u);
  std::set<uint32_t> seen;
  for (uint32_t id = 1; id < 5000; ++id) {
    ASSERT_LT(counter_start_slot(id), 1024u);
    seen.insert(counter_start_slot(id));
  }
  EXPECT_GT(seen.size(), 500u);  // spreads ids over the table
}

TEST_F(Counters, InactiveChangesNothing) {
  // One switch alone is not enough to count.
  vrn_counter_saver_set_active(1, 0);
  EXPECT_EQ(vrn_counter_saver_is_active(), 0);
  uint64_t stamp = 77;
  vrn_counter_saver_savetimer(&stamp);
  EXPECT_EQ(stamp, 77u);
  // The add reports success although nothing is stored, as the item count of 0 shows.
  EXPECT_EQ(vrn_counter_saver_add_rule(5, 0), 1);
  EXPECT_EQ(vrn_counter_saver_get_items(), 0);
  EXPECT_EQ(vrn_counter_saver_index(0), nullptr);
  vrn_counter_saver_add_pd(&stamp);
  EXPECT_EQ(vrn_counter_saver_global_counter_in_pd_get(), 0u);

  // Inactive reset leaves counted data in place.
  vrn_counter_saver_set_active(1, 1);
  ASSERT_EQ(vrn_counter_saver_add_rule(5, vrn_counter_saver_savetimer_alltime(nullptr)), 1);
  vrn_counter_saver_set_active(0, 1);
  vrn_counter_saver_reset();
  EXPECT_EQ(vrn_counter_saver_get_items(), 1);  // item count is readable while inactive
  EXPECT_EQ(vrn_counter_saver_index(0), nullptr);
}

TEST_F(Counters, SameIdSumsIntoOneItem) {
  uint64_t now = vrn_counter_saver_savetimer_alltime(nullptr);
  ASSERT_EQ(vrn_counter_saver_add_rule(42, now - 1000), 1);
  ASSERT_EQ(vrn_counter_saver_add_rule(42, now - 500), 1);
  ASSERT_EQ(vrn_counter_saver_get_items(), 1);
  int pos = 0;
  counter_slot* s = vrn_counter_saver_iterate(&pos);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(s->id, 42u);
  // The backdated starts give at least 1000 + 500; the time that passes before each add comes on
  // top.
  EXPECT_GE(s->total, 1500u);
  EXPECT_EQ(vrn_counter_saver_iterate(&pos), nullptr);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(vrn_counter_saver_iterate(nullptr), nullptr);
  EXPECT_EQ(vrn_counter_saver_index(-1), nullptr);
  // The debug table is separate.
  EXPECT_EQ(vrn_dbgcounter_saver_get_items(), 0);
  // Id 0 is refused, since it would look like an empty slot.
  EXPECT_EQ(vrn_counter_saver_add_rule(0, now), 0);
  EXPECT_EQ(vrn_counter_saver_get_items(), 1);
}

TEST_F(Counters, CollidingIdsTakeConsecutiveSlotsDownwards) {
  // Three ids that start at the same slot, and two that start at slot 0 so
  // that the probe wraps to slot 1023.
  std::vector<uint32_t> ids = ids_with_start_slot(500, 3);
  std::vector<uint32_t> low = ids_with_start_slot(0, 2);
  uint64_t now = vrn_counter_saver_savetimer_alltime(nullptr);
  for (uint32_t id : ids) ASSERT_EQ(vrn_dbgcounter_saver_add_rule(id, now), 1);
  for (uint32_t id : low) ASSERT_EQ(vrn_dbgcounter_saver_add_rule(id, now), 1);
  ASSERT_EQ(vrn_dbgcounter_saver_get_items(), 5);
  // The first id of each group gets its start slot and later ones step down: 500, 499, 498, then 0
  // and, wrapping, 1023.
  const int expected_slot[5] = {500, 499, 498, 0, 1023};
  const uint32_t expected_id[5] = {ids[0], ids[1], ids[2], low[0], low[1]};
  int pos = 0;
  for (int k = 0; k < 5; ++k) {
    counter_slot* s = vrn_dbgcounter_saver_iterate(&pos);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, expected_id[k]) << k;
    EXPECT_EQ(vrn::stats::debug_slot_index(s), expected_slot[k]) << k;
    EXPECT_EQ(vrn_dbgcounter_saver_index(k), s);
  }
  // After five items pos is 5, equal to the item count, so iteration ends.
  EXPECT_EQ(vrn_dbgcounter_saver_iterate(&pos), nullptr);
  // A second count of a colliding id finds its own slot again.
  ASSERT_EQ(vrn_dbgcounter_saver_add_rule(ids[2], now), 1);
  EXPECT_EQ(vrn_dbgcounter_saver_get_items(), 5);
}

TEST_F(Counters, FullTableRefusesEveryId) {
  uint64_t now = vrn_counter_saver_savetimer_alltime(nullptr);
  // Many of these ids share start slots, yet each must end up in a slot of its own until none is
  // left.
  for (uint32_t id = 1; id <= 1024; ++id) ASSERT_EQ(vrn_counter_saver_add_rule(id, now), 1) << id;
  ASSERT_EQ(vrn_counter_saver_get_items(), 1024);
  std::set<counter_slot*> distinct;
  for (int k = 0; k < 1024; ++k) {
    counter_slot* s = vrn_counter_saver_index(k);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, static_cast<uint32_t>(k + 1));  // first-count order
    distinct.insert(s);
  }
  EXPECT_EQ(distinct.size(), 1024u);
  // Position 6 holds id 7, because the ids were first counted in ascending order from 1.
  uint64_t total_of_7 = vrn_counter_saver_index(6)->total;
  EXPECT_EQ(vrn_counter_saver_add_rule(1025, 0), 0);
  // With start 0 an accepted add would raise the total by the whole clock reading, so an unchanged
  // total proves the refusal.
  EXPECT_EQ(vrn_counter_saver_add_rule(7, 0), 0);
  EXPECT_EQ(vrn_counter_saver_index(6)->total, total_of_7);
  EXPECT_EQ(vrn_counter_saver_get_items(), 1024);
  // A reset empties the debug table as well.
  ASSERT_EQ(vrn_dbgcounter_saver_add_rule(9, now), 1);
  vrn_counter_saver_reset();
  EXPECT_EQ(vrn_counter_saver_get_items(), 0);
  EXPECT_EQ(vrn_dbgcounter_saver_get_items(), 0);
  EXPECT_EQ(vrn_dbgcounter_saver_index(0), nullptr);
  // The id refused by the full table is accepted now and takes position 0.
  EXPECT_EQ(vrn_counter_saver_add_rule(1025, now), 1);
  EXPECT_EQ(vrn_counter_saver_index(0)->id, 1025u);
}

TEST_F(Counters, TotalsAndDiffer) {
  uint64_t stamp = 0;
  vrn_counter_saver_savetimer(&stamp);
  EXPECT_NE(stamp, 0u);
  // Pretends the phase began 2000 ns earlier, which gives the totals a known lower bound.
  uint64_t before = stamp - 2000;
  stamp = before;
  vrn_counter_saver_add_pd(&stamp);
  EXPECT_GE(vrn_counter_saver_global_counter_in_pd_get(), 2000u);
  EXPECT_GT(stamp, before);
  // The previous add moved the stamp to the current time, so it is set back.
  stamp = before;
  vrn_counter_saver_add_script(&stamp);
  EXPECT_GE(vrn_counter_saver_global_counter_get(), 2000u);
  vrn_counter_saver_reset();
  EXPECT_EQ(vrn_counter_saver_global_counter_get(), 0u);
  EXPECT_EQ(vrn_counter_saver_global_counter_in_pd_get(), 0u);

  uint64_t out = 0;
  uint64_t t = vrn_counter_saver_savetimer_alltime(&out);
  EXPECT_EQ(t, out);
  // A start 1000 seconds ahead gives 0.
  EXPECT_EQ(vrn_counter_saver_get_differ(t + 1000000000000ull), 0u);
  EXPECT_GE(vrn_counter_saver_get_differ(t - 10), 10u);
}

TEST(EventCounters, PacketsRequestsConnections) {
  uint64_t total0 = vrn_packets_stats_by_id(1);
  uint64_t rinit0 = vrn_packets_stats_get_rinit_cnt();
  for (int i = 0; i < 3; ++i) vrn_packets_stats_new_sent();
  // An exact 3 requires that no packet was counted earlier in this process since the last rinit.
  EXPECT_EQ(vrn_packets_stats_by_id(0), 3u);
  vrn_packets_stats_rinit();
  EXPECT_EQ(vrn_packets_stats_by_id(0), 0u);
  EXPECT_EQ(vrn_packets_stats_by_id(1), total0 + 3);
  EXPECT_EQ(vrn_packets_stats_get_rinit_cnt(), rinit0 + 1);
  // Indexes other than 0 and 1 read as 0.
  EXPECT_EQ(vrn_packets_stats_by_id(2), 0u);
  EXPECT_EQ(vrn_packets_stats_by_id(-1), 0u);
  uint64_t c0 = vrn_connections_stats_get_total();
  vrn_connections_stats_new_conn();
  EXPECT_EQ(vrn_connections_stats_get_total(), c0 + 1);
}

}  // namespace
