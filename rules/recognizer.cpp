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
// Everything here reads the request context (parameter table, current
// script, malware directory) and the loaded rules in place; nothing is
// allocated or copied.
#include <ctype.h>
#include <limits.h>
#include <pcre.h>
#include <string.h>

#include "context/params.h"
#include "context/script.h"
#include "context/settings.h"
#include "pd/check_result.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "rules/whitelist.h"
#include "util/pcre_run.h"
#include "vrn/exclusion.h"
#include "vrn/recognizer.h"
#include "vrn/rules.h"
#include "vrn/stats.h"
#include "vrn/util.h"

namespace vrn {
namespace {

// The main pattern is anchored at the start of the checked value; parameter
// and script patterns may match anywhere and run without their extra block.
constexpr int kMainPatternOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kSidePatternOptions = PCRE_NO_START_OPTIMIZE;

// Target-check bits of rule::flags, in order of precedence.
constexpr int32_t kTargetNoParamTarget = 2;
constexpr int32_t kTargetNotFromOwnTarget = 1;
constexpr int32_t kTargetNoParamTargetUnlessRead = 4;
// Only parameters longer than this take part in the suffix-set test.
constexpr int kSuffixSetMinLength = 4;

// ---- The call's parameters --------------------------------------------------

// Parameters the checks look at: the recorded ones, at most ten.
int params_in_use() {
  int n = context::param_count();
  if (n < 0) return 0;
  return n < context::kParamMax ? n : context::kParamMax;
}

// Recorded length of parameter i, kept within its value area.
size_t param_len(int i) {
  int n = context::param_length(i);
  if (n < 0) return 0;
  return static_cast<size_t>(n) < context::kParamValueMax ? static_cast<size_t>(n)
                                                          : context::kParamValueMax;
}

// A subject length PCRE can take, or -1 for one it cannot.
int pcre_length(size_t len) { return len <= static_cast<size_t>(INT_MAX) ? static_cast<int>(len) : -1; }

bool side_pattern_matches(const void* pattern, const char* subject, size_t len) {
  return pcre_run(pattern, nullptr, subject, pcre_length(len), kSidePatternOptions) > 0;
}

bool ends_with(const char* text, size_t text_len, const char* tail, size_t tail_len) {
  return tail_len <= text_len && memcmp(text + (text_len - tail_len), tail, tail_len) == 0;
}

// ---- Conditions of a rule ---------------------------------------------------

bool main_condition(const rule* r, const char* value, size_t len) {
  if (value == nullptr) return false;
  switch (r->match_kind) {
    case kMatchPattern:
      return pcre_run(r->pattern, r->pattern_extra, value, pcre_length(len), kMainPatternOptions) >
             0;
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

// True when the malware directory is configured, a script is set, and some
// parameter (of at least one byte) names a file marked as dangerous.
bool some_param_marked_dangerous() {
  const char* script = context::cur_php_fname();
  if (context::malware_dir_path() == nullptr || script[0] == '\0') return false;
  int n = params_in_use();
  for (int i = 0; i < n; ++i) {
    if (param_len(i) == 0) continue;
    if (vrn_check_if_file_marked_as_danger(context::param_value(i), script,
                                           context::malware_dir_fd()) != 0)
      return true;
  }
  return false;
}

// Some parameter longer than 4 bytes ends with a member of the suffix set.
bool suffix_set_test(const rule* r) {
  int n = params_in_use();
  for (int i = 0; i < n; ++i) {
    size_t len = param_len(i);
    if (len <= kSuffixSetMinLength) continue;
    if (vrn_rev_ordered_find_partial(&r->suffix_set, context::param_value(i),
                                     static_cast<uint32_t>(len)) >= 0)
      return true;
  }
  return false;
}

// Rules of file_check 1 and 2 are decided by the file test alone (with the
// function filter and the suffix set).
int file_check_rule(const rule* r, const char* func_name) {
  if (!function_filter(r, func_name)) return 0;
  if (!some_param_marked_dangerous()) {
    if (r->file_check == kFileCheckDanger || vrn_check_exclude_list() == 0) return 0;
  }
  if (r->use_suffix_set == 0) return 1;
  return suffix_set_test(r) ? 1 : 0;
}

// Some parameter is at least as long as the rule's parameter ending and
// ends with it.
bool param_suffix_test(const rule* r) {
  if (r->param_suffix == nullptr || r->param_suffix_len == 0) return true;
  int n = params_in_use();
  for (int i = 0; i < n; ++i) {
    if (ends_with(context::param_value(i), param_len(i), r->param_suffix, r->param_suffix_len))
      return true;
  }
  return false;
}

// A parameter condition of kind 1 or 2 against parameter i.
bool param_test(const param_matcher* m, int i) {
  const char* value = context::param_value(i);
  size_t len = param_len(i);
  if (m->kind == kParamPattern) {
    return m->pattern_size > 0 && side_pattern_matches(m->pattern, value, len);
  }
  if (m->text_len < 0) return false;
  size_t n = static_cast<size_t>(m->text_len);
  return len >= n && (n == 0 || (m->text != nullptr && memcmp(value, m->text, n) == 0));
}

bool any_param_condition(const rule* r) {
  const param_matcher* m = &r->param_any;
  if (m->kind != kParamPrefix && m->kind != kParamPattern) return true;
  int n = params_in_use();
  if (n <= 0) return false;
  if (r->flags > 0) return param_test(m, 0);
  for (int i = 0; i < n; ++i) {
    if (param_test(m, i)) return true;
  }
  return false;
}

// fopen called with the read mode "r" or "rb" as its second parameter.
bool fopen_read_exemption(const char* func_name) {
  if (func_name == nullptr || strncmp(func_name, "fopen", 5) != 0) return false;
  if (params_in_use() <= 1) return false;
  const char* mode = context::param_value(1);
  size_t len = param_len(1);
  return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b');
}

bool target_checks(const rule* r, const char* func_name) {
  int32_t flags = r->flags;
  if (flags <= 0) return true;
  if (flags & kTargetNoParamTarget) return vrn_target_fpa_postivie_detection_by_map_reverse() == 0;
  if (flags & kTargetNotFromOwnTarget) {
    if (fopen_read_exemption(func_name)) return false;
    if (vrn_target_fpa_postivie_detection_by_map_reverse() == 0) return true;
    const char* script = context::cur_php_fname();
    return script[0] != '\0' &&
           vrn_target_detection_by_map_reverse(script, global_copy::target_map()) == 0;
  }
  if (flags & kTargetNoParamTargetUnlessRead) {
    return !fopen_read_exemption(func_name) &&
           vrn_target_fpa_postivie_detection_by_map_reverse() == 0;
  }
  return false;  // only other bits, such as the request-init bit
}

// The rule's own false-positive table when it has buckets, else the global
// one; a known harmless value vetoes the match.
bool not_a_false_positive(const rule* r, const char* value, size_t len) {
  const fp_table* table = effective_fp_table(r, global_copy::global_fp_table());
  if (table == nullptr) return true;
  int n = len <= static_cast<size_t>(INT_MAX) ? static_cast<int>(len) : INT_MAX;
  return vrn_check_fp_inner(value, n, 0, table) == 0;
}

// The conditions of an ordinary rule (file_check neither 1 nor 2), after
// its main condition held.
int ordinary_rule(const rule* r, char* value, size_t len, const char* func_name) {
  if (r->mail_check == kMailCheckHeuristic) return func_name != nullptr ? vrn_check_mail_heuristic(func_name) : 0;
  if (vrn_precheck_script_ext(r) != 1) return 0;
  if (!param_suffix_test(r)) return 0;
  if (!any_param_condition(r)) return 0;
  if (vrn_precheck_param_fop(&r->param0, 0) != 1 || vrn_precheck_param_fop(&r->param1, 1) != 1)
    return 0;
  if (!function_filter(r, func_name)) return 0;
  if (r->use_suffix_set != 0 && !suffix_set_test(r)) return 0;
  if (!target_checks(r, func_name)) return 0;
  // Marking: the host learns from the capital that this rule fired.
  if ((r->use_suffix_set != 0 || r->fp_mode != 0) && len > 0) {
    value[0] = static_cast<char>(toupper(static_cast<unsigned char>(value[0])));
  }
  if (r->fp_mode == 1) return 1;
  return not_a_false_positive(r, value, len) ? 1 : 0;
}

// Counts the evaluation of rule r in the rule counters around its match.
int timed_rule_match(const rule* r, char* value, size_t len, const char* func_name) {
  uint64_t stamp = 0;
  vrn_counter_saver_savetimer(&stamp);
  int m = vrn_default_recognizer_rule_match(r, value, len, func_name);
  vrn_counter_saver_add_rule(static_cast<uint32_t>(r->id), stamp);
  return m;
}

bool chain_selected(const rule_chain* c, int chain_id) {
  return c->any_chain != 0 || (chain_id != 0 && c->chain_id == static_cast<uint32_t>(chain_id));
}

}  // namespace
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API int vrn_precheck_param_fop(const param_matcher* matcher, int index) {
  if (matcher == nullptr) return 1;
  if (matcher->kind != kParamPrefix && matcher->kind != kParamPattern) return 1;
  if (index < 0 || index >= params_in_use()) return 0;
  return param_test(matcher, index) ? 1 : 0;
}

extern "C" VRN_API int vrn_precheck_script_ext(const rule* r) {
  if (r == nullptr) return 0;
  const char* path = context::cur_php_fname();
  uint64_t path_len = context::cur_php_fname_len();
  switch (r->script_match) {
    case kScriptSuffix:
      return path[0] != '\0' && r->script_suffix_len != 0 && r->script_suffix != nullptr &&
                     ends_with(path, path_len, r->script_suffix, r->script_suffix_len)
                 ? 1
                 : 0;
    case kScriptPattern:
      return r->script_pattern_size > 0 &&
                     side_pattern_matches(r->script_pattern, path, static_cast<size_t>(path_len))
                 ? 1
                 : 0;
    default:
      return 1;
  }
}

extern "C" VRN_API int vrn_default_recognizer_rule_match(const rule* r, char* value, size_t len,
                                                         const char* func_name) {
  if (r == nullptr) return 0;
  if (r->pattern_size <= 0 && r->match_kind == kMatchPattern) return 0;
  if (whitelist_exempts(context::cur_script_whitelist(), static_cast<uint32_t>(r->id))) return 0;
  if (!main_condition(r, value, len)) return 0;
  if (r->file_check == kFileCheckDanger || r->file_check == kFileCheckDangerOrExcluded)
    return file_check_rule(r, func_name);
  return ordinary_rule(r, value, len, func_name);
}

extern "C" VRN_API const rule* vrn_script_default_recognizer(const char* func_name, char* value,
                                                             size_t len) {
  const char* names[] = {context::cur_php_fname(), "*"};
  const void* key = context::cur_php_fname_orig();
  for (const char* name : names) {
    script_rules_entry* e = vrn_get_script_rules(name, key);
    if (e == nullptr) continue;
    for (const rule* r = static_cast<const rule*>(e->rules); r != nullptr; r = r->next) {
      if (timed_rule_match(r, value, len, func_name)) return r;
    }
  }
  return nullptr;
}

extern "C" VRN_API void vrn_check_chain(void* context, check_result* res, int log_fallback,
                                        const char* func_name, char* value, size_t len,
                                        int min_level, int chain_id) {
  if (res == nullptr) return;
  memset(res, 0, sizeof *res);
  const rule* hit = nullptr;
  const rules_root* root = global_copy::root();
  for (const rule_chain* c = root ? root->chains : nullptr; c != nullptr && hit == nullptr;
       c = c->next) {
    if (!chain_selected(c, chain_id)) continue;
    for (const rule_ref* ref = c->rule_refs; ref != nullptr; ref = ref->next) {
      const rule* r = ref->target;
      if (r == nullptr || min_level > r->level || (r->flags & kRuleFlagRequestInit)) continue;
      if (timed_rule_match(r, value, len, func_name)) {
        hit = r;
        break;
      }
    }
  }
  if (hit == nullptr) hit = vrn_script_default_recognizer(func_name, value, len);
  if (hit != nullptr) fill_match(res, hit);
  apply_final_rules(res, log_fallback);
}
