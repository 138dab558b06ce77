// Feeds arbitrary bytes to the region dump reader (and the mapped dump
// reader, which reads the same files' neighbours) through a file, as the
// library meets them on disk.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "shared-storage/dumper/dump_key.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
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
