// Region dump files: writing a region with the table of its pointer words,
// and restoring it at a new address.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/scramble.h"
#include "util/coding.h"
#include "vrn/dump.h"
#include "vrn/storage.h"

namespace vrn {
namespace {

// Buffered writer over a file descriptor that remembers whether any write
// failed.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}
  void put(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      if (used_ == sizeof buf_) flush();
      size_t take = n < sizeof buf_ - used_ ? n : sizeof buf_ - used_;
      memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
    }
  }
  // Space for up to `want` bytes to be filled in place; commit() takes them.
  uint8_t* reserve(size_t* want) {
    if (used_ == sizeof buf_) flush();
    if (*want > sizeof buf_ - used_) *want = sizeof buf_ - used_;
    return buf_ + used_;
  }
  void commit(size_t n) { used_ += n; }
  void put_u64(uint64_t v) {
    uint8_t b[8];
    store_u64(b, v);
    put(b, 8);
  }
  void flush() {
    size_t off = 0;
    while (off < used_) {
      ssize_t w = write(fd_, buf_ + off, used_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        break;
      }
      off += static_cast<size_t>(w);
    }
    used_ = 0;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
  size_t used_ = 0;
  uint8_t buf_[64 * 1024];
};

// Walks the pointer words of `region` (n bytes) found by comparing it with
// `twin`: where the bytes differ, the first of the word starts i, i-1, ...,
// i-6 whose 8 bytes lie inside the region and whose value points into it is
// a pointer word. Calls found(word_offset, target_offset) for each.
template <typename F>
void scan_pointer_words(const uint8_t* region, const uint8_t* twin, uint64_t n, F&& found) {
  const uint64_t base = reinterpret_cast<uintptr_t>(region);
  uint64_t i = 0;
  while (i < n) {
    // Equal words are skipped eight bytes at a time; this changes nothing
    // in what is found, since only unequal bytes start a candidate search.
    while (i + 8 <= n && load_u64(region + i) == load_u64(twin + i)) i += 8;
    if (i >= n) break;
    if (region[i] == twin[i]) {
      ++i;
      continue;
    }
    bool hit = false;
    for (uint64_t back = 0; back <= 6 && back <= i; ++back) {
      uint64_t c = i - back;
      if (c + 8 > n) continue;
      uint64_t v = load_u64(region + c);
      if (v >= base && v - base < n) {
        found(c, v - base);
        i = c + 8;
        hit = true;
        break;
      }
    }
    if (!hit) ++i;
  }
}

// A large restored region is faulted in as it is read. Asking for huge
// pages over its 2 MiB-aligned interior makes that one fault per 2 MiB
// instead of one per 4 KiB page, which is most of the restore's cost; where
// the system offers no huge pages the advice is ignored.
void advise_huge_pages(uint8_t* block, uint64_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (n < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int brp_dump_area(void* region, void* twin, const char* path, int key) {
  if (region == nullptr) return 0;
  const uint64_t n = brp_get_region_size(region);
  if (n == 0) return 0;
  if (twin == nullptr || path == nullptr) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;

  const uint8_t* r = static_cast<const uint8_t*>(region);
  const uint8_t* t = static_cast<const uint8_t*>(twin);
  DumpWriter out(fd);
  uint8_t kind = kDumpKind;
  out.put(&kind, 1);
  out.put_u64(n);
  uint8_t crc[4];
  store_u32(crc, dump_crc(r, n));
  out.put(crc, 4);

  uint64_t count = 0;
  scan_pointer_words(r, t, n, [&](uint64_t, uint64_t) { ++count; });
  out.put_u64(count);
  scan_pointer_words(r, t, n, [&](uint64_t word, uint64_t target) {
    out.put_u64(word);
    out.put_u64(target);
  });

  // The scrambled bytes go straight into the output buffer; the caller's
  // region is left as it was.
  ScrambleState st(static_cast<uint8_t>(key));
  for (uint64_t off = 0; off < n;) {
    size_t want = static_cast<size_t>(n - off < (1u << 20) ? n - off : (1u << 20));
    uint8_t* dst = out.reserve(&want);
    scramble(&st, r + off, dst, want);
    out.commit(want);
    off += want;
  }
  out.flush();
  bool ok = !out.failed();
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

extern "C" VRN_API void* brp_restore_dump(const char* path, unsigned int key) {
  DumpRefusal why = DumpRefusal::kOpen;
  int fd = path == nullptr ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  const int open_errno = fd >= 0 ? 0 : path == nullptr ? EINVAL : errno;
  RegionDumpHeader h;
  uint8_t* block = nullptr;
  uint32_t crc = 0;
  if (fd < 0) goto refused;
  if ((why = read_dump_header(fd, &h)) != DumpRefusal::kNone) goto fail;
  block = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(h.dump_size)));
  why = DumpRefusal::kNoMemory;
  if (block == nullptr) goto fail;
  advise_huge_pages(block, h.dump_size);
  if ((why = load_region_bytes(fd, h, block, static_cast<uint8_t>(key), &crc)) != DumpRefusal::kNone) goto fail;
  why = DumpRefusal::kCrcMismatch;
  if (crc != h.dump_crc) goto fail;
  if ((why = apply_relocations(fd, h, block, reinterpret_cast<uintptr_t>(block))) != DumpRefusal::kNone) goto fail;
  if ((why = check_restored_header(block, h.dump_size)) != DumpRefusal::kNone) goto fail;
  close(fd);
  dump::set_refusal(DumpRefusal::kNone);
  return block;

fail:
  free(block);
  close(fd);
refused:
  dump::set_refusal(why, open_errno);
  return nullptr;
}
