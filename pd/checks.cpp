// The checks the host asks for a verdict: one intercepted call against a
// function entry of the pd database (with the script rules as fallback), the
// request at its start (pd database or rules copy), and the enumerations of
// the functions the loaded rules inspect.
#include <string.h>

#include "context/script.h"
#include "pd/check_result.h"
#include "pd/match_bits.h"
#include "pd/matcher.h"
#include "pd/pd_database.h"
#include "pd/rule_index.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "vrn/check.h"
#include "vrn/context.h"
#include "vrn/map.h"
#include "vrn/recognizer.h"
#include "vrn/stats.h"

namespace vrn {
namespace {

// Rule counter ids of the checks themselves (see vrn/check.h).
constexpr uint32_t kCallCheckCounterBase = VRN_COUNTER_CALL_BASE;
constexpr uint32_t kRinitCounter = VRN_COUNTER_REQUEST_INIT;

// True when the entry pointer the host hands back is a function entry of
// the loaded database; false when none is loaded or the pointer is foreign
// (one kept across a reload, for instance): nothing is read through it then.
bool loaded_entry(const pd_func_entry* entry) {
  const pd::RuleIndex* ix;
  return pd::known_entry(entry, &ix);
}

const char* entry_name(const pd_func_entry* e) {
  return static_cast<const char*>(pd::resolve(e->name_off, 1));
}

void report_entry(vrn_func_callback callback, const pd_func_entry* e) {
  callback(entry_name(e), nullptr, e->letter != 0 ? 1 : 0, (e->flags & match_bits::kFlagReported) != 0 ? 1 : 0, e);
}

bool chain_selected(const rule_chain* c, uint32_t chain_id) {
  return (chain_id != 0 && c->chain_id == chain_id) || c->any_chain != 0;
}

// One request-init rule of the rules copy: its script condition, no target
// hit for the request's text, and no false positive for an empty value
// (unless its fp_mode spares it that check).
bool rinit_rule_matches(const rule* x, const char* target_text) {
  if (vrn_precheck_script_ext(x) == 0) return false;
  if (vrn_target_detection_by_map_reverse(target_text, global_copy::target_map()) != 0)
    return false;
  if (x->fp_mode == 1) return true;
  const fp_table* table = effective_fp_table(x, global_copy::global_fp_table());
  if (table == nullptr) return true;
  return vrn_check_fp_inner("", 0, 0, table) == 0;
}

// The first request-init rule of the selected chains of the rules copy, or
// null. Every rule tried is counted.
const rule* search_rinit_rules(int32_t min_level, uint32_t chain_id, const char* target_text) {
  const rules_root* root = global_copy::root();
  for (const rule_chain* c = root ? root->chains : nullptr; c != nullptr; c = c->next) {
    if (!chain_selected(c, chain_id)) continue;
    for (const rule_ref* ref = c->rule_refs; ref != nullptr; ref = ref->next) {
      const rule* x = ref->target;
      if (x == nullptr || min_level > x->level || (x->flags & kRuleFlagRequestInit) == 0) continue;
      uint64_t stamp = 0;
      vrn_counter_saver_savetimer(&stamp);
      bool hit = rinit_rule_matches(x, target_text);
      vrn_counter_saver_add_rule(static_cast<uint32_t>(x->id), stamp);
      if (hit) return x;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API void vrn_pd_database_check(check_result* res, const pd_func_entry* entry,
                                              char* data, uint64_t length, int log_fallback,
                                              int32_t min_level, uint32_t chain_id) {
  if (res == nullptr) return;
  memset(res, 0, sizeof *res);
  char empty[1] = {'\0'};
  if (data == nullptr) {
    data = empty;
    length = 0;
  }
  if (loaded_entry(entry)) {
    const pd_func_entry* e = entry;
    uint64_t word0 = 0;
    uint64_t stamp = 0;
    vrn_counter_saver_savetimer(&stamp);
    const pd_rule* r = match_rules(e, data, length, min_level, chain_id, &word0);
    vrn_counter_saver_add_rule(kCallCheckCounterBase + static_cast<uint32_t>(int32_t{e->letter}),
                               stamp);
    if (r != nullptr) {
      // A rule that needs a bit taken from the parameters marks the newest
      // code of the call queue.
      if (pd::mask_word(r, 0) & match_bits::kParamBits) vrn_queue_buffer_uppercase_last();
      fill_match(res, r);
    } else if (word0 & match_bits::kDefaultRecognizer) {
      const rule* sr = vrn_script_default_recognizer(entry_name(e), data, length);
      if (sr != nullptr) fill_match(res, sr);
    }
  }
  apply_final_rules(res, log_fallback);
}

extern "C" VRN_API int vrn_pd_database_check_rinit(check_result* res, int32_t min_level,
                                                   uint32_t chain_id, const char* data,
                                                   uint64_t length) {
  const pd_header* h = pd::header();
  if (h == nullptr) return 0;
  const auto* e = pd::resolve_as<pd_func_entry>(h->rinit_entry_off);
  if (e == nullptr) return 1;
  uint64_t stamp = 0;
  vrn_counter_saver_savetimer(&stamp);
  const pd_rule* r = match_rules(e, data, length, min_level, chain_id, nullptr);
  vrn_counter_saver_add_rule(kRinitCounter, stamp);
  if (r != nullptr && res != nullptr) fill_match(res, r);
  return 1;
}

extern "C" VRN_API void vrn_check_chain_rinit(check_result* res, int log_fallback,
                                              int32_t min_level, uint32_t chain_id,
                                              const char* target_text) {
  if (res == nullptr) return;
  memset(res, 0, sizeof *res);
  if (vrn_pd_database_check_rinit(res, min_level, chain_id, "", 0) != 1) {
    const rule* x = search_rinit_rules(min_level, chain_id, target_text);
    if (x != nullptr) fill_match(res, x);
  }
  apply_final_rules(res, log_fallback);
}

extern "C" VRN_API int vrn_pd_database_func_foreach(vrn_func_callback callback) {
  const pd_header* h = pd::header();
  if (h == nullptr) return 0;
  if (callback == nullptr) return 1;
  const auto* open = pd::resolve_as<pd_func_entry>(h->open_entry_off);
  if (open != nullptr) report_entry(callback, open);
  const unsigned char* slot = pd::base() + kPdEntryListOffset;
  while (const void* p = pd::next_record(&slot)) {
    report_entry(callback, static_cast<const pd_func_entry*>(p));
  }
  return 1;
}

extern "C" VRN_API int vrn_func_foreach(vrn_func_callback callback) {
  if (vrn_pd_database_func_foreach(callback) == 1) return 1;
  stored_map* hooked = global_copy::func_dict();
  stored_map* second = global_copy::aux_func_dict();
  if (callback == nullptr) return 0;
  if (hooked != nullptr) {
    string_map_iterator it = map_iter_();
    while (const char* name = map_next_(&hooked->base, &it)) {
      const char* descriptor = static_cast<const char*>(map_value_(&it));
      int in_second = second != nullptr && map_get(second, name) != nullptr;
      callback(name, descriptor, 1, in_second, nullptr);
    }
  }
  if (second != nullptr) {
    string_map_iterator it = map_iter_();
    while (const char* name = map_next_(&second->base, &it)) {
      if (hooked != nullptr && map_get(hooked, name) != nullptr) continue;
      callback(name, nullptr, 0, 1, nullptr);
    }
  }
  return 0;
}
