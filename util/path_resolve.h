// Path resolution shared by the checks that look at a file named by a call.
// The operations themselves are the exported ones in vrn/util.h
// (vrn_resolve_path, vrn_realpath_local, vrn_translate_to_real_path); this
// header gives their common limit to the modules that size buffers for them.
#pragma once

#include <stddef.h>

#include "util/paths.h"  // kPathMax, the size of every path buffer
#include "vrn/util.h"
