// Timing counters per numeric id, phase totals and event counters.
//
// Each timing table is a fixed array of 1024 slots addressed by a hash of the
// id with a linear probe towards lower slots (wrapping from slot 0 to 1023),
// plus a list of the claimed slots in the order they were claimed. Nothing
// here allocates; a timing add is one clock read, a hash and a short probe.
#include "stats/counters.h"

#include <string.h>
#include <time.h>

namespace {

using vrn::stats::kCounterSlots;

// The entries of items point into slots of the same object, so a copied table would still refer to
// the original's slots. add_to raises item_count once per claimed slot, so it is both the length
// of the list and the fill level.
struct CounterTable {
  counter_slot slots[kCounterSlots];
  counter_slot* items[kCounterSlots];
  int item_count;
};

static_assert(sizeof(counter_slot) == 16);

// Static storage starts zeroed, which is already the empty state, so both tables work before the
// first reset.
CounterTable rule_table;
CounterTable debug_table;
uint64_t pd_total = 0;
uint64_t script_total = 0;
// Element 0 counts since the last vrn_packets_stats_rinit; element 1 is never set back.
uint64_t packets[2] = {0, 0};
uint64_t rinit_count = 0;
uint64_t connections = 0;

inline bool active() { return vrn::stats::counting(); }

// Pointers handed out earlier stay valid after this, but their slots read as zero until some id
// claims them again.
void reset_table(CounterTable& t) {
  memset(t.slots, 0, sizeof t.slots);
  memset(t.items, 0, sizeof t.items);
  t.item_count = 0;
}

// Returns 1 when the time was added and also when counting is off, 0 when the id is refused.
int add_to(CounterTable& t, uint32_t id, uint64_t start) {
  if (!active()) return 1;
  if (id == 0) return 0;  // 0 marks an empty slot; it cannot be counted
  // Tested before the lookup, so a full table refuses even ids it already holds. This is also what
  // guarantees that the probe ends.
  if (t.item_count >= kCounterSlots) return 0;
  // Read before the probe, so the search is not charged to the id.
  uint64_t now = vrn::stats::now_ns();
  uint32_t i = vrn::stats::counter_start_slot(id);
  // The table is never full here, so the probe meets the id or an empty slot.
  for (;;) {
    counter_slot& s = t.slots[i];
    if (s.id == id) break;
    if (s.id == 0) {
      s.id = id;
      t.items[t.item_count++] = &s;
      break;
    }
    // i is unsigned, so slot 0 needs its own case: plain i - 1 would give 0xFFFFFFFF, far outside
    // the array.
    i = (i == 0) ? kCounterSlots - 1 : i - 1;
  }
  // start must be an earlier reading of the same clock, because the difference is unsigned.
  t.slots[i].total += now - start;
  return 1;
}

counter_slot* index_of(CounterTable& t, int position) {
  if (!active() || position < 0 || position >= t.item_count) return nullptr;
  return t.items[position];
}

// The position moves only when a slot is returned. At the end it stays put, so a later call picks
// up an item claimed in between.
counter_slot* iterate(CounterTable& t, int* position) {
  if (position == nullptr) return nullptr;
  counter_slot* s = index_of(t, *position);
  if (s != nullptr) ++*position;
  return s;
}

}  // namespace

namespace vrn::stats {

bool counting_on = false;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// slot must point into debug_table, since subtracting pointers from different arrays is undefined.
int debug_slot_index(const counter_slot* slot) { return static_cast<int>(slot - debug_table.slots); }

}  // namespace vrn::stats

extern "C" VRN_API void vrn_counter_saver_set_active(int first, int second) {
  vrn::stats::counting_on = first != 0 && second != 0;
}

extern "C" VRN_API int vrn_counter_saver_is_active(void) { return active() ? 1 : 0; }

// Works only while counting is on, so switch on before clearing. The packet, rinit and connection
// counts are untouched.
extern "C" VRN_API void vrn_counter_saver_reset(void) {
  if (!active()) return;
  pd_total = 0;
  script_total = 0;
  reset_table(rule_table);
  reset_table(debug_table);
}

extern "C" VRN_API void vrn_counter_saver_savetimer(uint64_t* stamp) {
  if (active() && stamp != nullptr) *stamp = vrn::stats::now_ns();
}

extern "C" VRN_API int vrn_counter_saver_add_rule(uint32_t id, uint64_t start) {
  return add_to(rule_table, id, start);
}

extern "C" VRN_API int vrn_dbgcounter_saver_add_rule(uint32_t id, uint64_t start) {
  return add_to(debug_table, id, start);
}

// Moving the stamp to now makes successive calls charge adjoining intervals: with stamp 100, a
// call at 150 adds 50 and the next at 180 adds 30.
extern "C" VRN_API void vrn_counter_saver_add_pd(uint64_t* stamp) {
  if (!active() || stamp == nullptr) return;
  uint64_t now = vrn::stats::now_ns();
  pd_total += now - *stamp;
  *stamp = now;
}

extern "C" VRN_API void vrn_counter_saver_add_script(uint64_t* stamp) {
  if (!active() || stamp == nullptr) return;
  uint64_t now = vrn::stats::now_ns();
  script_total += now - *stamp;
  *stamp = now;
}

extern "C" VRN_API counter_slot* vrn_counter_saver_iterate(int* position) {
  return iterate(rule_table, position);
}
extern "C" VRN_API counter_slot* vrn_counter_saver_index(int position) {
  return index_of(rule_table, position);
}
extern "C" VRN_API counter_slot* vrn_dbgcounter_saver_iterate(int* position) {
  return iterate(debug_table, position);
}
extern "C" VRN_API counter_slot* vrn_dbgcounter_saver_index(int position) {
  return index_of(debug_table, position);
}
// Readable while counting is off, although the index and iterate operations then return null.
extern "C" VRN_API int vrn_counter_saver_get_items(void) { return rule_table.item_count; }
extern "C" VRN_API int vrn_dbgcounter_saver_get_items(void) { return debug_table.item_count; }
extern "C" VRN_API uint64_t vrn_counter_saver_global_counter_get(void) { return script_total; }
extern "C" VRN_API uint64_t vrn_counter_saver_global_counter_in_pd_get(void) { return pd_total; }

extern "C" VRN_API uint64_t vrn_counter_saver_savetimer_alltime(uint64_t* out) {
  uint64_t now = vrn::stats::now_ns();
  if (out != nullptr) *out = now;
  return now;
}

// A start in the future gives 0 instead of a wrapped difference.
extern "C" VRN_API uint64_t vrn_counter_saver_get_differ(uint64_t start) {
  uint64_t now = vrn::stats::now_ns();
  return start > now ? 0 : now - start;
}

extern "C" VRN_API void vrn_packets_stats_rinit(void) {
  ++rinit_count;
  packets[0] = 0;
}
extern "C" VRN_API void vrn_packets_stats_new_sent(void) {
  ++packets[0];
  ++packets[1];
}
extern "C" VRN_API uint64_t vrn_packets_stats_get_rinit_cnt(void) { return rinit_count; }
extern "C" VRN_API uint64_t vrn_packets_stats_by_id(int index) {
  return (index == 0 || index == 1) ? packets[index] : 0;
}
extern "C" VRN_API void vrn_connections_stats_new_conn(void) { ++connections; }
extern "C" VRN_API uint64_t vrn_connections_stats_get_total(void) { return connections; }
