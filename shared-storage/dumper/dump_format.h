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

// Reads and checks the header of a region dump open on fd: kind 28, N and
// CRC not 0, and a regular file long enough for the relocation table and the
// N region bytes it announces. False on a short read or any failed check.
bool read_dump_header(int fd, RegionDumpHeader* out);

// Reads the N region bytes (at 21 + 16 * M) into dst, unscrambles them with
// key and returns their CRC through crc_out. A read that yields no bytes at
// all fails; a short read leaves the rest of dst as it was (zero from the
// caller), which the CRC then rejects.
bool load_region_bytes(int fd, const RegionDumpHeader& h, uint8_t* dst, uint8_t key,
                       uint32_t* crc_out);

// Reads the M relocation entries and writes base + target_offset at
// dst + word_offset for each. An entry whose word is not wholly inside the N
// bytes or whose target is not below N, or a short read, fails (dst may then
// be partly relocated).
bool apply_relocations(int fd, const RegionDumpHeader& h, uint8_t* dst, uint64_t base);

// pread until n bytes or end of file; the count read, or -1 on an error.
long long read_fully(int fd, void* buf, size_t n, uint64_t offset);

}  // namespace vrn
