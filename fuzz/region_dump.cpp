// Feeds arbitrary bytes to the region dump reader (and the mapped dump
// reader, which reads the same files' neighbours) through a file, as the
// library meets them on disk.
//
// Input: one mode byte, then the file. Mode bit 0: when the file has a
// whole region dump header and its region bytes, the harness writes the
// CRC of those bytes into the header, so that the reader gets past the
// checksum to the relocations and the region header behind it. Mode bit 1:
// the mapped dump's recorded address is replaced by one this process keeps
// free, so that the mapping lands where the file asks and its region header
// is checked. Without either bit the file is read as it is.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

const std::string& input_path() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vrn-fuzz-dump-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) abort();
    close(fd);
    return templ;
  }();
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() { unlink(input_path().c_str()); }
} remove_at_exit;

bool write_input(const uint8_t* data, size_t size) {
  FILE* f = fopen(input_path().c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// An address far from where this process maps anything (above the
// sanitizer's shadow, below the stack and the libraries).
constexpr uint64_t kFreeAddress = 0x600000000000ULL;

// Writes the CRC of the plain region bytes into a region dump's header.
void fix_crc(std::vector<uint8_t>* file) {
  if (file->size() < vrn::kDumpHeaderSize || (*file)[0] != vrn::kDumpKind) return;
  uint64_t n = vrn::load_u64(file->data() + 1);
  uint64_t m = vrn::load_u64(file->data() + 13);
  uint64_t rest = file->size() - vrn::kDumpHeaderSize;
  if (m > rest / vrn::kRelocEntrySize) return;
  uint64_t at = vrn::kDumpHeaderSize + vrn::kRelocEntrySize * m;
  if (n == 0 || n > file->size() - at) return;
  std::vector<uint8_t> plain(file->begin() + at, file->begin() + at + n);
  vrn::ScrambleState st(vrn::rules_dump_key);
  vrn::unscramble(&st, plain.data(), plain.size());
  uint32_t crc = vrn::dump_crc(plain.data(), plain.size());
  if (crc != 0) vrn::store_u32(file->data() + 9, crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t in_size) {
  if (in_size < 1 || in_size > (1u << 20)) return 0;
  const uint8_t mode = in[0];
  std::vector<uint8_t> file(in + 1, in + in_size);
  if (mode & 1) fix_crc(&file);
  if ((mode & 2) && file.size() >= vrn::kMappedHeaderSize) vrn::store_u64(file.data() + 8, kFreeAddress);
  const uint8_t* data = file.data();
  size_t size = file.size();
  if (!write_input(data, size)) return 0;
  void* region = brp_restore_dump(input_path().c_str(), vrn::rules_dump_key);
  if (region != nullptr) {
    // A restored region is a ready region of the stored size.
    (void)brp_get_region_size(region);
    free(region);
  }
  brp_region_release release = nullptr;
  void* mapped = brp_restore_mmap_dump(input_path().c_str(), &release);
  if (mapped != nullptr) release(mapped);
  return 0;
}
