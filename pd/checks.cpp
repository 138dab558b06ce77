// The checks the host asks for a verdict: one intercepted call against a
// function entry of the pd database (with the script rules as fallback), the
// request at its start (pd database or rules copy), and the enumerations of
// the functions the loaded rules inspect.
#include <string.h>

#include "context/call_view.h"
#include "context/settings.h"
#include "pd/check_result.h"
#include "pd/match_bits.h"
#include "pd/matcher.h"
#include "pd/pd_database.h"
#include "pd/rule_index.h"
#include "pd/verdict_memo.h"
#include "rules/global_copy.h"
#include "rules/recognizer.h"
#include "rules/records.h"
#include "util/pcre_run.h"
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

const char* entry_name(const pd_func_entry* e) {
  return static_cast<const char*>(pd::resolve(e->name_off, 1));
}

void report_entry(vrn_func_callback callback, const pd_func_entry* e) {
  callback(entry_name(e), nullptr, e->letter != 0 ? 1 : 0, (e->flags & match_bits::kFlagReported) != 0 ? 1 : 0, e);
}

// One request-init rule of the rules copy: its script condition, no target
// hit for the request's text, and no false positive for an empty value
// (unless its fp_mode spares it that check).
bool rinit_rule_matches(const context::CallView& call, const rule* x, const char* target_text) {
  if (precheck_script_ext(call, x) == 0) return false;
  if (target_detection(call, target_text, global_copy::target_map()) != 0) return false;
  if (x->fp_mode == 1) return true;
  const fp_table* table = effective_fp_table(x, global_copy::global_fp_table());
  if (table == nullptr) return true;
  return !false_positive(call, "", 0, 0, table);
}

// The first request-init rule of the selected chains of the rules copy, or
// null. Every rule tried is counted.
const rule* search_rinit_rules(const context::CallView& call, int32_t min_level, uint32_t chain_id,
                               const char* target_text) {
  const rules_root* root = global_copy::root();
  for (const rule_chain* c = root ? root->chains : nullptr; c != nullptr; c = c->next) {
    if (!context::chain_selected(c->chain_id, c->any_chain, chain_id)) continue;
    for (const rule_ref* ref = c->rule_refs; ref != nullptr; ref = ref->next) {
      const rule* x = ref->target;
      if (x == nullptr || min_level > x->level || (x->flags & kRuleFlagRequestInit) == 0) continue;
      uint64_t stamp = 0;
      vrn_counter_saver_savetimer(&stamp);
      bool hit = rinit_rule_matches(call, x, target_text);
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
  begin_check_limits();
  if (res == nullptr) return;
  memset(res, 0, sizeof *res);
  char empty[1] = {'\0'};
  if (data == nullptr) {
    data = empty;
    length = 0;
  }
  // Only a function entry of the loaded database is read: a foreign pointer
  // (one kept across a reload, for instance) gives no verdict.
  const pd::RuleIndex* ix = nullptr;
  if (pd::known_entry(entry, &ix)) {
    const context::CallView call = context::view_of_call(data, length);
    uint64_t stamp = 0;
    vrn_counter_saver_savetimer(&stamp);
    // A call whose entry was asked the same, with the same inputs, since
    // the last change of anything else the match reads is answered from
    // the verdict memo (pd/verdict_memo.h); the counter below counts it as
    // a check all the same, with the time the memo took.
    const pd::VerdictKey key = pd::verdict_key(entry, entry->flags, call, min_level, chain_id);
    const pd_rule* r = nullptr;
    bool recognizer = false;
    if (!pd::verdict_find(key, &r, &recognizer)) {
      uint64_t word0 = 0;
      r = match_rules(call, entry, ix, min_level, chain_id, &word0);
      recognizer = r == nullptr && (word0 & match_bits::kDefaultRecognizer) != 0;
      if (!check_limit_hit()) pd::verdict_store(key, r, recognizer);
    }
    vrn_counter_saver_add_rule(kCallCheckCounterBase + static_cast<uint32_t>(int32_t{entry->letter}),
                               stamp);
    if (r != nullptr) {
      // A rule that needs a bit taken from the parameters marks the newest
      // code of the call queue.
      if (pd::mask_word(r, 0) & match_bits::kParamBits) vrn_queue_buffer_uppercase_last();
      fill_match(res, r);
    } else if (recognizer) {
      const rule* sr = script_recognizer(call, entry_name(entry), data, static_cast<size_t>(length));
      if (sr != nullptr) fill_match(res, sr);
    }
  }
  apply_final_rules(res, log_fallback);
}

extern "C" VRN_API int vrn_pd_database_check_rinit(check_result* res, int32_t min_level,
                                                   uint32_t chain_id, const char* data,
                                                   uint64_t length) {
  begin_check_limits();
  // The request-init check starts a request: nothing the verdict memo kept
  // before is reused.
  context::verdict_inputs_changed();
  const pd_header* h = pd::header();
  if (h == nullptr) return 0;
  const auto* e = pd::resolve_as<pd_func_entry>(h->rinit_entry_off);
  const pd::RuleIndex* ix = nullptr;
  if (e == nullptr || !pd::known_entry(e, &ix)) return 1;
  const context::CallView call = context::view_of_call(data, length);
  uint64_t stamp = 0;
  vrn_counter_saver_savetimer(&stamp);
  const pd_rule* r = match_rules(call, e, ix, min_level, chain_id, nullptr);
  vrn_counter_saver_add_rule(kRinitCounter, stamp);
  if (r != nullptr && res != nullptr) fill_match(res, r);
  return 1;
}

extern "C" VRN_API void vrn_check_chain_rinit(check_result* res, int log_fallback,
                                              int32_t min_level, uint32_t chain_id,
                                              const char* target_text) {
  begin_check_limits();
  if (res == nullptr) return;
  memset(res, 0, sizeof *res);
  if (vrn_pd_database_check_rinit(res, min_level, chain_id, "", 0) != 1) {
    const rule* x = search_rinit_rules(context::view_of_call(), min_level, chain_id, target_text);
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

extern "C" VRN_API size_t vrn_get_rule_count(void) {
  size_t n = 0;
  if (const pd_header* h = pd::header()) {
    auto count = [&](const void* e) {
      if (e == nullptr) return;
      const unsigned char* slot = pd::rule_list(static_cast<const pd_func_entry*>(e));
      while (pd::next_record(&slot) != nullptr) n++;
    };
    const void* rinit = pd::resolve_as<pd_func_entry>(h->rinit_entry_off);
    const void* open = pd::resolve_as<pd_func_entry>(h->open_entry_off);
    count(rinit);
    count(open);
    const unsigned char* slot = pd::base() + kPdEntryListOffset;
    while (const void* e = pd::next_record(&slot)) {
      if (e != rinit && e != open) count(e);
    }
    return n;
  }
  if (const rules_root* root = global_copy::root()) {
    // The list was walked at restore and ends.
    for (const rule* r = root->rules; r != nullptr; r = r->next) n++;
  }
  return n;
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
