// Filling the verdict record: how a matched rule is written into a
// check_result, and the final rules every search but the pd request-init
// half ends with. Shared by the signature checks and the rules-copy check.
#pragma once

#include <stdint.h>

#include "pd/pd_database.h"
#include "rules/records.h"
#include "vrn/check.h"

namespace vrn {

inline constexpr const char kCommonRecognizer[] = "Common recognizer";
inline constexpr const char kInternalRecognizer[] = "Internal recognizer";
inline constexpr const char kLogRecognizer[] = "Log recognizer";

// Rule ids of this range report mode 1 (as does kind 1).
inline constexpr uint64_t kModeOneIdFirst = 80000;
inline constexpr uint64_t kModeOneIdLast = 119999;
// A rule id above this one (taken as a signed 32-bit number) is internal.
inline constexpr int32_t kInternalIdAbove = 119999;
// Rule kinds the mode looks at.
inline constexpr uint32_t kRuleKindModeOne = 1;
inline constexpr uint32_t kRuleKindNoFileMode = 4;

// The mode of a matched rule: 2 when it depends on the file test (and its
// kind is not 4), else 1 for kind 1 or an id in 80000..119999, else 0.
uint32_t match_mode(uint32_t kind, uint64_t id, bool depends_on_file_test);

// Writes a match of a pd database rule: its id, mode, the resolved info
// offset (null when none) and the common verdict. Other fields stay.
void fill_match(check_result* res, const pd_rule* r);
// The same for a rule of the rules copy or of the script rules: the low 32
// bits of its id and its info word.
void fill_match(check_result* res, const rule* r);

// The internal verdict for an id above 119999, or a match while the calling
// thread's RCE logger is in log mode; then, with log_fallback, the log
// verdict for a search that found nothing.
void apply_final_rules(check_result* res, int log_fallback);

}  // namespace vrn
