// The loaded rules copy as the other modules reach it: the root in use and
// the references to its members. In pd database mode the root is an empty
// static record and the function dictionaries and the target set are null.
#pragma once

#include "rules/records.h"
#include "rules/rules_region.h"

namespace vrn::global_copy {

rules_root* root();               // null when nothing is loaded
stored_map* func_dict();          // root func_dict, or null
stored_map* domain_map();         // root domain_map, or null
stored_map* aux_func_dict();      // root aux_func_dict, or null
fp_table* global_fp_table();      // root fp_table, or null
rev_ordered_set* target_map();    // root target_map, or null
// The region that holds the root, or null (also in pd database mode).
void* region();

}  // namespace vrn::global_copy
