// Region allocator: initialisation, the next-fit allocation core with lazy
// joining of free blocks, release, reallocation and the copies.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shared-storage/region.h"
#include "vrn/storage.h"

namespace vrn {
namespace {

constexpr uint64_t kFirstBlock = kRegionHeaderSize;

void not_ready(const char* what) { fputs(what, stderr); }

unsigned char* first_payload(void* region) { return region_base(region) + kFirstPayloadOffset; }

// Header of the block whose payload is p (no checks).
BlockHeader* block_of(void* p) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(p) - kBlockHeaderSize);
}

// What is wrong with a pointer handed to a releasing operation.
enum class Fault { kNone, kOutside, kGarbage, kFreedEarlier };

// Tests the block of a caller's pointer and reports the first fault found.
// The pointer is taken only when its block header lies in the block area
// (from the first block to the region's end, with room for a payload), holds
// the block mark and states a size that keeps the payload inside the region;
// nothing outside the region is read to find that out. A header that fails
// the position or size test is "corrupted, out of storage": the block would
// lie, at least in part, outside the region's storage.
Fault check_pointer(void* region, void* p) {
  const uint64_t size = region_header(region)->region_size;
  const uint64_t off = offset_of(region, p);
  if (off == UINT64_MAX || off < kFirstPayloadOffset || off >= size) {
    fprintf(stderr, "%p corrupted, out of storage\n", p);
    return Fault::kOutside;
  }
  BlockHeader* b = block_of(p);
  if (!has_block_mark(b->mark)) {
    fprintf(stderr, "%p is garbage\n", p);
    return Fault::kGarbage;
  }
  if (b->block_size > size - off) {
    fprintf(stderr, "%p corrupted, out of storage\n", p);
    return Fault::kOutside;
  }
  if (b->block_status == kStatusFree) {
    fprintf(stderr, "%p is freed earlier\n", p);
    return Fault::kFreedEarlier;
  }
  return Fault::kNone;
}

// The wiping variants abort on the first fault they report.
void check_or_abort(void* region, void* p) {
  if (check_pointer(region, p) != Fault::kNone) abort();
}

void write_block(void* region, uint64_t offset, uint64_t size, unsigned char status) {
  BlockHeader* b = block_at(region, offset);
  b->mark[0] = kBlockMark0;
  b->mark[1] = kBlockMark1;
  b->block_size = size;
  b->block_status = status;
}

// The block after `offset` if that position holds a valid block, else the
// first block.
uint64_t step(void* region, uint64_t offset, bool* wrapped) {
  uint64_t next = next_block_offset(region, offset);
  if (valid_block_at(region, next)) return next;
  *wrapped = true;
  return kFirstBlock;
}

