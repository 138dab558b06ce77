// Loads arbitrary rules regions as a mapped dump, the way a worker finds
// them in the data directory: the input (a relocation list and the plain
// bytes of a region) becomes a well-formed region dump ".rules" (correct
// checksum, scrambled), the library's converter makes the mapped dump
// ".rulesdump" beside it, and vrn_make_global_copy chooses the mapped one,
// maps it where it was relocated for and walks it (falling back to the
// region dump when the mapped one is refused). A copy that loads is asked
// the lookups that read its maps, sets and lists.
//
// Input: u32 M, then M entries (u64 word_offset, u64 target_offset), then
// the region bytes. Entries outside the region are dropped.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"
#include "rules/global_copy.h"
#include "util/coding.h"
#include "vrn.h"
#include "fuzz/rules_input.h"

namespace {

struct Dir {
  fuzz_rules::DataDir base{"mapped"};
  std::string dump = base.path(".rules");
  std::string mapped = base.path(".rulesdump");
  Dir() { base.files = {dump, mapped}; }
};

Dir& dir() {
  static Dir d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_rules::write_region_dump(data, size, dir().dump.c_str())) return 0;
  unlink(dir().mapped.c_str());
  // The converter refuses what the dump reader refuses; then only the
  // region dump is there to load.
  (void)brp_create_mmap_dump(dir().dump.c_str(), dir().mapped.c_str());
  int rc = vrn_make_global_copy(nullptr);
  (void)fuzz_rules::read_load_outcome();
  if (rc == 0) fuzz_rules::ask_lookups();
  vrn_free_global_copy();
  return 0;
}
