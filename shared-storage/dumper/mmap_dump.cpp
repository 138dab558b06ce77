// Mapped dump files: a region already unscrambled and relocated for one
// address, used by mapping the file there.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_key.h"
#include "util/coding.h"
#include "util/kernel_read.h"
#include "util/paths.h"
#include "vrn/dump.h"

using namespace vrn;

namespace {

// Unmaps, reporting a failure the way every unmapping here does.
void unmap_reported(void* addr, size_t len) {
  if (munmap(addr, len) != 0) perror("munmap()");
}

}  // namespace

extern "C" VRN_API int brp_create_mmap_dump(const char* dump_path, const char* mapped_path) {
  if (dump_path == nullptr || mapped_path == nullptr) return -1;
  int in = open(dump_path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  RegionDumpHeader h;
  DumpRefusal why = read_dump_header(in, &h);
  if (why != DumpRefusal::kNone) {
    dump::set_refusal(why);
    close(in);
    return -1;
  }

  // The new file is made under a temporary name beside the target and
  // renamed over it only once complete, so a failed conversion never leaves
  // a file that looks good, and processes mapping the old file keep it.
  char tmp[kPathMax];
  int out = -1;
  if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", mapped_path) >= static_cast<int>(sizeof tmp)) {
    errno = ENAMETOOLONG;
  } else {
    out = mkostemp(tmp, O_CLOEXEC);
    if (out >= 0 && fchmod(out, 0644) != 0) {
      close(out);
      unlink(tmp);
      out = -1;
    }
  }
  if (out < 0) {
    perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    dump::set_refusal(DumpRefusal::kOutputFailed);
    close(in);
    return -1;
  }

  const uint64_t n = h.dump_size;
  const size_t len = static_cast<size_t>(n + kMappedHeaderSize);
  bool ok = false;
  why = DumpRefusal::kOutputFailed;
  void* map = MAP_FAILED;
  if (ftruncate(out, static_cast<off_t>(len)) != 0) {
    perror("ftruncate()");
  } else if ((map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0)) ==
             MAP_FAILED) {
    perror("mmap()");
  } else {
    uint8_t* base = static_cast<uint8_t*>(map);
    uint8_t* data = base + kMappedHeaderSize;
    MappedDumpHeader mh{};
    mh.kind = kDumpKind;
    mh.unused = 0;
    mh.mmap_ptr = reinterpret_cast<uintptr_t>(base);
    mh.data_offset = kMappedHeaderSize;
    mh.data_size = n;
    memcpy(base, &mh, sizeof mh);
    // The data bytes are already zero: the file was created empty and
    // extended by ftruncate.
    // The same checks as a restore, so that no file is made that a
    // restore of the region dump would refuse.
    uint32_t crc = 0;
    why = load_region_bytes(in, h, data, rules_dump_key, &crc);
    if (why == DumpRefusal::kNone && crc != h.dump_crc) why = DumpRefusal::kCrcMismatch;
    if (why == DumpRefusal::kNone) why = apply_relocations(in, h, data, mh.mmap_ptr + kMappedHeaderSize);
    if (why == DumpRefusal::kNone) why = check_restored_header(data, n);
    ok = why == DumpRefusal::kNone;
    why = ok ? DumpRefusal::kOutputFailed : why;  // what a later failure is
    unmap_reported(map, len);
  }
  close(in);
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (ok && rename(tmp, mapped_path) != 0) ok = false;
  if (!ok) {
    unlink(tmp);
    dump::set_refusal(why);
    return -1;
  }
  dump::set_refusal(DumpRefusal::kNone);
  return 0;
}

