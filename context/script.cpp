// The current script: its cleaned name and the host's pointer, and the
// script's whitelist entry as the whitelist module (rules/script_entry.cpp)
// found it: that module sets the name through set_script_name, looks the
// entry up and hands it here, so that the view of a call reads both from
// the request context.
#include "context/script.h"

#include <string.h>

#include "context/settings.h"
#include "vrn.h"

namespace {

using vrn::context::kScriptNameMax;

char cur_name[kScriptNameMax];
uint64_t cur_name_len = 0;
const char* cur_name_orig = nullptr;
const void* cur_entry = nullptr;

void clear_script() {
  vrn::context::verdict_inputs_changed();
  cur_name[0] = '\0';
  cur_name_len = 0;
  cur_name_orig = nullptr;
  cur_entry = nullptr;
}

inline bool suffix_char(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

}  // namespace

namespace vrn::context {

const char* cur_php_fname() { return cur_name; }
const void* cur_script_whitelist() { return cur_entry; }
void set_cur_script_whitelist(const void* entry) {
  if (entry != cur_entry) verdict_inputs_changed();
  cur_entry = entry;
}
uint64_t cur_php_fname_len() { return cur_name_len; }
ScriptState cur_script_state() { return {cur_name, cur_name_len, cur_name_orig, cur_entry}; }
const char* cur_php_fname_orig() { return cur_name_orig; }

void cur_script_dir(char* out, const char* if_none) {
  size_t len = cur_name_len < kPathMax ? static_cast<size_t>(cur_name_len) : kPathMax - 1;
  const void* slash = memrchr(cur_name, '/', len);
  if (slash == nullptr) {
    size_t n = strnlen(if_none, kPathMax - 1);
    memcpy(out, if_none, n);
    out[n] = '\0';
    return;
  }
  size_t cut = static_cast<size_t>(static_cast<const char*>(slash) - cur_name);
  memcpy(out, cur_name, cut);
  out[cut] = '\0';
}
NameSet set_script_name(const char* name, int force) {
  if (name == nullptr) {
    clear_script();
    return NameSet::cleared;
  }
  bool is_set = cur_name_len != 0;
  if (name[0] == '[') {
    if (force == 0 || !is_set) return NameSet::kept;
    clear_script();
    return NameSet::cleared;
  }
  if (force == 0 && is_set && strcmp(cur_name, name) == 0) return NameSet::kept;
  verdict_inputs_changed();
  cur_name_orig = name;
  size_t n = strnlen(name, kScriptNameMax - 1);
  // The host may hand back the library's own buffer (to look the entry up
  // again after a reload), so source and destination may be the same.
  memmove(cur_name, name, n);
  cur_name[n] = '\0';
  vrn_extract_correct_php_script_name(cur_name);
  cur_name_len = strlen(cur_name);
  return NameSet::named;
}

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

extern "C" VRN_API void vrn_free_cur_php_fname(void) {
  vrn::context::verdict_inputs_changed();
  cur_name[0] = '\0';
  cur_name_len = 0;
  cur_name_orig = nullptr;
}

extern "C" VRN_API const char* vrn_get_cur_php_fname(void) { return cur_name; }
