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
// the whitelist buffer. The numbers are sorted in descending order at load.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "containers/string_map.h"

namespace vrn {

// The whitelist map: script path -> whitelist entry.
using whitelist_map = string_map<void*>;
static_assert(sizeof(whitelist_map) == 32);

inline constexpr size_t kWlV3RecordSize = 4228;
inline constexpr size_t kWlV3PathOffset = 4;
inline constexpr size_t kWlV3PathSize = 4096;
inline constexpr size_t kWlV3IdsOffset = 4100;
inline constexpr size_t kWlV3IdCount = 32;
inline constexpr size_t kWlStaticBufferSize = 100000;

// Reads the whitelist file `path` into `map`; when fd >= 0 also writes the
// YAML dump to fd. Returns 0 when the file cannot be opened, otherwise the
// result of closing it. Entries taken from an earlier file stay valid only
// while the buffer keeps that file (see wl_buffer in the .cpp).
int read_whitelist(whitelist_map* map, const char* path, int fd);

// API version of the file read last (3 at start).
int32_t whitelist_api_version();
// The entry exempting rules for every script, or null.
const void* whitelist_default_entry();

// The whitelist test: true when rule number `id` is exempt, given the
// current script's entry (null when the script has none) and the default
// entry, under the API version of the file read last.
bool whitelist_exempts(const void* script_entry, uint32_t id);

// Empties and releases the map and clears the default entry.
void free_rules_whitelist(whitelist_map* map);

}  // namespace vrn
