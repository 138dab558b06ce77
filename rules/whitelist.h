// Rules whitelists: which rule numbers must not fire for which script.
//
// File (little-endian): u32 API version at offset 0, then records.
// Version 3: fixed records of 4228 bytes from offset 4 (file size - 4 must be
// a multiple of 4228):
//   OFFSET SIZE  FIELD
//    0      4    reserved
//    4   4096    script path, NUL-terminated (empty: every script)
//   4100  128    32 rule numbers (u32), 0 = empty slot
// Version 4: variable records from offset 4 to the end of the file:
//   u16 name_len | name (name_len bytes, with its NUL) | u8 count | count x u32
//
// A whitelist entry (the 8-byte value of the map) is the address of a
// record's 32 numbers (version 3) or of its count byte (version 4), inside
// the buffer the file was read into. The numbers are sorted in descending
// order at load.
//
// Each buffer belongs to the map it was read into and is released with that
// map (free_rules_whitelist), so reading another file, into the same map or
// another one, never moves or overwrites the bytes an entry points at. Every
// change to a map's entries is reported to the change hook, which the
// current script uses to look its entry up again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "containers/string_map.h"
#include "vrn/whitelist.h"

namespace vrn {

// The whitelist map: script path -> whitelist entry. The public
// rules_whitelist_map is the same 32 bytes.
using whitelist_map = string_map<void*>;
static_assert(sizeof(whitelist_map) == 32);
static_assert(sizeof(rules_whitelist_map) == sizeof(whitelist_map));
static_assert(offsetof(rules_whitelist_map, base) == offsetof(whitelist_map, base));
static_assert(offsetof(rules_whitelist_map, last_found) == offsetof(whitelist_map, last_found));
static_assert(offsetof(rules_whitelist_map, staging_value) ==
              offsetof(whitelist_map, staging_value));

inline whitelist_map* internal_map(rules_whitelist_map* m) {
  return reinterpret_cast<whitelist_map*>(m);
}
inline rules_whitelist_map* public_map(whitelist_map* m) {
  return reinterpret_cast<rules_whitelist_map*>(m);
}

inline constexpr size_t kWlV3RecordSize = 4228;
inline constexpr size_t kWlV3PathOffset = 4;
inline constexpr size_t kWlV3PathSize = 4096;
inline constexpr size_t kWlV3IdsOffset = 4100;
inline constexpr size_t kWlV3IdCount = 32;
inline constexpr size_t kWlStaticBufferSize = 100000;

// Reads the whitelist file `path` into `map`; when fd >= 0 also writes the
// YAML dump to fd. Returns 0 when the file cannot be opened, otherwise the
// result of closing it. The entries stay valid until the map is released.
// Reports the map to the change hook, also when the file does not open.
int read_whitelist(whitelist_map* map, const char* path, int fd);
// Whether the last read_whitelist opened its file.
bool last_whitelist_opened();

// API version of the file read last (3 at start).
int32_t whitelist_api_version();
// The entry exempting rules for every script, or null.
const void* whitelist_default_entry();

// The whitelist test: true when rule number `id` is exempt, given the
// current script's entry (null when the script has none) and the default
// entry. Nothing is exempt unless the file read last has API version 3 or
// 4; each entry is read in the layout of the file it came from (an entry
// that lies in no whitelist buffer, in that of the file read last).
bool whitelist_exempts(const void* script_entry, uint32_t id);

// Empties and releases the map and the buffers its entries point into,
// clears the default entry, and reports the map to the change hook.
void free_rules_whitelist(whitelist_map* map);

// For a map that can no longer be read (it lies in a mapped file truncated
// in place): releases the buffers its entries point into and clears the
// default entry without reading or writing the map; what the map itself
// allocated stays allocated.
void forget_rules_whitelist(whitelist_map* map);

// Called with the map whose entries were just replaced or released (by a
// read into it or by free_rules_whitelist); the map is valid during the
// call. One hook; null removes it.
using whitelist_change_hook = void (*)(const whitelist_map* changed);
void set_whitelist_change_hook(whitelist_change_hook hook);

}  // namespace vrn
