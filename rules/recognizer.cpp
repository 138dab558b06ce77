// The default recognizer: one rule of the rules copy (or of the script
// rules) applied to the intercepted call, and the rules-copy check that
// walks the chains and then the script rules.
//
// A rule is judged in a fixed order, cheapest and most selective first: the
// whitelist before any pattern runs, the main condition, then either the
// file checks (rules of file_check 1 and 2, which end there) or the script,
// parameter, function, suffix-set and target conditions, the marking of the
// checked value and the false-positive check last.
//
// Everything here reads the view of the call (whole parameters, current
// script, malware directory) and the loaded rules in place; nothing is
// allocated or copied. A pattern run that cannot decide (a PCRE limit, or a
// subject longer than PCRE takes) takes the answer that lets the rule fire:
// the main condition, a parameter pattern and a script pattern hold (a
// padded value cannot pass a rule by exhausting the budget), and a
// false-positive pattern does not veto.
#include <ctype.h>
#include <limits.h>
#include <pcre.h>
#include <string.h>

#include "context/call_view.h"
#include "pd/check_result.h"
#include "rules/global_copy.h"
#include "rules/recognizer.h"
#include "rules/records.h"
#include "rules/whitelist.h"
#include "inspection/call_heuristics.h"
#include "inspection/file_checks.h"
#include "util/pcre_run.h"
#include "exclusion/exclusion_list.h"
#include "vrn/recognizer.h"
#include "vrn/rules.h"
#include "vrn/stats.h"
#include "vrn/util.h"