extern "C" VRN_API void* brp_restore_mmap_dump(const char* path,
                                               brp_region_release* release_out) {
  DumpRefusal why = DumpRefusal::kOpen;
  int fd = path == nullptr ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  const int open_errno = fd >= 0 ? 0 : path == nullptr ? EINVAL : errno;
  uint8_t raw[kMappedHeaderSize];
  MappedDumpHeader h;
  struct stat st;
  if (fd < 0) goto refused;
  why = DumpRefusal::kMappedShortHeader;
  if (read_fully(fd, raw, sizeof raw, 0) != static_cast<long long>(sizeof raw)) goto foreign;
  memcpy(&h, raw, sizeof h);
  why = h.kind != kDumpKind ? DumpRefusal::kMappedKind : DumpRefusal::kMappedAddressZero;
  if (h.kind != kDumpKind || h.mmap_ptr == 0) goto foreign;
  // The region always lies 32 bytes into the mapping, and every mapped page
  // must be backed by the file: touching a page past its end would kill the
  // process with SIGBUS.
  why = DumpRefusal::kMappedLayout;
  if (h.data_offset != kMappedHeaderSize || h.data_size == 0) goto foreign;
  why = DumpRefusal::kMappedFileShort;
  if (fstat(fd, &st) != 0 || h.data_size > uint64_t(st.st_size) ||
      uint64_t(st.st_size) - h.data_size < h.data_offset)
    goto foreign;
  {
    const size_t len = static_cast<size_t>(h.data_size + h.data_offset);
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(h.mmap_ptr));
    // The recorded address is only asked for: forcing it would replace
    // whatever this process already has there.
    void* got = mmap(want, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (got == MAP_FAILED) {
      perror("mmap()");
      close(fd);
      why = DumpRefusal::kMapFailed;
      goto refused;
    }
    close(fd);
    if (got != want) {
      // Anywhere else the pointers inside would be wrong.
      unmap_reported(got, len);
      why = DumpRefusal::kMappedElsewhere;
      goto refused;
    }
    // The file carries no checksum; its region header must at least still
    // describe the mapped bytes before anyone walks them.
    uint8_t* region = static_cast<uint8_t*>(got) + kMappedHeaderSize;
    why = check_restored_header(region, h.data_size);
    if (why != DumpRefusal::kNone) {
      unmap_reported(got, len);
      goto refused;
    }
    if (release_out != nullptr) *release_out = mmapdumpfile_free;
    dump::set_refusal(DumpRefusal::kNone);
    return region;
  }

foreign:
  close(fd);
refused:
  dump::set_refusal(why, open_errno);
  return nullptr;
}

namespace {

// End of the mapping of the file that starts at `base`, from the process's
// map; 0 when it is not found.
uintptr_t mapping_end(uintptr_t base) {
  FILE* f = fopen("/proc/self/maps", "re");
  if (f == nullptr) return 0;
  char line[4096 + 256];
  uintptr_t end = 0;
  unsigned long lo, hi, ino;
  unsigned long long off;
  char dev[32];
  unsigned long want_ino = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "%lx-%lx %*s %llx %31s %lu", &lo, &hi, &off, dev, &ino) != 5) continue;
    if (end == 0 && lo == base) {
      end = hi;
      want_ino = ino;
    } else if (end != 0 && lo == end && ino == want_ino) {
      end = hi;  // the same file's mapping, split in two
    } else if (end != 0) {
      break;
    }
  }
  fclose(f);
  return end;
}

}  // namespace

extern "C" VRN_API void mmapdumpfile_free(void* region) {
  if (region == nullptr) return;
  uint8_t* base = static_cast<uint8_t*>(region) - kMappedHeaderSize;
  MappedDumpHeader h;
  // The header is read through the kernel, which answers EFAULT where a
  // plain read would kill the process with SIGBUS: the file may have been
  // truncated in place while mapped. The length then comes from the map.
  if (read_through_kernel(&h, base, sizeof h)) {
    unmap_reported(base, static_cast<size_t>(h.data_size + h.data_offset));
    return;
  }
  const uintptr_t end = mapping_end(reinterpret_cast<uintptr_t>(base));
  if (end > reinterpret_cast<uintptr_t>(base)) unmap_reported(base, end - reinterpret_cast<uintptr_t>(base));
}

extern "C" VRN_API int stat_wrap(const char* path, struct stat* st) { return stat(path, st); }
