// The host's accessors over the function dictionaries of the rules copy, the
// listings it prints for diagnostics, and the parameter check.
//
// A function descriptor is the 3-byte value stored under a PHP function name
// in func_dict: byte 0 the function's letter (its one-character text is a
// key of letter_names, whose values are inline NUL-terminated names), byte 1
// a code byte for the host, byte 2 the parameter flags as "0" + flags.
//
// The maps and lists lie in the loaded region and are read in place; their
// pointers were checked to lie inside it when the copy was loaded. Lookups
// record their answer in the map's last_found, as every typed lookup does.
#include <ctype.h>
#include <pcre.h>
#include <stdio.h>
#include <string.h>

#include "containers/string_map.h"
#include "context/call_view.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "util/pcre_run.h"
#include "vrn/context.h"
#include "vrn/map.h"
#include "vrn/recognizer.h"
#include "vrn/util.h"

namespace vrn {
namespace {

constexpr int kParamCheckPatterns = 0x4;
constexpr int kParamCheckDomains = 0x2;
// Parameters of this recorded length or shorter are not run through the
// parameter patterns, respectively not looked up in the domain map.
constexpr size_t kMinPatternParamLength = 1;
constexpr size_t kMinDomainParamLength = 4;
// vrn_extract_domain_name writes at most 255 characters and a terminator.
constexpr size_t kDomainBufferSize = 256;

// The descriptor stored under `name` in `dict`, or null.
const unsigned char* descriptor_of(stored_map* dict, const char* name) {
  return static_cast<const unsigned char*>(static_cast<void*>(map_get(dict, name)));
}

// The inline name stored under the one-character key `letter`, or null.
const char* letter_name(stored_map* letters, unsigned char letter) {
  const char key[2] = {static_cast<char>(letter), '\0'};
  return static_cast<const char*>(static_cast<void*>(map_get(letters, key)));
}

// Calls fn(key, value) for every entry of `m` in the map's iteration order.
template <class Fn>
void for_each_entry(stored_map* m, Fn fn) {
  string_map_iterator it = map_iter_();
  while (const char* key = map_next_(&m->base, &it)) {
    fn(key, static_cast<const unsigned char*>(static_cast<void*>(map_value(m, &it))));
  }
}

void mark_hit(char* letter) {
  *letter = static_cast<char>(toupper(static_cast<unsigned char>(*letter)));
}

// True when a parameter of the call matches one of the parameter patterns
// (a run that cannot decide counts as a match); a matching pattern marked
// for log mode switches the thread's RCE logger to log mode.
bool parameter_pattern_hit(const context::CallView& call, const param_pattern* patterns) {
  for (int i = 0; i < call.count; ++i) {
    const context::CallText& value = call.param(i);
    if (value.len <= kMinPatternParamLength) continue;
    for (const param_pattern* p = patterns; p != nullptr; p = p->next) {
      if (p->pattern_size <= 0) continue;
      int rc = pcre_run(p->pattern, p->pattern_extra, value.ptr, value.len,
                        PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE);
      if (pcre_holds(rc, true)) {
        if (p->log_mode == 1) vrn_set_logger_rce();
        return true;
      }
    }
  }
  return false;
}

// True when the host name of a parameter of the call is a key of the
// domain map.
bool domain_hit(const context::CallView& call, stored_map* domains) {
  char domain[kDomainBufferSize];
  memset(domain, 0, sizeof domain);
  for (int i = 0; i < call.count; ++i) {
    if (call.param(i).len <= kMinDomainParamLength) continue;
    vrn_extract_domain_name(call.param(i).ptr, domain);
    if (map_get(domains, domain) != nullptr) return true;
  }
  return false;
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API char* vrn_is_function_hooked(const char* name, char* out) {
  stored_map* dict = global_copy::func_dict();
  if (dict == nullptr || name == nullptr || out == nullptr) return nullptr;
  const unsigned char* d = descriptor_of(dict, name);
  if (d == nullptr) return nullptr;
  memcpy(out, d, kFuncDescriptorSize);
  return out;
}

extern "C" VRN_API int vrn_get_params_flags(const char* descriptor) {
  if (descriptor == nullptr) return 0;
  return static_cast<signed char>(descriptor[kDescriptorParamFlags]) - '0';
}

extern "C" VRN_API int vrn_is_eval_in_func_list(void) {
  stored_map* dict = global_copy::func_dict();
  if (dict == nullptr) return 1;
  return map_get(dict, "eval") != nullptr ? 1 : 0;
}

extern "C" VRN_API rules_root* vrn_get_global_data(void) { return global_copy::root(); }

extern "C" VRN_API uint32_t vrn_make_anyop_old(int a, int b) {
  return 1u | (static_cast<uint32_t>(a) & 0xFFu) << 16 | (static_cast<uint32_t>(b) & 0xFFu) << 24;
}

extern "C" VRN_API void vrn_print_func_dict_letter(void) {
  rules_root* root = global_copy::root();
  stored_map* dict = global_copy::func_dict();
  if (root == nullptr || dict == nullptr) return;
  for_each_entry(dict, [](const char* name, const unsigned char* d) {
    printf("%c\t%s\n", d[kDescriptorLetter], name);
  });
  for_each_entry(&root->letter_names, [dict](const char* key, const unsigned char* value) {
    const char* name = reinterpret_cast<const char*>(value);
    if (map_get(dict, name) == nullptr) printf("%c\t%s\n", key[0], name);
  });
}

extern "C" VRN_API void vrn_print_func_dict(void) {
  rules_root* root = global_copy::root();
  stored_map* dict = global_copy::func_dict();
  if (root == nullptr || dict == nullptr) return;
  bool listed[256] = {};
  for_each_entry(dict, [root, &listed](const char* name, const unsigned char* d) {
    unsigned char letter = d[kDescriptorLetter];
    if (listed[letter]) return;
    const char* group = letter_name(&root->letter_names, letter);
    printf("%c\t%s\n", letter, group != nullptr ? group : name);
    listed[letter] = true;
  });
}

extern "C" VRN_API void vrn_print_groups_dict(void) {
  rules_root* root = global_copy::root();
  if (root == nullptr) return;
  for (const rule_chain* c = root->chains; c != nullptr; c = c->next) {
    if (c->any_chain == 0) continue;
    printf("%d\t%s\n", static_cast<int>(c->chain_id), c->name != nullptr ? c->name : "");
  }
}

extern "C" VRN_API void vrn_param_check(char* letter, int64_t unused, int flags) {
  (void)unused;
  if (flags == 0 || letter == nullptr) return;
  const context::CallView call = context::view_of_call();
  if (call.count <= 0) return;
  if ((flags & kParamCheckPatterns) != 0) {
    rules_root* root = global_copy::root();
    if (root != nullptr && root->param_patterns != nullptr &&
        parameter_pattern_hit(call, root->param_patterns)) {
      mark_hit(letter);
      return;
    }
  }
  if ((flags & kParamCheckDomains) != 0) {
    stored_map* domains = global_copy::domain_map();
    if (domains != nullptr && domain_hit(call, domains)) mark_hit(letter);
  }
}