namespace vrn {
namespace {

using context::CallText;
using context::CallView;

// The main pattern is anchored at the start of the checked value; parameter
// and script patterns may match anywhere and run without their extra block.
constexpr int kMainPatternOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kSidePatternOptions = PCRE_NO_START_OPTIMIZE;

// Target-check bits of rule::flags, in order of precedence.
constexpr int32_t kTargetNoParamTarget = 2;
constexpr int32_t kTargetNotFromOwnTarget = 1;
constexpr int32_t kTargetNoParamTargetUnlessRead = 4;
// Only parameters longer than this take part in the suffix-set test.
constexpr size_t kSuffixSetMinLength = 4;

bool side_pattern_matches(const void* pattern, const char* subject, size_t len) {
  return pcre_holds(pcre_run(pattern, nullptr, subject, len, kSidePatternOptions), true);
}

bool ends_with(const char* text, size_t text_len, const char* tail, size_t tail_len) {
  return tail_len <= text_len && memcmp(text + (text_len - tail_len), tail, tail_len) == 0;
}

// ---- Conditions of a rule ---------------------------------------------------

bool main_condition(const rule* r, const char* value, size_t len) {
  if (value == nullptr) return false;
  switch (r->match_kind) {
    case kMatchPattern:
      return pcre_holds(pcre_run(r->pattern, r->pattern_extra, value, len, kMainPatternOptions), true);
    case kMatchPrefix:
      return r->prefix != nullptr && r->prefix_len != 0 && r->prefix_len <= len &&
             memcmp(value, r->prefix, r->prefix_len) == 0;
    default:
      // A value of no bytes has no first byte to compare.
      return len > 0 && static_cast<unsigned char>(value[0]) == r->first_char;
  }
}

bool function_filter(const rule* r, const char* func_name) {
  if (r->use_func_filter == 0) return true;
  stored_map* filter = r->func_filter;
  return filter != nullptr && func_name != nullptr && map_get(filter, func_name) != nullptr;
}

// Some parameter longer than 4 bytes ends with a member of the suffix set.
// The set compares from the end and takes a 32-bit length: a longer value
// is searched through its last 4 GiB, where every ending lies.
bool suffix_set_test(const CallView& call, const rule* r) {
  for (int i = 0; i < call.count; ++i) {
    const CallText& p = call.param(i);
    if (p.len <= kSuffixSetMinLength) continue;
    size_t skip = p.len > UINT32_MAX ? p.len - UINT32_MAX : 0;
    if (vrn_rev_ordered_find_partial(&r->suffix_set, p.ptr + skip, static_cast<uint32_t>(p.len - skip)) >= 0)
      return true;
  }
  return false;
}

// Rules of file_check 1 and 2 are decided by the file test alone (with the
// function filter and the suffix set).
int file_check_rule(const CallView& call, const rule* r, const char* func_name) {
  if (!function_filter(r, func_name)) return 0;
  if (!some_param_marked_dangerous(call)) {
    if (r->file_check == kFileCheckDanger || !exclusion::exclude_list_hit(call)) return 0;
  }
  if (r->use_suffix_set == 0) return 1;
  return suffix_set_test(call, r) ? 1 : 0;
}

// Some parameter is at least as long as the rule's parameter ending and
// ends with it.
bool param_suffix_test(const CallView& call, const rule* r) {
  if (r->param_suffix == nullptr || r->param_suffix_len == 0) return true;
  for (int i = 0; i < call.count; ++i) {
    const CallText& p = call.param(i);
    if (ends_with(p.ptr, p.len, r->param_suffix, r->param_suffix_len)) return true;
  }
  return false;
}

// A parameter condition of kind 1 or 2 against parameter i.
bool param_test(const CallView& call, const param_matcher* m, int i) {
  const CallText& p = call.param(i);
  if (m->kind == kParamPattern) {
    return m->pattern_size > 0 && side_pattern_matches(m->pattern, p.ptr, p.len);
  }
  if (m->text_len < 0) return false;
  size_t n = static_cast<size_t>(m->text_len);
  return p.len >= n && (n == 0 || (m->text != nullptr && memcmp(p.ptr, m->text, n) == 0));
}

bool any_param_condition(const CallView& call, const rule* r) {
  const param_matcher* m = &r->param_any;
  if (m->kind != kParamPrefix && m->kind != kParamPattern) return true;
  if (call.count <= 0) return false;
  if (r->flags > 0) return param_test(call, m, 0);
  for (int i = 0; i < call.count; ++i) {
    if (param_test(call, m, i)) return true;
  }
  return false;
}

int precheck_param(const CallView& call, const param_matcher* matcher, int index) {
  if (matcher->kind != kParamPrefix && matcher->kind != kParamPattern) return 1;
  if (index < 0 || index >= call.count) return 0;
  return param_test(call, matcher, index) ? 1 : 0;
}

// fopen called with the read mode "r" or "rb" as its second parameter.
bool fopen_read_exemption(const CallView& call, const char* func_name) {
  if (func_name == nullptr || strncmp(func_name, "fopen", 5) != 0) return false;
  return call.count > 1 && context::is_read_mode(call.param(1));
}

bool target_checks(const CallView& call, const rule* r, const char* func_name) {
  int32_t flags = r->flags;
  if (flags <= 0) return true;
  if (flags & kTargetNoParamTarget) return !param_target_hit(call);
  if (flags & kTargetNotFromOwnTarget) {
    if (fopen_read_exemption(call, func_name)) return false;
    if (!param_target_hit(call)) return true;
    return call.has_script() && target_detection(call, call.script.ptr, global_copy::target_map()) == 0;
  }
  if (flags & kTargetNoParamTargetUnlessRead) {
    return !fopen_read_exemption(call, func_name) && !param_target_hit(call);
  }
  return false;  // only other bits, such as the request-init bit
}

// The rule's own false-positive table when it has buckets, else the global
// one; a known harmless value vetoes the match.
bool not_a_false_positive(const CallView& call, const rule* r, const char* value, size_t len) {
  const fp_table* table = effective_fp_table(r, global_copy::global_fp_table());
  if (table == nullptr) return true;
  return !false_positive(call, value, len, 0, table);
}

// The conditions of an ordinary rule (file_check neither 1 nor 2), after
// its main condition held.
int ordinary_rule(const CallView& call, const rule* r, char* value, size_t len, const char* func_name) {
  if (r->mail_check == kMailCheckHeuristic) return func_name != nullptr ? mail_heuristic(call, func_name) : 0;
  if (precheck_script_ext(call, r) != 1) return 0;
  if (!param_suffix_test(call, r)) return 0;
  if (!any_param_condition(call, r)) return 0;
  if (precheck_param(call, &r->param0, 0) != 1 || precheck_param(call, &r->param1, 1) != 1) return 0;
  if (!function_filter(r, func_name)) return 0;
  if (r->use_suffix_set != 0 && !suffix_set_test(call, r)) return 0;
  if (!target_checks(call, r, func_name)) return 0;
  // Marking: the host learns from the capital that this rule fired.
  if ((r->use_suffix_set != 0 || r->fp_mode != 0) && len > 0) {
    value[0] = static_cast<char>(toupper(static_cast<unsigned char>(value[0])));
  }
  if (r->fp_mode == 1) return 1;
  return not_a_false_positive(call, r, value, len) ? 1 : 0;
}

// Rule `r` against the call, its main condition over `len` bytes of
// `value` (whose first byte may be marked).
int rule_match(const CallView& call, const rule* r, char* value, size_t len, const char* func_name) {
  if (r == nullptr) return 0;
  if (r->pattern_size <= 0 && r->match_kind == kMatchPattern) return 0;
  if (whitelist_exempts(call.script_whitelist, static_cast<uint32_t>(r->id))) return 0;
  if (!main_condition(r, value, len)) return 0;
  if (r->file_check == kFileCheckDanger || r->file_check == kFileCheckDangerOrExcluded)
    return file_check_rule(call, r, func_name);
  return ordinary_rule(call, r, value, len, func_name);
}

// Counts the evaluation of rule r in the rule counters around its match.
int timed_rule_match(const CallView& call, const rule* r, char* value, size_t len, const char* func_name) {
  uint64_t stamp = 0;
  vrn_counter_saver_savetimer(&stamp);
  int m = rule_match(call, r, value, len, func_name);
  vrn_counter_saver_add_rule(static_cast<uint32_t>(r->id), stamp);
  return m;
}

}  // namespace

int precheck_script_ext(const CallView& call, const rule* r) {
  if (r == nullptr) return 0;
  const CallText& path = call.script;
  switch (r->script_match) {
    case kScriptSuffix:
      return path.len != 0 && r->script_suffix_len != 0 && r->script_suffix != nullptr &&
                     ends_with(path.ptr, path.len, r->script_suffix, r->script_suffix_len)
                 ? 1
                 : 0;
    case kScriptPattern:
      return r->script_pattern_size > 0 && side_pattern_matches(r->script_pattern, path.ptr, path.len)
                 ? 1
                 : 0;
    default:
      return 1;
  }
}

const rule* script_recognizer(const CallView& call, const char* func_name, char* value, size_t len) {
  const char* names[] = {call.script.ptr, "*"};
  for (const char* name : names) {
    script_rules_entry* e = vrn_get_script_rules(name, call.script_orig);
    if (e == nullptr) continue;
    for (const rule* r = static_cast<const rule*>(e->rules); r != nullptr; r = r->next) {
      if (timed_rule_match(call, r, value, len, func_name)) return r;
    }
  }
  return nullptr;
}

}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int vrn_precheck_param_fop(const param_matcher* matcher, int index) {
  if (matcher == nullptr) return 1;
  return precheck_param(context::view_of_call(), matcher, index);
}

