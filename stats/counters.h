// Internal view of the timing counter tables, for the checks and the tests.
#pragma once

#include <stdint.h>

#include "vrn/stats.h"

namespace vrn::stats {

constexpr int kCounterSlots = 1024;

// The slot at which the probe for `id` starts (0 to 1023).
inline uint32_t counter_start_slot(uint32_t id) {
  uint32_t h = id ^ ((id >> 16) - 0x5128012Du);
  uint32_t a = h ^ 0xF0750u;
  uint32_t c = h ^ 0xFED3AED7u;
  return (a + 6u * ((c >> 8) & (c + 0x1FFu) & 0x1FFu)) & 0x3FFu;
}

// Whether the timing counters count (vrn_counter_saver_set_active): a
// check that finds them off skips their calls.
extern bool counting_on;  // both switches of vrn_counter_saver_set_active are on
inline bool counting() { return counting_on; }

// Index in its table of a slot returned by the debug counter operations.
int debug_slot_index(const counter_slot* slot);

// Current time of the monotonic clock in nanoseconds.
uint64_t now_ns();

}  // namespace vrn::stats
