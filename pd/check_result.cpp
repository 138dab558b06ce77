/*
 * Turns a matched rule into a verdict record and settles that record when a search ends. Both
 * fill_match overloads reduce their rule to an id, an info pointer and a mode, then share one
 * writer. apply_final_rules must run after them, because it reads the found and rule_id they
 * leave.
 */
#include "pd/check_result.h"

#include "context/settings.h"
#include "pd/match_bits.h"
#include "util/pcre_run.h"

namespace vrn {
namespace {

void set_common(check_result* res, uint32_t rule_id, const void* info, uint32_t mode) {
  res->mode = mode;
  res->rule_id = rule_id;
  res->found = 1;
  res->verdict = VRN_VERDICT_COMMON;
  res->rule_info = info;
  res->recognizer = kCommonRecognizer;
}

}  // namespace

uint32_t match_mode(uint32_t kind, uint64_t id, bool depends_on_file_test) {
  uint32_t mode = VRN_MODE_DEFAULT;
  if (kind == kRuleKindModeOne || (id >= kModeOneIdFirst && id <= kModeOneIdLast)) mode = VRN_MODE_FILE;
  // Tested last so that it overrides: kind 1 with the file test ends at 2, while kind 4 with id
  // 90000 keeps 1.
  if (kind != kRuleKindNoFileMode && depends_on_file_test) mode = VRN_MODE_FILE_TEST;
  return mode;
}

void fill_match(check_result* res, const pd_rule* r) {
  bool file_test = (pd::mask_word(r, 0) & match_bits::kFileTest) != 0;
  const void* info = pd::resolve(r->info_off, 1);
  set_common(res, r->rule_id, info, match_mode(r->kind, r->rule_id, file_test));
}

void fill_match(check_result* res, const rule* r) {
  bool file_test = r->file_check == kFileCheckDangerOrExcluded;
  const void* info = reinterpret_cast<const void*>(static_cast<uintptr_t>(r->info));
  set_common(res, static_cast<uint32_t>(r->id), info, match_mode(r->kind, r->id, file_test));
}

void apply_final_rules(check_result* res, int log_fallback) {
  // As signed numbers, ids from 0x80000000 up are negative and so stay below the limit.
  if (static_cast<int32_t>(res->rule_id) > kInternalIdAbove ||
      (res->found == 1 && context::rce_log_mode())) {
    res->verdict = VRN_VERDICT_INTERNAL;
    res->recognizer = kInternalRecognizer;
  }
  if (log_fallback != 0) {
    // Follows the internal test, so setting found here cannot turn a log verdict internal in log
    // mode.
    if (res->found == 0) {
      res->found = 1;
      res->verdict = VRN_VERDICT_LOG;
      res->rule_id = 0;
      res->reserved = 0;
      res->recognizer = kLogRecognizer;
    } else {
      res->reserved = 0;
    }
  }
}

}  // namespace vrn

extern "C" VRN_API int vrn_result_action(const check_result* res, int action) {
  // A null record leaves the action unchanged.
  if (res != nullptr && res->verdict == VRN_VERDICT_INTERNAL) return 0;
  return action;
}

extern "C" VRN_API int vrn_last_check_limit_hit(void) { return vrn::check_limit_hit() ? 1 : 0; }