void* first_allocation(void* region, uint64_t n) {
  RegionHeader* h = region_header(region);
  uint64_t size = h->region_size;
  if (size < kFirstPayloadOffset) return nullptr;  // header damaged
  uint64_t capacity = size - kFirstPayloadOffset;
  if (n > capacity) return nullptr;
  write_block(region, kFirstBlock, n, kStatusUsed);
  h->search_start = region_base(region) + kFirstBlock;
  if (n < capacity && capacity - n > kBlockHeaderSize) {
    uint64_t free_at = kFirstPayloadOffset + n;
    write_block(region, free_at, capacity - n - kBlockHeaderSize, kStatusFree);
    h->search_start = region_base(region) + free_at;
  }
  return first_payload(region);
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int brp_malloc_init_1(void* region, uint64_t size, int algorithm) {
  if (size < kMinRegionSize) return -1;
  RegionHeader* h = region_header(region);
  if (h->region_magic == kRegionMagic) return 0;
  memset(region, 0, size);
  h->region_size = size;
  h->alloc_alg = algorithm;
  h->region_magic = kRegionMagic;
  return 0;
}

extern "C" VRN_API int brp_malloc_init2(void* region, uint64_t size) {
  return brp_malloc_init_1(region, size, kAllocAlg0);
}

extern "C" VRN_API int brp_malloc_init3(void* region, uint64_t size) {
  return brp_malloc_init_1(region, size, kAllocAlg0);
}

extern "C" VRN_API int brp_get_alloc_alg(void* region) {
  if (region == nullptr) return -1;
  const RegionHeader* h = region_header(region);
  return h->region_magic == kRegionMagic ? h->alloc_alg : -1;
}

extern "C" VRN_API void* brp_malloc_internal(void* region, uint64_t n) {
  RegionHeader* h = region_header(region);
  h->requested_total += n;
  h->allocation_count += 1;
  if (h->search_start == nullptr) return first_allocation(region, n);

  uint64_t start = offset_of(region, h->search_start);
  if (!valid_block_at(region, start)) {
    if (!valid_block_at(region, kFirstBlock)) return nullptr;
    start = kFirstBlock;
  }
  uint64_t search = offset_of(region, h->search_start);  // block search_start points to
  uint64_t cur = start;
  int wraps = 0;
  for (;;) {
    BlockHeader* b = block_at(region, cur);
    if (b->block_status == kStatusFree && b->block_size < n) {
      bool joined = false;
      for (;;) {
        uint64_t next = next_block_offset(region, cur);
        if (!valid_block_at(region, next) || block_at(region, next)->block_status != kStatusFree)
          break;
        if (next == search) {
          h->search_start = region_base(region) + cur;
          search = cur;
        }
        b->block_size += block_at(region, next)->block_size + kBlockHeaderSize;
        joined = true;
      }
      if (joined) start = cur;
    }
    if (b->block_status == kStatusFree && b->block_size >= n) {
      if (b->block_size - n > kBlockHeaderSize) {
        write_block(region, cur + kBlockHeaderSize + n, b->block_size - n - kBlockHeaderSize,
                    kStatusFree);
        b->block_size = n;
      }
      b->block_status = kStatusUsed;
      bool ignored = false;
      h->search_start = region_base(region) + step(region, cur, &ignored);
      return region_base(region) + cur + kBlockHeaderSize;
    }
    bool wrapped = false;
    cur = step(region, cur, &wrapped);
    if (cur == start) return nullptr;
    // In a sound region the start block is met before the walk wraps a
    // second time; a damaged chain must not make the search spin.
    if (wrapped && ++wraps > 1) return nullptr;
  }
}

extern "C" VRN_API void* brp_malloc_1(void* region, uint64_t n) {
  return brp_malloc_internal(region, n);
}

extern "C" VRN_API void* brp_malloc(void* region, uint64_t n) {
  if (!region_ready(region)) {
    not_ready("malloc was used without init of array\n");
    return nullptr;
  }
  return brp_malloc_1(region, n);
}

extern "C" VRN_API void brp_free_1(void* region, void* p) {
  if (p == nullptr) return;
  if (check_pointer(region, p) != Fault::kNone) return;
  block_of(p)->block_status = kStatusFree;
}

extern "C" VRN_API void brp_free(void* region, void* p) {
  if (!region_ready(region)) {
    not_ready("free was used without init of array\n");
    return;
  }
  brp_free_1(region, p);
}

extern "C" VRN_API void brp_free_null_1(void* region, void* p) {
  if (p == nullptr) return;
  check_or_abort(region, p);
  BlockHeader* b = block_of(p);
  memset(p, 0, b->block_size);
  b->block_status = kStatusFree;
}

extern "C" VRN_API void brp_free_null(void* region, void* p) {
  if (!region_ready(region)) {
    not_ready("free_null was used without init of array\n");
    return;
  }
  brp_free_null_1(region, p);
}

extern "C" VRN_API void* brp_realloc_1(void* region, void* p, uint64_t n) {
  if (p == nullptr) return brp_malloc_internal(region, n);
  if (check_pointer(region, p) != Fault::kNone) return nullptr;
  void* fresh = brp_malloc_internal(region, n);
  if (fresh == nullptr) return nullptr;
  uint64_t old_size = block_of(p)->block_size;
  memcpy(fresh, p, n < old_size ? n : old_size);
  if (check_pointer(region, p) != Fault::kNone) return nullptr;
  block_of(p)->block_status = kStatusFree;
  return fresh;
}

extern "C" VRN_API void* brp_realloc(void* region, void* p, uint64_t n) {
  if (!region_ready(region)) {
    not_ready("realloc was used without init of array\n");
    return nullptr;
  }
  return brp_realloc_1(region, p, n);
}

extern "C" VRN_API void* brp_realloc_null_1(void* region, void* p, uint64_t n) {
  // The size is a signed 32-bit quantity; larger requests are refused rather
  // than handed a block smaller than asked.
  if (n > INT32_MAX) return nullptr;
  if (p == nullptr) {
    void* fresh = brp_malloc_internal(region, n);
    if (fresh != nullptr) memset(fresh, 0, block_of(fresh)->block_size);
    return fresh;
  }
  // A block outside the region cannot be copied from: the wiping variant
  // stops there, as it would after the copy.
  Fault f = check_pointer(region, p);
  if (f == Fault::kOutside) abort();
  if (f != Fault::kNone) return nullptr;
  void* fresh = brp_malloc_internal(region, n);
  if (fresh == nullptr) return nullptr;
  memset(fresh, 0, block_of(fresh)->block_size);
  uint64_t old_size = block_of(p)->block_size;
  memcpy(fresh, p, n < old_size ? n : old_size);
  check_or_abort(region, p);
  memset(p, 0, old_size);
  block_of(p)->block_status = kStatusFree;
  return fresh;
}

extern "C" VRN_API void* brp_realloc_null(void* region, void* p, uint64_t n) {
  if (!region_ready(region)) {
    not_ready("realloc_null was used without init of array\n");
    return nullptr;
  }
  return brp_realloc_null_1(region, p, n);
}

extern "C" VRN_API void* brp_calloc_1(void* region, int count, int size) {
  // The byte count is a signed 32-bit quantity: a negative or overflowing
  // product is refused, so no caller gets a block smaller than it asked for.
  int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(size);
  if (bytes < 0 || bytes > INT32_MAX) return nullptr;
  void* p = brp_malloc_internal(region, static_cast<uint64_t>(bytes));
  if (p != nullptr) memset(p, 0, static_cast<size_t>(bytes));
  return p;
}

extern "C" VRN_API void* brp_calloc(void* region, int count, int size) {
  if (!region_ready(region)) {
    not_ready("calloc was used without init of array\n");
    return nullptr;
  }
  return brp_calloc_1(region, count, size);
}

extern "C" VRN_API uint64_t brp_summary_allocation_size(void* region) {
  const RegionHeader* h = region_header(region);
  return kRegionHeaderSize + h->requested_total + kBlockHeaderSize * (h->allocation_count + 1);
}

namespace {

// Lengths go to brp_calloc as int; a length that does not fit is refused.
char* copy_text(void* region, const char* text, size_t len) {
  if (len >= static_cast<size_t>(INT32_MAX)) return nullptr;
  char* out = static_cast<char*>(brp_calloc(region, static_cast<int>(len + 1), 1));
  if (out != nullptr) memcpy(out, text, len);
  return out;
}

}  // namespace

// A null text or byte source has nothing to copy: the failure result.
extern "C" VRN_API char* brp_strdup(void* region, const char* text) {
  if (text == nullptr) return nullptr;
  return copy_text(region, text, strlen(text));
}

extern "C" VRN_API char* brp_strndup(void* region, const char* text, size_t max) {
  if (text == nullptr) return nullptr;
  return copy_text(region, text, strnlen(text, max));
}

extern "C" VRN_API void* brp_dup(void* region, const void* bytes, size_t length) {
  if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
  if (bytes == nullptr && length > 0) return nullptr;
  void* out = brp_calloc(region, static_cast<int>(length), 1);
  if (out != nullptr && length > 0) memcpy(out, bytes, length);
  return out;
}
