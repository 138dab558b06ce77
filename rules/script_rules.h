// Per-script rules: what the rules loader needs of this module's state.
#pragma once

#include "rules/records.h"
#include "rules/rules_region.h"

namespace vrn::script_rules {

// Releases the script list region (when it has a release operation) and
// forgets the list, the region and the release operation.
void release_script_list();

// The script list map in use, or null.
stored_map* script_list();
// The region that holds it, or null.
void* script_list_region();
// The file the script list in use was restored from (its mapped or its
// region dump), or the empty text when no list is loaded.
const char* script_list_path();

}  // namespace vrn::script_rules
