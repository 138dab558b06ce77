// The signature matcher: which rule of a pd database function entry matches
// the current intercepted call.
#pragma once

#include <stdint.h>

#include "pd/pd_database.h"

namespace vrn {

// Matches the current call (parameters, current script, malware directory,
// whitelists) against `entry` of the loaded pd database. `data`/`length` is
// the call's data buffer (empty for the request-init check). Returns the
// first passing rule in file order, or null; then, when word0_out is not
// null, word 0 of the final bit set is stored there.
const pd_rule* match_rules(const pd_func_entry* entry, const char* data, uint64_t length,
                           int32_t min_level, uint32_t chain_id, uint64_t* word0_out);

}  // namespace vrn
