// Shared by the harnesses that load rules regions: turning a fuzz input into
// a well-formed region dump, and the lookups asked of a copy that loads.
//
// Input: u32 M, then M entries (u64 word_offset, u64 target_offset), then
// the region bytes. Entries outside the region are dropped.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules/global_copy.h"
#include "shared-storage/dumper/dump_crc.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/dumper/scramble.h"
#include "util/coding.h"
#include "vrn.h"

namespace fuzz_rules {

// A temporary data directory with its lock file, made the library's data
// directory; standard output goes to nothing (the listings print there).
// The files named in `files` are removed with it.
struct DataDir {
  std::string root;
  std::vector<std::string> files;
  explicit DataDir(const char* tag) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vrn-fuzz-" + tag + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) abort();
    root = templ;
    FILE* f = fopen(path(".vrn-lock").c_str(), "wb");
    if (f == nullptr) abort();
    fclose(f);
    if (vrn_set_data_directory(root.c_str()) != 0) abort();
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 1) < 0) abort();
    close(null);
  }
  ~DataDir() {
    for (const std::string& f : files) unlink(f.c_str());
    unlink(path(".vrn-lock").c_str());
    rmdir(root.c_str());
  }
  std::string path(const char* name) const { return root + "/" + name; }
};

inline bool stored_map_get(vrn::stored_map* m, const char* key) {
  return m != nullptr && map_get_(&m->base, key) != nullptr;
}

// The lookups over the loaded copy that read its maps, sets and lists.
inline void ask_lookups() {
  (void)vrn_get_current_db_sig();
  (void)vrn_get_rule_count();
  char out[3];
  for (const char* f : {"fopen", "eval", "system", ""}) (void)vrn_is_function_hooked(f, out);
  (void)vrn_is_eval_in_func_list();
  for (const char* p : {"/var/www/index.php", "/.htaccess", "x"})
    (void)vrn_target_detection_by_map_reverse(p, vrn::global_copy::target_map());
  if (stored_map_get(vrn::global_copy::domain_map(), "example.com") ||
      stored_map_get(vrn::global_copy::aux_func_dict(), "mail"))
    (void)vrn_get_current_db_sig();
  vrn_print_func_dict_letter();
  vrn_print_func_dict();
  vrn_print_groups_dict();
  fflush(stdout);
}

// Reads what a load, refused or not, tells the host: the reason of a refusal
// (formed from the refused file's own fields) and the files loaded.
inline size_t read_load_outcome() {
  size_t n = strlen(vrn_last_load_error());
  for (int i = 0; i < vrn_rule_file_count(); ++i) n += strlen(vrn_rule_file_path(i));
  return n;
}

// Writes the input as a region dump with a correct checksum, scrambled, to
// `path`. False when the input gives no region or the file cannot be written.
inline bool write_region_dump(const uint8_t* data, size_t size, const char* path) {
  if (size < 4 || size > (1u << 20)) return false;
  uint64_t m = vrn::load_u32(data);
  if (m > (size - 4) / 16) m = (size - 4) / 16;
  const uint8_t* region = data + 4 + 16 * m;
  uint64_t n = size - 4 - 16 * m;
  if (n == 0) return false;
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
  if (crc == 0) return false;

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

  FILE* f = fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
  if (fclose(f) != 0 || !ok) return false;

  return true;
}

}  // namespace fuzz_rules
