// Loads arbitrary rules regions through vrn_make_global_copy. The input is a
// relocation list and the plain bytes of a region; the harness turns it into
// a well-formed region dump (correct checksum, scrambled) so that every run
// gets past the dump reader and exercises what the loader does with the
// records: the root, the whitelist member and the walk over everything a
// lookup follows. A copy that loads is then asked the lookups that read its
// maps, sets and lists (the ones that run no stored pattern: PCRE runs a
// compiled pattern's code as it finds it).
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
  fuzz_rules::DataDir base{"copy"};
  std::string dump = base.path("input.rules");
  Dir() { base.files = {dump}; }
};

Dir& dir() {
  static Dir d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_rules::write_region_dump(data, size, dir().dump.c_str())) return 0;
  global_copy_options opts{dir().dump.c_str(), nullptr};
  int rc = vrn_make_global_copy(&opts);
  (void)fuzz_rules::read_load_outcome();
  if (rc == 0) fuzz_rules::ask_lookups();
  vrn_free_global_copy();
  return 0;
}
