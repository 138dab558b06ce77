// The signature matcher: which rule of a pd database function entry matches
// one intercepted call.
#pragma once

#include <stdint.h>

#include "context/call_view.h"
#include "pd/match_bits.h"
#include "pd/pd_database.h"
#include "pd/rule_index.h"

namespace vrn {

// Matches the call `call` (its parameters, script, whitelist entry and
// data) against `entry`, a function entry of the loaded pd database that
// pd::known_entry accepted, with `ix` the index it gave (null: the plain
// walks). Returns the first passing rule in file order, or null; then, when
// word0_out is not null, word 0 of the final bit set is stored there.
const pd_rule* match_rules(const context::CallView& call, const pd_func_entry* entry,
                           const pd::RuleIndex* ix, int32_t min_level, uint32_t chain_id,
                           uint64_t* word0_out);

// match_rules for the current call with `data`, after the entry check the
// checks make (an entry the loaded file does not hold gives null, and 0 in
// *word0_out). For tests and benchmarks that drive the matcher alone.
inline const pd_rule* match_current_call(const pd_func_entry* entry, const char* data, uint64_t length,
                                         int32_t min_level, uint32_t chain_id, uint64_t* word0_out) {
  const pd::RuleIndex* ix = nullptr;
  if (!pd::known_entry(entry, &ix)) {
    if (word0_out != nullptr) *word0_out = 0;
    return nullptr;
  }
  return match_rules(context::view_of_call(data, length), entry, ix, min_level, chain_id, word0_out);
}

}  // namespace vrn
