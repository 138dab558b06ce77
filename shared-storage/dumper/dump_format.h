// On-disk layouts of the two dump files, and the reading steps the region
// dump reader and the mapped-dump converter share.
//
// Region dump file (integers little-endian, no alignment):
//   OFFSET      SIZE    FIELD
//   0           1       kind, the byte 28
//   1           8       dump_size N, the region's size; never 0
//   9           4       dump_crc, CRC of the N plain region bytes; never 0
//   13          8       reloc_count M
//   21          16*M    relocation entries: word_offset (8), target_offset (8)
//   21+16*M     N       region bytes, scrambled
//
// Mapped dump file:
//   OFFSET      SIZE    FIELD
//   0           4       kind, 28
//   4           4       not used (zero from the converter, ignored)
//   8           8       mmap_ptr, the address the file must be mapped at
//   16          8       data_offset, 32
//   24          8       data_size N
//   32          N       the plain region, relocated for mmap_ptr + 32
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn {

inline constexpr uint8_t kDumpKind = 28;
inline constexpr uint64_t kDumpHeaderSize = 21;
inline constexpr uint64_t kRelocEntrySize = 16;
inline constexpr uint64_t kMappedHeaderSize = 32;

struct __attribute__((packed)) RegionDumpHeader {
  uint8_t kind;
  uint64_t dump_size;
  uint32_t dump_crc;
  uint64_t reloc_count;
};
static_assert(sizeof(RegionDumpHeader) == kDumpHeaderSize);
static_assert(offsetof(RegionDumpHeader, kind) == 0);
static_assert(offsetof(RegionDumpHeader, dump_size) == 1);
static_assert(offsetof(RegionDumpHeader, dump_crc) == 9);
static_assert(offsetof(RegionDumpHeader, reloc_count) == 13);

struct __attribute__((packed)) RelocEntry {
  uint64_t word_offset;
  uint64_t target_offset;
};
static_assert(sizeof(RelocEntry) == kRelocEntrySize);
static_assert(offsetof(RelocEntry, word_offset) == 0);
static_assert(offsetof(RelocEntry, target_offset) == 8);

struct __attribute__((packed)) MappedDumpHeader {
  uint32_t kind;
  uint32_t unused;
  uint64_t mmap_ptr;
  uint64_t data_offset;
  uint64_t data_size;
};
static_assert(sizeof(MappedDumpHeader) == kMappedHeaderSize);
static_assert(offsetof(MappedDumpHeader, kind) == 0);
static_assert(offsetof(MappedDumpHeader, unused) == 4);
static_assert(offsetof(MappedDumpHeader, mmap_ptr) == 8);
static_assert(offsetof(MappedDumpHeader, data_offset) == 16);
static_assert(offsetof(MappedDumpHeader, data_size) == 24);

// Why a dump reader refused its file. The C interface answers only null or
// -1; the reason is kept for diagnosis and for the tests, one check per
// value.
enum class DumpRefusal : uint8_t {
  kNone,
  // region dump header
  kOpen,              // the file cannot be opened
  kShortHeader,       // fewer than 21 header bytes
  kKind,              // kind byte not 28
  kSizeZero,          // dump_size 0
  kCrcZero,           // dump_crc 0
  kRegionTooSmall,    // dump_size below a region header and one block
  kSizeLimit,         // sizes no file can hold
  kFileShort,         // relocation table and region bytes not both in the file
  // region bytes
  kNoMemory,          // no memory for the region
  kNoRegionBytes,     // not one region byte could be read
  kReadError,         // a read failed
  kCrcMismatch,       // checksum of the plain bytes differs
  // relocation table
  kRelocShort,        // the table cannot be read whole
  kRelocWordOutside,  // an entry's word does not lie inside the region
  kRelocTargetOutside,  // an entry's target is not below the region's size
  kRelocOrder,        // word offsets not strictly ascending
  kRelocHeaderField,  // a word on a region header field that holds no pointer
  // the restored region's header
  kHeaderSize,          // region_size is not the restored size
  kHeaderSearchStart,   // search_start set but not at a block inside the region
  kHeaderFirstBlock,    // allocated from, but no first block that fits the region
  kHeaderPointerTable,  // pointer table set but its entries not inside the region
  // mapped dump files
  kMappedShortHeader,  // fewer than 32 header bytes
  kMappedKind,         // kind not 28
  kMappedAddressZero,  // mmap_ptr 0
  kMappedLayout,       // data_offset not 32, or data_size 0
  kMappedFileShort,    // the file holds fewer bytes than the header states
  kMapFailed,          // mmap refused
  kMappedElsewhere,    // the mapping did not land at mmap_ptr
  // the converter's output
  kOutputFailed,       // the mapped file could not be made
};

namespace dump {
// The reason of the last refusal of this process's restores and the
// converter; kNone after one that succeeded.
DumpRefusal last_refusal();
// With kOpen, `open_errno` is the errno of the open that failed.
void set_refusal(DumpRefusal r, int open_errno = 0);
// The errno of the failed open when the last refusal is kOpen, else 0.
int last_open_errno();
// A constant text naming the reason, for messages.
const char* refusal_text(DumpRefusal r);
}  // namespace dump

// Reads and checks the header of a region dump open on fd: kind 28, N and
// CRC not 0, and a regular file long enough for the relocation table and the
// N region bytes it announces.
DumpRefusal read_dump_header(int fd, RegionDumpHeader* out);

// Reads the N region bytes (at 21 + 16 * M) into dst, unscrambles them with
// key and returns their CRC through crc_out. A read that yields no bytes at
// all fails; a short read leaves the rest of dst as it was (zero from the
// caller), which the CRC then rejects.
DumpRefusal load_region_bytes(int fd, const RegionDumpHeader& h, uint8_t* dst, uint8_t key,
                              uint32_t* crc_out);

// Reads the M relocation entries and writes base + target_offset at
// dst + word_offset for each. The checksum covers the region bytes but not
// this table, so every entry is tested before it is applied: its word wholly
// inside the N bytes, its target below N, its word offset above the one
// before it (the writer's order), and, inside the region header, its word on
// one of the two pointer fields (search_start, pointer_table). A failed test
// or a short read fails (dst may then be partly relocated).
DumpRefusal apply_relocations(int fd, const RegionDumpHeader& h, uint8_t* dst, uint64_t base);

// Tests that the header of a restored region of n bytes lying at `region`
// (relocated there) still describes those bytes: region_size is n;
// search_start, when set, is a block inside the region and the first block
// is there with a size that keeps it inside; the pointer table, when set,
// is a payload whose pointer_count entries lie inside the region. Reads the
// region header and the first block header only.
DumpRefusal check_restored_header(const uint8_t* region, uint64_t n);

// pread until n bytes or end of file; the count read, or -1 on an error.
long long read_fully(int fd, void* buf, size_t n, uint64_t offset);

}  // namespace vrn
