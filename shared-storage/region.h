// Layout of a region: a heap inside one caller-provided memory block.
//
// Region header, 56 bytes at the region's start (little-endian, packed):
//   OFFSET  SIZE  FIELD
//        0     4  alloc_alg         signed; 0 is the only algorithm
//        4     4  region_magic      signed; kRegionMagic once initialised
//        8     8  region_size       whole region in bytes, header included
//       16     8  search_start      block where the next search begins, or null
//       24     8  pointer_table     payload of the numbered pointer table, or null
//       32     8  requested_total   sum of every size asked of the allocation core
//       40     8  allocation_count  number of requests made of the allocation core
//       48     8  pointer_count     entries of the pointer table
//
// Blocks follow from offset 56 to the region's end, with no gaps and no
// alignment. Each is an 11-byte header and its payload:
//   OFFSET  SIZE  FIELD
//        0     2  mark              'B' 'R'
//        2     8  block_size        payload size
//       10     1  block_status      'U' in use, 'F' free
//       11     n  payload           what the caller gets a pointer to
//
// Every stored field is reached through these packed structs (or the helpers
// of util/coding.h), never through a cast to an aligned type.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vrn {

static_assert(sizeof(void*) == 8, "regions store 8-byte pointers");

inline constexpr int32_t kRegionMagic = 12345;
inline constexpr int32_t kAllocAlg0 = 0;
inline constexpr uint64_t kRegionHeaderSize = 56;
inline constexpr uint64_t kBlockHeaderSize = 11;
// Offset of the first payload: region header + first block header.
inline constexpr uint64_t kFirstPayloadOffset = kRegionHeaderSize + kBlockHeaderSize;  // 67
// Smallest region that can be initialised.
inline constexpr uint64_t kMinRegionSize = kFirstPayloadOffset + 1;  // 68
inline constexpr unsigned char kBlockMark0 = 'B';  // 0x42
inline constexpr unsigned char kBlockMark1 = 'R';  // 0x52
inline constexpr unsigned char kStatusUsed = 'U';  // 0x55
inline constexpr unsigned char kStatusFree = 'F';  // 0x46
inline constexpr uint64_t kPointerSize = 8;         // one pointer table entry

struct __attribute__((packed)) RegionHeader {
  int32_t alloc_alg;
  int32_t region_magic;
  uint64_t region_size;
  unsigned char* search_start;
  unsigned char* pointer_table;
  uint64_t requested_total;
  uint64_t allocation_count;
  uint64_t pointer_count;
};
static_assert(sizeof(RegionHeader) == 56);
static_assert(offsetof(RegionHeader, alloc_alg) == 0);
static_assert(offsetof(RegionHeader, region_magic) == 4);
static_assert(offsetof(RegionHeader, region_size) == 8);
static_assert(offsetof(RegionHeader, search_start) == 16);
static_assert(offsetof(RegionHeader, pointer_table) == 24);
static_assert(offsetof(RegionHeader, requested_total) == 32);
static_assert(offsetof(RegionHeader, allocation_count) == 40);
static_assert(offsetof(RegionHeader, pointer_count) == 48);
static_assert(sizeof(RegionHeader) == kRegionHeaderSize);

struct __attribute__((packed)) BlockHeader {
  unsigned char mark[2];
  uint64_t block_size;
  unsigned char block_status;
};
static_assert(sizeof(BlockHeader) == 11);
static_assert(offsetof(BlockHeader, mark) == 0);
static_assert(offsetof(BlockHeader, block_size) == 2);
static_assert(offsetof(BlockHeader, block_status) == 10);
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);

inline RegionHeader* region_header(void* region) { return static_cast<RegionHeader*>(region); }
inline const RegionHeader* region_header(const void* region) {
  return static_cast<const RegionHeader*>(region);
}

// A region is ready once initialised for algorithm 0.
inline bool region_ready(const void* region) {
  if (region == nullptr) return false;
  const RegionHeader* h = region_header(region);
  return h->region_magic == kRegionMagic && h->alloc_alg == kAllocAlg0;
}

inline unsigned char* region_base(void* region) { return static_cast<unsigned char*>(region); }
inline BlockHeader* block_at(void* region, uint64_t offset) {
  return reinterpret_cast<BlockHeader*>(region_base(region) + offset);
}
inline bool has_block_mark(const unsigned char* q) {
  return q[0] == kBlockMark0 && q[1] == kBlockMark1;
}

// True when a block lies at `offset`: inside the region, more than a block
// header's worth of bytes left before the end, and the mark present.
inline bool valid_block_at(const void* region, uint64_t offset) {
  uint64_t size = region_header(region)->region_size;
  if (offset >= size || size - offset <= kBlockHeaderSize) return false;
  return has_block_mark(static_cast<const unsigned char*>(region) + offset);
}

// Offset of the position right after the block at `offset`, or UINT64_MAX
// when its stored size runs past any possible end.
inline uint64_t next_block_offset(const void* region, uint64_t offset) {
  const BlockHeader* b =
      reinterpret_cast<const BlockHeader*>(static_cast<const unsigned char*>(region) + offset);
  uint64_t sz = b->block_size;
  uint64_t after = offset + kBlockHeaderSize;
  if (sz > UINT64_MAX - after) return UINT64_MAX;
  return after + sz;
}

// Offset of a pointer inside the region, or UINT64_MAX when it lies below it.
inline uint64_t offset_of(const void* region, const void* p) {
  uintptr_t base = reinterpret_cast<uintptr_t>(region);
  uintptr_t q = reinterpret_cast<uintptr_t>(p);
  return q < base ? UINT64_MAX : static_cast<uint64_t>(q - base);
}

}  // namespace vrn
