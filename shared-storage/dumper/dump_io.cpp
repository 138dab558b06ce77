// Reading steps shared by the region dump reader and the mapped-dump
// converter: header checks, the region bytes, the relocation table.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"
#include "util/coding.h"

namespace vrn {

long long read_fully(int fd, void* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<uint8_t*>(buf) + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long long>(got);
}

bool read_dump_header(int fd, RegionDumpHeader* out) {
  uint8_t raw[kDumpHeaderSize];
  if (read_fully(fd, raw, sizeof raw, 0) != static_cast<long long>(sizeof raw)) return false;
  RegionDumpHeader h;
  h.kind = raw[0];
  h.dump_size = load_u64(raw + 1);
  h.dump_crc = load_u32(raw + 9);
  h.reloc_count = load_u64(raw + 13);
  if (h.kind != kDumpKind || h.dump_size == 0 || h.dump_crc == 0) return false;
  // A region is never smaller than its header and one block; a smaller one
  // would send every reader of its header past the block.
  if (h.dump_size < kMinRegionSize) return false;

  // The relocation table and the region must lie inside the file. Without
  // this a foreign header could ask for any amount of memory and a table
  // far past the end (offsets are kept below 2^62 so no sum overflows).
  const uint64_t limit = uint64_t(1) << 62;
  if (h.reloc_count >= limit / kRelocEntrySize || h.dump_size >= limit) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) &&
      kDumpHeaderSize + h.reloc_count * kRelocEntrySize + h.dump_size > uint64_t(st.st_size))
    return false;
  *out = h;
  return true;
}

bool load_region_bytes(int fd, const RegionDumpHeader& h, uint8_t* dst, uint8_t key,
                       uint32_t* crc_out) {
  // Pieces small enough to stay in cache between the read, the unscrambling
  // and the checksum.
  constexpr uint64_t kPiece = 256 * 1024;
  const uint64_t start = kDumpHeaderSize + h.reloc_count * kRelocEntrySize;
  ScrambleState st(key);
  uint32_t crc = 0;
  bool at_end = false;
  for (uint64_t off = 0; off < h.dump_size; off += kPiece) {
    size_t len = static_cast<size_t>(std::min(kPiece, h.dump_size - off));
    if (!at_end) {
      long long got = read_fully(fd, dst + off, len, start + off);
      if (got < 0) return false;
      if (got == 0 && off == 0) return false;  // no region bytes at all
      if (static_cast<size_t>(got) < len) at_end = true;
    }
    unscramble(&st, dst + off, len);
    crc = dump_crc_update(crc, dst + off, len);
  }
  *crc_out = crc;
  return true;
}

bool apply_relocations(int fd, const RegionDumpHeader& h, uint8_t* dst, uint64_t base) {
  constexpr size_t kBatch = 1024;
  uint8_t buf[kBatch * kRelocEntrySize];
  const uint64_t n = h.dump_size;
  for (uint64_t done = 0; done < h.reloc_count;) {
    size_t count = static_cast<size_t>(std::min<uint64_t>(kBatch, h.reloc_count - done));
    size_t bytes = count * kRelocEntrySize;
    if (read_fully(fd, buf, bytes, kDumpHeaderSize + done * kRelocEntrySize) !=
        static_cast<long long>(bytes))
      return false;
    for (size_t i = 0; i < count; ++i) {
      uint64_t word = load_u64(buf + i * kRelocEntrySize);
      uint64_t target = load_u64(buf + i * kRelocEntrySize + 8);
      if (n < 8 || word > n - 8 || target >= n) return false;
      store_u64(dst + word, base + target);
    }
    done += count;
  }
  return true;
}

}  // namespace vrn
