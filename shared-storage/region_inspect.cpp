// Region inspection: the numbered pointer table, sums of free and used
// bytes, block iteration, the allocation picture and the printed listing.
#include <stdio.h>
#include <string.h>

#include "shared-storage/region.h"
#include "util/coding.h"
#include "vrn/storage.h"

namespace vrn {
namespace {

constexpr uint64_t kFirstBlock = kRegionHeaderSize;

bool ready_or_report(void* region, const char* name) {
  if (region_ready(region)) return true;
  fprintf(stderr, "%s was used without init of array\n", name);
  return false;
}

// Walks the blocks in address order from the first block, as long as the
// next position holds a valid block. `fn(header)` sees each block and
// returns false to stop the walk.
template <typename Fn>
void walk_blocks(void* region, Fn fn) {
  uint64_t cur = kFirstBlock;
  for (;;) {
    if (!fn(static_cast<const BlockHeader*>(block_at(region, cur)))) return;
    uint64_t next = next_block_offset(region, cur);
    if (!valid_block_at(region, next) || next == kFirstBlock) return;
    cur = next;
  }
}

uint64_t sum_with_status(void* region, unsigned char status) {
  uint64_t sum = 0;
  // The first block's status is read without testing its mark: a region
  // never allocated from is all zero there and sums to 0.
  walk_blocks(region, [&](const BlockHeader* b) {
    if (b->block_status == status) sum += b->block_size;
    return true;
  });
  return sum;
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int brp_make_pointers_table_1(void* region, uint64_t count) {
  RegionHeader* h = region_header(region);
  if (h->pointer_table != nullptr) return 0;
  // The byte count is a signed 32-bit quantity; a count that does not fit is
  // refused instead of making a table shorter than its count.
  if (count >= (uint64_t{1} << 28)) {
    h->pointer_table = nullptr;
    return 1;
  }
  uint64_t bytes = count * kPointerSize;
  unsigned char* table = static_cast<unsigned char*>(brp_malloc_internal(region, bytes));
  if (table == nullptr) {
    h->pointer_table = nullptr;
    return 1;
  }
  memset(table, 0, bytes);
  h->pointer_table = table;
  h->pointer_count = count;
  return 0;
}

extern "C" VRN_API int brp_make_pointers_table(void* region, uint64_t count) {
  if (!ready_or_report(region, "brp_make_pointers_table")) return 1;
  return brp_make_pointers_table_1(region, count);
}

extern "C" VRN_API void* brp_get_pointer_with_number_1(void* region, uint64_t number) {
  const RegionHeader* h = region_header(region);
  if (h->pointer_table == nullptr || number >= h->pointer_count) return nullptr;
  return load_ptr(h->pointer_table + number * kPointerSize);
}

extern "C" VRN_API void* brp_get_pointer_with_number(void* region, uint64_t number) {
  if (!ready_or_report(region, "brp_get_pointer_with_number")) return nullptr;
  return brp_get_pointer_with_number_1(region, number);
}

extern "C" VRN_API void brp_set_pointer_to_number_1(void* region, uint64_t number, void* value) {
  const RegionHeader* h = region_header(region);
  if (h->pointer_table == nullptr || number >= h->pointer_count) return;
  store_ptr(h->pointer_table + number * kPointerSize, value);
}

extern "C" VRN_API void brp_set_pointer_to_number(void* region, uint64_t number, void* value) {
  if (!ready_or_report(region, "brp_set_pointer_to_number")) return;
  brp_set_pointer_to_number_1(region, number, value);
}

extern "C" VRN_API uint64_t brp_get_region_size_1(void* region) {
  return region_header(region)->region_size;
}

extern "C" VRN_API uint64_t brp_get_region_size(void* region) {
  if (!ready_or_report(region, "brp_get_region_size")) return 0;
  return brp_get_region_size_1(region);
}

extern "C" VRN_API void* brp_get_next_elem_1(void* region) {
  return region_header(region)->search_start;
}

extern "C" VRN_API void* brp_get_next_elem(void* region) {
  if (!ready_or_report(region, "brp_get_next_elem")) return nullptr;
  return brp_get_next_elem_1(region);
}

extern "C" VRN_API uint64_t brp_get_free_1(void* region) {
  return sum_with_status(region, kStatusFree);
}

extern "C" VRN_API uint64_t brp_get_free(void* region) {
  if (!ready_or_report(region, "brp_get_free")) return 0;
  return brp_get_free_1(region);
}

extern "C" VRN_API uint64_t brp_get_inuse_1(void* region) {
  return sum_with_status(region, kStatusUsed);
}

extern "C" VRN_API uint64_t brp_get_inuse(void* region) {
  if (!ready_or_report(region, "brp_get_inuse")) return 0;
  return brp_get_inuse_1(region);
}

extern "C" VRN_API void* brp_get_next_region_info_1(void* region, void* p, uint64_t* out) {
  unsigned char* base = region_base(region);
  if (p == nullptr) {
    if (!valid_block_at(region, kFirstBlock)) {
      *out = 1;
      return nullptr;
    }
    *out = reinterpret_cast<uintptr_t>(base + kFirstBlock);
    return base + kFirstPayloadOffset;
  }
  // The block of p must lie wholly inside the region, as for a release.
  uint64_t off = offset_of(region, p);
  if (off == UINT64_MAX || off < kFirstPayloadOffset ||
      !valid_block_at(region, off - kBlockHeaderSize) ||
      block_at(region, off - kBlockHeaderSize)->block_size > region_header(region)->region_size - off) {
    *out = 1;
    return nullptr;
  }
  uint64_t next = next_block_offset(region, off - kBlockHeaderSize);
  if (!valid_block_at(region, next)) next = kFirstBlock;
  *out = reinterpret_cast<uintptr_t>(base + next);
  return base + next + kBlockHeaderSize;
}

extern "C" VRN_API void* brp_get_next_region_info(void* region, void* p, uint64_t* out) {
  if (!ready_or_report(region, "brp_get_next_region_info")) return nullptr;
  return brp_get_next_region_info_1(region, p, out);
}

extern "C" VRN_API void brp_return_allocation_picture_1(void* region, char* buffer,
                                                        uint64_t length) {
  if (!valid_block_at(region, kFirstBlock)) {
    fputs("Incorrect data\n", stdout);
    return;
  }
  // Room for at least one letter and its NUL is needed; a shorter buffer
  // receives at most the NUL.
  if (buffer == nullptr || length == 0) return;
  if (length < 2) {
    buffer[0] = '\0';
    return;
  }
  uint64_t written = 0;
  walk_blocks(region, [&](const BlockHeader* b) {
    if (written > 0 && written >= length - 2) return false;
    buffer[written++] = static_cast<char>(b->block_status);
    return true;
  });
  buffer[written] = '\0';
}

extern "C" VRN_API void brp_return_allocation_picture(void* region, char* buffer,
                                                      uint64_t length) {
  if (!ready_or_report(region, "brp_return_allocation_picture")) return;
  brp_return_allocation_picture_1(region, buffer, length);
}

extern "C" VRN_API void brp_return_allocation_stdout_1(void* region) {
  if (!valid_block_at(region, kFirstBlock)) {
    fputs("Incorrect data\n", stdout);
    return;
  }
  int number = 0;
  uint64_t total = 0;
  uint64_t dirty = kRegionHeaderSize;
  walk_blocks(region, [&](const BlockHeader* b) {
    printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", ++number, b->block_status,
           static_cast<unsigned long>(b->block_size), static_cast<unsigned long>(kRegionHeaderSize),
           static_cast<unsigned long>(kBlockHeaderSize));
    total += b->block_size;
    dirty += b->block_size + kBlockHeaderSize;
    return true;
  });
  printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(total),
         static_cast<unsigned long>(dirty));
}

extern "C" VRN_API void brp_return_allocation_stdout(void* region) {
  if (!ready_or_report(region, "brp_return_allocation_stdout")) return;
  brp_return_allocation_stdout_1(region);
}
