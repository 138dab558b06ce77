// The data directory from which every installed rule file path is formed.
#pragma once

#include <stddef.h>

namespace vrn {

// The data directory in force: "/usr/share/vrn-php-opts" unless the host set
// another with vrn_set_data_directory. Never ends in a slash (but for "/").
const char* data_dir();

// Writes data_dir() + "/" + relative into out (cap bytes with terminator).
// Returns false, with out set to the empty text, when it does not fit.
bool data_path(char* out, size_t cap, const char* relative);

}  // namespace vrn
