// Internal view of the loaded exclusion list, for the tests of the loader.
// The matchers use the exported vrn_check_exclude_list.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn::exclusion {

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
