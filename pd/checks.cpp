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
#include "stats/counters.h"
#include "util/coding.h"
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

namespace vrn {
namespace {

// Zeroes every byte of *res by a few word stores (a memset here may become
// a string instruction that costs one step per four bytes).
inline void clear_result(check_result* res) {
  static_assert(sizeof(check_result) % 8 == 0);
  unsigned char* p = reinterpret_cast<unsigned char*>(res);
  store_u64(p, 0);
  store_u64(p + 8, 0);
  store_u64(p + 16, 0);
  store_u64(p + 24, 0);
  store_u64(p + 32, 0);
  static_assert(sizeof(check_result) == 40);
}

// The rule counter of a function entry's check.
uint32_t call_counter(const pd_func_entry* entry) {
  return kCallCheckCounterBase + static_cast<uint32_t>(int32_t{entry->letter});
}

// The answer of a function entry's check once its rule (or none) and the
// recognizer's turn are known: the rule's verdict, or the default
// recognizer's. `call` is the view the match used, or null when the answer
// came from the verdict memo (then the recognizer gets one of its own).
void answer_call(check_result* res, const pd_func_entry* entry, const pd_rule* r, bool recognizer,
                 const context::CallView* call, char* data, uint64_t length) {
  if (r != nullptr) {
    // A rule that needs a bit taken from the parameters marks the newest
    // code of the call queue.
    if (pd::mask_word(r, 0) & match_bits::kParamBits) vrn_queue_buffer_uppercase_last();
    fill_match(res, r);
  } else if (recognizer) {
    const char* name = entry_name(entry);
    const size_t len = static_cast<size_t>(length);
    const rule* sr = call != nullptr ? script_recognizer(*call, name, data, len)
                                     : script_recognizer(context::view_of_call(data, length), name, data, len);
    if (sr != nullptr) fill_match(res, sr);
  }
}

// The check of a call the verdict memo did not answer: the call's view (with
// the parameters the key has read), the match, the memo's note of its
// answer, the counter and the answer. Out of line, so that a memo hit
// stays short.
__attribute__((noinline)) void check_unanswered(check_result* res, const pd_func_entry* entry,
                                                const pd::RuleIndex* ix, const pd::VerdictKey& key, char* data,
                                                uint64_t length, int32_t min_level, uint32_t chain_id,
                                                bool counting, uint64_t stamp) {
  const context::CallView call = context::view_of_call(data, length);
  pd::lend_key_params(key, call);
  uint64_t word0 = 0;
  const pd_rule* r = match_rules(call, entry, ix, min_level, chain_id, &word0);
  const bool recognizer = r == nullptr && (word0 & match_bits::kDefaultRecognizer) != 0;
  if (!check_limit_hit()) pd::verdict_store(key, r, recognizer);
  if (counting) vrn_counter_saver_add_rule(call_counter(entry), stamp);
  answer_call(res, entry, r, recognizer, &call, data, length);
}

// Whether vrn_pd_database_check asks the memo's quick path first.
inline bool asks_quick_path(const check_result* res, int log_fallback) {
  return res != nullptr && log_fallback == 0 && !stats::counting();
}

// The whole check of vrn_pd_database_check, after the memo's quick path
// said no when asks_quick_path.
__attribute__((noinline)) void check_call(check_result* res, const pd_func_entry* entry, char* data,
                                          uint64_t length, int log_fallback, int32_t min_level,
                                          uint32_t chain_id) {
  const bool recalled = asks_quick_path(res, log_fallback);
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
    const bool counting = stats::counting();
    uint64_t stamp = 0;
    if (counting) vrn_counter_saver_savetimer(&stamp);
    // A call whose entry was asked the same, with the same inputs, since
    // the last change of anything else the match reads is answered from
    // the verdict memo (pd/verdict_memo.h) without the call's view; the
    // counter counts it as a check all the same, with the time the memo
    // took.
    pd::VerdictKey key;
    if (pd::verdict_find(&key, entry, data, length, min_level, chain_id, recalled)) {
      if (counting) vrn_counter_saver_add_rule(call_counter(entry), stamp);
      answer_call(res, entry, key.rule, key.recognizer, nullptr, data, length);
    } else {
      check_unanswered(res, entry, ix, key, data, length, min_level, chain_id, counting, stamp);
    }
  }
  // A check that found nothing, without the log fallback, has no final rule
  // to apply (its record stays all zero).
  if (res->found != 0 || log_fallback != 0) apply_final_rules(res, log_fallback);
}

}  // namespace
}  // namespace vrn

extern "C" VRN_API void vrn_pd_database_check(check_result* res, const pd_func_entry* entry,
                                              char* data, uint64_t length, int log_fallback,
                                              int32_t min_level, uint32_t chain_id) {
  // A repeated call answered by a slot of the verdict memo that answered
  // the entry last (which vouches for the entry: see
  // verdict_recall_nothing), with no rule and no recognizer to ask, no
  // counter to count and no fallback to log: the answer is the empty
  // record. Nothing here calls out until the end, so such a call costs a
  // few dozen instructions; every other goes the whole way.
  if (asks_quick_path(res, log_fallback) && pd::verdict_recall_nothing(entry, min_level, chain_id)) {
    clear_result(res);
    begin_check_limits();
    return;
  }
  check_call(res, entry, data, length, log_fallback, min_level, chain_id);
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
