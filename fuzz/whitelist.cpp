// Fuzzes the whitelist readers: each input is read as a whitelist file with
// its YAML dump, then every entry is put to the whitelist test.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "rules/whitelist.h"
#include "util/atomic_file.h"
#include "vrn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  static int null_fd = -1;
  if (path.empty()) {
    char templ[] = "/tmp/vrn-fuzz-wl-XXXXXX";
    if (mkdtemp(templ) == nullptr) abort();
    path = std::string(templ) + "/rules_whitelist";
    null_fd = open("/dev/null", O_WRONLY);
  }
  if (size > (1 << 20)) return 0;
  if (!vrn::write_file_atomically(path.c_str(), data, size)) return 0;
  rules_whitelist_map map{};
  vrn_read_whitelist_from_file2(&map, path.c_str(), null_fd);
  string_map_iterator it = map_iter_();
  unsigned hits = 0;
  std::string first_key;
  while (const char* key = map_next_(&map.base, &it)) {
    if (first_key.empty()) first_key = key;
    void* entry = *static_cast<void**>(map_value_(&it));
    for (uint32_t id : {0u, 1u, 7u, 80000u, 0xFFFFFFFFu}) hits += vrn::whitelist_exempts(entry, id);
  }
  hits += vrn::whitelist_exempts(nullptr, 1);
  // The current script's entry goes with the map it came from.
  vrn_set_cur_php_fname(first_key.c_str(), &map, 1);
  hits += vrn_is_file_white_listed(7);
  vrn_free_rules_whitelist(&map);
  hits += vrn_is_file_white_listed(7);
  vrn_set_cur_php_fname(nullptr, nullptr, 0);
  (void)hits;
  // Now and then go back to the static buffer, as a host does on release.
  if (size % 7 == 0) vrn_free_wl_buffer();
  return 0;
}
