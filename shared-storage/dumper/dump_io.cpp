// Reading steps shared by the region dump reader and the mapped-dump
// converter: header checks, the region bytes, the relocation table, the
// restored region's header; and the reason of the last refusal.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"
#include "util/checked_range.h"
#include "util/coding.h"

namespace vrn {

namespace {
DumpRefusal g_refusal = DumpRefusal::kNone;
int g_open_errno = 0;
}  // namespace

namespace dump {

DumpRefusal last_refusal() { return g_refusal; }
void set_refusal(DumpRefusal r, int open_errno) {
  g_refusal = r;
  g_open_errno = r == DumpRefusal::kOpen ? open_errno : 0;
}
int last_open_errno() { return g_open_errno; }

const char* refusal_text(DumpRefusal r) {
  switch (r) {
    case DumpRefusal::kNone: return "none";
    case DumpRefusal::kOpen: return "cannot open";
    case DumpRefusal::kShortHeader: return "short header";
    case DumpRefusal::kKind: return "kind not 28";
    case DumpRefusal::kSizeZero: return "size 0";
    case DumpRefusal::kCrcZero: return "checksum 0";
    case DumpRefusal::kRegionTooSmall: return "region smaller than a header and a block";
    case DumpRefusal::kSizeLimit: return "sizes beyond any file";
    case DumpRefusal::kFileShort: return "file shorter than its table and region";
    case DumpRefusal::kNoMemory: return "no memory";
    case DumpRefusal::kNoRegionBytes: return "no region bytes";
    case DumpRefusal::kReadError: return "read error";
    case DumpRefusal::kCrcMismatch: return "checksum mismatch";
    case DumpRefusal::kRelocShort: return "relocation table cut";
    case DumpRefusal::kRelocWordOutside: return "relocated word outside the region";
    case DumpRefusal::kRelocTargetOutside: return "relocation target outside the region";
    case DumpRefusal::kRelocOrder: return "relocations not in ascending order";
    case DumpRefusal::kRelocHeaderField: return "relocation onto a header field without a pointer";
    case DumpRefusal::kHeaderSize: return "region_size is not the restored size";
    case DumpRefusal::kHeaderSearchStart: return "search_start not at a block";
    case DumpRefusal::kHeaderFirstBlock: return "no first block inside the region";
    case DumpRefusal::kHeaderPointerTable: return "pointer table outside the region";
    case DumpRefusal::kMappedShortHeader: return "mapped header short";
    case DumpRefusal::kMappedKind: return "mapped kind not 28";
    case DumpRefusal::kMappedAddressZero: return "mmap_ptr 0";
    case DumpRefusal::kMappedLayout: return "data_offset not 32 or data_size 0";
    case DumpRefusal::kMappedFileShort: return "mapped file shorter than its header states";
    case DumpRefusal::kMapFailed: return "mmap failed";
    case DumpRefusal::kMappedElsewhere: return "mapped at another address";
    case DumpRefusal::kOutputFailed: return "mapped file not made";
  }
  return "unknown";
}

}  // namespace dump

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

DumpRefusal read_dump_header(int fd, RegionDumpHeader* out) {
  uint8_t raw[kDumpHeaderSize];
  if (read_fully(fd, raw, sizeof raw, 0) != static_cast<long long>(sizeof raw))
    return DumpRefusal::kShortHeader;
  RegionDumpHeader h;
  h.kind = raw[0];
  h.dump_size = load_u64(raw + 1);
  h.dump_crc = load_u32(raw + 9);
  h.reloc_count = load_u64(raw + 13);
  if (h.kind != kDumpKind) return DumpRefusal::kKind;
  if (h.dump_size == 0) return DumpRefusal::kSizeZero;
  if (h.dump_crc == 0) return DumpRefusal::kCrcZero;
  // A region is never smaller than its header and one block; a smaller one
  // would send every reader of its header past the block.
  if (h.dump_size < kMinRegionSize) return DumpRefusal::kRegionTooSmall;

  // The relocation table and the region must lie inside the file. Without
  // this a foreign header could ask for any amount of memory and a table
  // far past the end (offsets are kept below 2^62 so no sum overflows).
  const uint64_t limit = uint64_t(1) << 62;
  if (h.reloc_count >= limit / kRelocEntrySize || h.dump_size >= limit) return DumpRefusal::kSizeLimit;
  struct stat st;
  if (fstat(fd, &st) != 0) return DumpRefusal::kReadError;
  if (S_ISREG(st.st_mode) &&
      kDumpHeaderSize + h.reloc_count * kRelocEntrySize + h.dump_size > uint64_t(st.st_size))
    return DumpRefusal::kFileShort;
  *out = h;
  return DumpRefusal::kNone;
}

DumpRefusal load_region_bytes(int fd, const RegionDumpHeader& h, uint8_t* dst, uint8_t key,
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
      if (got < 0) return DumpRefusal::kReadError;
      if (got == 0 && off == 0) return DumpRefusal::kNoRegionBytes;
      if (static_cast<size_t>(got) < len) at_end = true;
    }
    unscramble(&st, dst + off, len);
    crc = dump_crc_update(crc, dst + off, len);
  }
  *crc_out = crc;
  return DumpRefusal::kNone;
}

