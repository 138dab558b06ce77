// The current script: its cleaned name, the host's pointer and the script's
// whitelist entry.
#include "context/script.h"

#include <string.h>

#include "containers/string_map.h"
#include "rules/global_copy.h"
#include "vrn.h"

namespace {

using vrn::context::kScriptNameMax;

char cur_name[kScriptNameMax];
uint64_t cur_name_len = 0;
const char* cur_name_orig = nullptr;
const void* cur_whitelist = nullptr;

void clear_script() {
  cur_name[0] = '\0';
  cur_name_len = 0;
  cur_name_orig = nullptr;
  cur_whitelist = nullptr;
}

inline bool suffix_char(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

// The whitelist entry stored under the current name in `map`, or in the
// loaded rules copy's whitelist when `map` is null.
const void* find_script_whitelist(string_map_base* map) {
  if (map == nullptr) {
    vrn::rules_root* root = vrn::global_copy::root();
    if (root != nullptr) map = &root->whitelist.base;
  }
  if (map == nullptr) return nullptr;
  // A whitelist map is the typed map of pointer values; its value may lie
  // unaligned in a restored region, so it is copied out.
  auto* typed = reinterpret_cast<vrn::string_map<void*>*>(map);
  void* entry = nullptr;
  if (!vrn::map_load_value(typed, cur_name, &entry)) return nullptr;
  return entry;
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

extern "C" VRN_API void vrn_set_cur_php_fname(const char* name, string_map_base* map, int force) {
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
  cur_whitelist = find_script_whitelist(map);
}

extern "C" VRN_API void vrn_free_cur_php_fname(void) {
  cur_name[0] = '\0';
  cur_name_len = 0;
  cur_name_orig = nullptr;
}

extern "C" VRN_API const char* vrn_get_cur_php_fname(void) { return cur_name; }
