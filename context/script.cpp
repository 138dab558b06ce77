// The current script: its cleaned name, the host's pointer and the script's
// whitelist entry.
#include "context/script.h"

#include <string.h>

#include "containers/string_map.h"
#include "rules/global_copy.h"
#include "rules/whitelist.h"
#include "vrn.h"

namespace {

using vrn::context::kScriptNameMax;

char cur_name[kScriptNameMax];
uint64_t cur_name_len = 0;
const char* cur_name_orig = nullptr;
const void* cur_whitelist = nullptr;
// The map the host named for the lookup, or null when the entry comes from
// the loaded rules copy's whitelist. Only compared with, never read, unless
// the whitelist module reports that very map as changed.
rules_whitelist_map* cur_whitelist_map = nullptr;

void clear_script() {
  cur_name[0] = '\0';
  cur_name_len = 0;
  cur_name_orig = nullptr;
  cur_whitelist = nullptr;
  cur_whitelist_map = nullptr;
}

inline bool suffix_char(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

// The map the current entry is looked up in: `map`, or the loaded rules
// copy's whitelist when `map` is null (none when no copy is loaded).
vrn::whitelist_map* entry_map(rules_whitelist_map* map) {
  if (map != nullptr) return vrn::internal_map(map);
  vrn::rules_root* root = vrn::global_copy::root();
  return root != nullptr ? &root->whitelist : nullptr;
}

// The whitelist entry stored under the current name, or null.
const void* find_script_whitelist(rules_whitelist_map* map) {
  vrn::whitelist_map* typed = entry_map(map);
  if (typed == nullptr) return nullptr;
  // The value may lie unaligned in a restored region, so it is copied out.
  void* entry = nullptr;
  if (!vrn::map_load_value(typed, cur_name, &entry)) return nullptr;
  return entry;
}

// A whitelist map's entries were replaced or released. When it is the map
// the current entry came from, the entry is looked up again, so that it
// never points at bytes that were freed or now hold another record; with
// no name set there is nothing to look up and the entry goes.
void on_whitelist_change(const vrn::whitelist_map* changed) {
  if (changed == nullptr || changed != entry_map(cur_whitelist_map)) return;
  cur_whitelist = cur_name_len != 0 ? find_script_whitelist(cur_whitelist_map) : nullptr;
}

}  // namespace

namespace vrn::context {

const char* cur_php_fname() { return cur_name; }
uint64_t cur_php_fname_len() { return cur_name_len; }
const char* cur_php_fname_orig() { return cur_name_orig; }

const void* cur_script_whitelist() { return cur_whitelist; }

}  // namespace vrn::context

extern "C" VRN_API void vrn_extract_correct_php_script_name(char* name) {
  if (name == nullptr) return;
  char* colon = strchr(name, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  if (colon == name) return;
  char* last = colon - 1;
  if (!suffix_char(*last)) return;
  // Walk back over the "(digits) " run; cut only when it starts with "(".
  for (char* p = last - 1; p >= name; --p) {
    if (!suffix_char(*p)) {
      if (p[1] == '(') p[1] = '\0';
      return;
    }
  }
}

extern "C" VRN_API void vrn_set_cur_php_fname(const char* name, rules_whitelist_map* map,
                                              int force) {
  vrn::set_whitelist_change_hook(&on_whitelist_change);
  if (name == nullptr) {
    clear_script();
    return;
  }
  bool is_set = cur_name_len != 0;
  if (name[0] == '[') {
    if (force != 0 && is_set) clear_script();
    return;
  }
  if (force == 0 && is_set && strcmp(cur_name, name) == 0) return;
  cur_name_orig = name;
  size_t n = strnlen(name, kScriptNameMax - 1);
  // The host may hand back the library's own buffer (to look the entry up
  // again after a reload), so source and destination may be the same.
  memmove(cur_name, name, n);
  cur_name[n] = '\0';
  vrn_extract_correct_php_script_name(cur_name);
  cur_name_len = strlen(cur_name);
  cur_whitelist_map = map;
  cur_whitelist = find_script_whitelist(map);
}

extern "C" VRN_API void vrn_free_cur_php_fname(void) {
  cur_name[0] = '\0';
  cur_name_len = 0;
  cur_name_orig = nullptr;
}

extern "C" VRN_API const char* vrn_get_cur_php_fname(void) { return cur_name; }
