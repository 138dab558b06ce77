// Internal view of the current script, read by the checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/paths.h"
#include "vrn/map.h"

namespace vrn::context {

constexpr size_t kScriptNameMax = kPathMax;  // buffer size, terminator included

// The cleaned script name (empty text when none is set) and its length.
const char* cur_php_fname();
uint64_t cur_php_fname_len();
// The name exactly as the host passed it (not owned), or null.
const char* cur_php_fname_orig();
// The current script's whitelist entry (owned by the whitelist map it was
// found in), or null. Looked up again whenever that map's entries change.
const void* cur_script_whitelist();

}  // namespace vrn::context
