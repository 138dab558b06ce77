// Path resolution shared by the checks that look at a file named by a call.
// The operations themselves are the exported ones in vrn/util.h
// (vrn_resolve_path, vrn_realpath_local, vrn_translate_to_real_path); this
// header gives their common limit to the modules that size buffers for them.
#pragma once

#include <stddef.h>

#include "vrn/util.h"

namespace vrn {

// Size of every path buffer: a path holds at most kPathMax - 1 characters.
inline constexpr size_t kPathMax = 4096;

}  // namespace vrn
