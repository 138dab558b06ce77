// Loads arbitrary rules regions through vrn_make_global_copy. The input is a
// relocation list and the plain bytes of a region; the harness turns it into
// a well-formed region dump (correct checksum, scrambled) so that every run
// gets past the dump reader and exercises what the loader does with the
// records: the root, the whitelist member and the walk over every stored
// pattern.
//
// Input: u32 M, then M entries (u64 word_offset, u64 target_offset), then
// the region bytes. Entries outside the region are dropped.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

struct Dir {
  std::string root, dump;
  Dir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vrn-fuzz-copy-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) abort();
    root = templ;
    dump = root + "/input.rules";
    FILE* f = fopen((root + "/.vrn-lock").c_str(), "wb");
    if (f == nullptr) abort();
    fclose(f);
    if (vrn_set_data_directory(root.c_str()) != 0) abort();
  }
  ~Dir() {
    unlink(dump.c_str());
    unlink((root + "/.vrn-lock").c_str());
    rmdir(root.c_str());
  }
};

Dir& dir() {
  static Dir d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  uint64_t m = vrn::load_u32(data);
  if (m > (size - 4) / 16) m = (size - 4) / 16;
  const uint8_t* region = data + 4 + 16 * m;
  uint64_t n = size - 4 - 16 * m;
  if (n == 0) return 0;
  std::vector<std::pair<uint64_t, uint64_t>> relocs;
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t w = vrn::load_u64(data + 4 + 16 * i);
    uint64_t t = vrn::load_u64(data + 12 + 16 * i);
    if (w <= n && n - w >= 8 && t < n) relocs.emplace_back(w, t);
  }
  std::sort(relocs.begin(), relocs.end());
  relocs.erase(std::unique(relocs.begin(), relocs.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               relocs.end());
  uint32_t crc = vrn::dump_crc(region, n);
  if (crc == 0) return 0;

  std::string file(21 + 16 * relocs.size() + n, '\0');
  file[0] = 28;
  vrn::store_u64(file.data() + 1, n);
  vrn::store_u32(file.data() + 9, crc);
  vrn::store_u64(file.data() + 13, relocs.size());
  for (size_t i = 0; i < relocs.size(); ++i) {
    vrn::store_u64(file.data() + 21 + 16 * i, relocs[i].first);
    vrn::store_u64(file.data() + 29 + 16 * i, relocs[i].second);
  }
  vrn::ScrambleState st(vrn::rules_dump_key);
  vrn::scramble(&st, region, reinterpret_cast<uint8_t*>(file.data()) + 21 + 16 * relocs.size(), n);

  FILE* f = fopen(dir().dump.c_str(), "wb");
  if (f == nullptr) return 0;
  bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
  if (fclose(f) != 0 || !ok) return 0;

  global_copy_options opts{dir().dump.c_str(), nullptr};
  if (vrn_make_global_copy(&opts) == 0) (void)vrn_get_current_db_sig();
  vrn_free_global_copy();
  return 0;
}
