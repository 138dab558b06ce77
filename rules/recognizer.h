// The default recognizer, target detection and the false-positive check on
// the view of one call; the exported operations build the view of the
// current call and come here, the checks pass the view they built.
#pragma once

#include <stddef.h>

#include "context/call_view.h"
#include "rules/records.h"

namespace vrn {

// vrn_target_detection_by_map_reverse: `path` resolved against the call's
// script directory.
int target_detection(const context::CallView& call, const char* path, const rev_ordered_set* set);
// vrn_target_fpa_postivie_detection_by_map_reverse.
bool param_target_hit(const context::CallView& call);
// vrn_check_fp_inner over `len` bytes of `value`; `run` false runs no
// pattern (only the empty-value entries answer).
bool false_positive(const context::CallView& call, const char* value, size_t len, int use_wildcard,
                    const fp_table* table, bool run = true);

// vrn_precheck_script_ext.
int precheck_script_ext(const context::CallView& call, const rule* r);
// vrn_script_default_recognizer.
const rule* script_recognizer(const context::CallView& call, const char* func_name, char* value,
                              size_t len);

}  // namespace vrn