namespace {

// Whether the 8-byte word at offset `word` may hold a relocated pointer as
// far as the region header is concerned: past the header, or exactly on one
// of its two pointer fields.
bool header_allows_word(uint64_t word) {
  if (word >= kRegionHeaderSize) return true;
  return word == offsetof(RegionHeader, search_start) || word == offsetof(RegionHeader, pointer_table);
}

}  // namespace

DumpRefusal apply_relocations(int fd, const RegionDumpHeader& h, uint8_t* dst, uint64_t base) {
  constexpr size_t kBatch = 1024;
  uint8_t buf[kBatch * kRelocEntrySize];
  const CheckedRange region(dst, static_cast<size_t>(h.dump_size));
  bool first = true;
  uint64_t last_word = 0;
  for (uint64_t done = 0; done < h.reloc_count;) {
    size_t count = static_cast<size_t>(std::min<uint64_t>(kBatch, h.reloc_count - done));
    size_t bytes = count * kRelocEntrySize;
    if (read_fully(fd, buf, bytes, kDumpHeaderSize + done * kRelocEntrySize) !=
        static_cast<long long>(bytes))
      return DumpRefusal::kRelocShort;
    for (size_t i = 0; i < count; ++i) {
      uint64_t word = load_u64(buf + i * kRelocEntrySize);
      uint64_t target = load_u64(buf + i * kRelocEntrySize + 8);
      if (region.at(word, 8) == nullptr) return DumpRefusal::kRelocWordOutside;
      if (region.at(target, 1) == nullptr) return DumpRefusal::kRelocTargetOutside;
      if (!first && word <= last_word) return DumpRefusal::kRelocOrder;
      if (!header_allows_word(word)) return DumpRefusal::kRelocHeaderField;
      store_u64(dst + word, base + target);
      first = false;
      last_word = word;
    }
    done += count;
  }
  return DumpRefusal::kNone;
}

DumpRefusal check_restored_header(const uint8_t* region, uint64_t n) {
  if (n < kMinRegionSize) return DumpRefusal::kRegionTooSmall;
  const CheckedRange r(region, static_cast<size_t>(n));
  RegionHeader h;
  memcpy(&h, region, sizeof h);
  if (h.region_size != n) return DumpRefusal::kHeaderSize;
  if (h.search_start != nullptr) {
    // search_start always names a block: at or after the first block, with
    // its header and more inside the region, and marked.
    const unsigned char* s = r.within(h.search_start, kBlockHeaderSize + 1);
    if (s == nullptr || s < region + kRegionHeaderSize || !has_block_mark(s))
      return DumpRefusal::kHeaderSearchStart;
    // A region that has been allocated from starts with a block that fits.
    BlockHeader first;
    memcpy(&first, region + kRegionHeaderSize, sizeof first);
    if (!has_block_mark(first.mark) || r.at(kFirstPayloadOffset, first.block_size) == nullptr)
      return DumpRefusal::kHeaderFirstBlock;
  }
  if (h.pointer_table != nullptr) {
    // The table is a payload holding pointer_count entries.
    const unsigned char* t = r.within(h.pointer_table, 0);
    if (t == nullptr || t < region + kFirstPayloadOffset ||
        h.pointer_count > (n - static_cast<uint64_t>(t - region)) / kPointerSize)
      return DumpRefusal::kHeaderPointerTable;
  }
  return DumpRefusal::kNone;
}

}  // namespace vrn
