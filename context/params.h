// Internal view of the parameter table of the intercepted call, read by every
// check that looks at parameters.
#pragma once

#include <stddef.h>

namespace vrn::context {

constexpr int kParamMax = 10;          // parameters per call
constexpr size_t kParamValueMax = 1024;  // characters kept of one value
constexpr size_t kParamEntrySize = 1035;  // longest prefix + 1024 + terminator
constexpr size_t kParamPrefixLen = 8;     // "PHPFP_A=" .. "PHPFP_J="

// Number of recorded parameters, 0 to 10.
int param_count();
// Value text of parameter i (0 <= i < 10), always terminated. Reads whatever
// entry i holds; callers stay below param_count().
const char* param_value(int i);
// Recorded length of parameter i (the length the host gave, capped).
int param_length(int i);

}  // namespace vrn::context
