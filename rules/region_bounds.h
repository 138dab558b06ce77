// Bounds of a restored rules region, for code that follows the pointers
// stored in it at load time. Region dumps are checked by their CRC; mapped
// dumps carry no checksum, so a damaged one must be caught here instead.
#pragma once

#include <malloc.h>
#include <stddef.h>
#include <stdint.h>

#include "shared-storage/region.h"
#include "util/coding.h"
#include "vrn/dump.h"
#include "vrn/storage.h"

namespace vrn {

struct RegionBounds {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
  // True when the n bytes at p lie inside the region.
  bool holds(const void* p, size_t n) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo && a <= hi && n <= hi - a;
  }
};

// The region's extent: its region_size, but no more than what holds it. A
// mapped dump (from brp_restore_mmap_dump) is mapped for data_size bytes,
// the last word of the 32-byte file header just before the region; a region
// dump is restored into one heap block, whose usable size bounds it (a dump
// file may state any size, even one smaller than the region header).
inline RegionBounds region_bounds(void* region, bool mapped) {
  RegionBounds b;
  uint64_t limit;
  if (mapped) {
    limit = load_u64(static_cast<unsigned char*>(region) - 8);
  } else {
    limit = malloc_usable_size(region);
  }
  if (limit < kRegionHeaderSize) return b;
  uint64_t size = region_header(region)->region_size;
  if (size > limit) size = limit;
  if (size > UINTPTR_MAX - reinterpret_cast<uintptr_t>(region)) return b;
  b.lo = reinterpret_cast<uintptr_t>(region);
  b.hi = b.lo + size;
  return b;
}

// Pointer 0 of a restored region, or null when there is none or the pointer
// table does not lie inside the region.
inline void* region_root(void* region, const RegionBounds& b) {
  if (region == nullptr || !b.holds(region, kMinRegionSize)) return nullptr;
  const RegionHeader* h = region_header(region);
  if (h->pointer_table == nullptr || h->pointer_count == 0) return nullptr;
  if (!b.holds(h->pointer_table, kPointerSize)) return nullptr;
  return brp_get_pointer_with_number(region, 0);
}

}  // namespace vrn
