// Internal view of the loaded exclusion list, for the tests of the loader.
// The matchers use exclude_list_hit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "context/call_view.h"

namespace vrn::exclusion {

// vrn_check_exclude_list on the view of the call: whether some parameter,
// resolved against the script's directory, matches the loaded list. A run
// that cannot decide (a PCRE limit) counts as a match: the conditions built
// on the list (danger_or_excluded, a file_check 2 rule) hold.
bool exclude_list_hit(const context::CallView& call);

// The compiled block as loaded (owned here), or null when none is loaded.
const void* loaded_pattern();
// Its size in bytes (the file's size), 0 when none is loaded.
size_t loaded_size();

// Modification time of the compiled file when it was last taken up.
struct FileTime {
  int64_t sec;
  int64_t nsec;
};
FileTime taken_time();

// Frees the loaded block and returns every setting to its value at process
// start: option on, nothing loaded, time 0, root empty.
void reset();

}  // namespace vrn::exclusion