extern "C" VRN_API int vrn_precheck_script_ext(const rule* r) {
  return precheck_script_ext(context::view_of_call(), r);
}

extern "C" VRN_API int vrn_default_recognizer_rule_match(const rule* r, char* value, size_t len,
                                                         const char* func_name) {
  return rule_match(context::view_of_call(value, len), r, value, len, func_name);
}

extern "C" VRN_API const rule* vrn_script_default_recognizer(const char* func_name, char* value,
                                                             size_t len) {
  return script_recognizer(context::view_of_call(value, len), func_name, value, len);
}

extern "C" VRN_API void vrn_check_chain(void* context, check_result* res, int log_fallback,
                                        const char* func_name, char* value, size_t len,
                                        int min_level, int chain_id) {
  begin_check_limits();
  if (res == nullptr) return;
  memset(res, 0, sizeof *res);
  const context::CallView call = context::view_of_call(value, len);
  const uint32_t asked = static_cast<uint32_t>(chain_id);
  const rule* hit = nullptr;
  const rules_root* root = global_copy::root();
  for (const rule_chain* c = root ? root->chains : nullptr; c != nullptr && hit == nullptr;
       c = c->next) {
    if (!context::chain_selected(c->chain_id, c->any_chain, asked)) continue;
    for (const rule_ref* ref = c->rule_refs; ref != nullptr; ref = ref->next) {
      const rule* r = ref->target;
      if (r == nullptr || min_level > r->level || (r->flags & kRuleFlagRequestInit)) continue;
      if (timed_rule_match(call, r, value, len, func_name)) {
        hit = r;
        break;
      }
    }
  }
  if (hit == nullptr) hit = script_recognizer(call, func_name, value, len);
  if (hit != nullptr) fill_match(res, hit);
  apply_final_rules(res, log_fallback);
}
