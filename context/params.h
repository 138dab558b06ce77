// Internal view of the parameter table of the intercepted call, read by every
// check that looks at parameters.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn::context {

constexpr int kParamMax = 10;          // parameters per call
constexpr size_t kParamValueMax = 1024;  // characters kept of one value
constexpr size_t kParamEntrySize = 1035;  // longest prefix + 1024 + terminator
constexpr size_t kParamPrefixLen = 8;     // "PHPFP_A=" .. "PHPFP_J="

// Number of recorded parameters, 0 to 10.
int param_count();
// Value text of parameter i (0 <= i < 10), always terminated. Reads whatever
// entry i holds; callers stay below param_count(). These two fill the
// table entries still pending first.
const char* param_value(int i);
// Recorded length of parameter i (the length the host gave, capped).
int param_length(int i);

// A text of the call: `len` bytes at `ptr`.
struct CallText {
  const char* ptr;
  size_t len;
};

// The whole value of parameter i (0 <= i < param_count()) as the host
// handed it in: every byte of its length, zero bytes included, with a zero
// byte after it. It points into the table when the table's copy is the
// whole value, into the per-call copy store otherwise, or at the host's own
// buffer for a lent value. A number parameter is formatted on its first
// read.
CallText whole_param(int i);

// Bytes the per-call copy store holds now (its capacity), for tests and
// benchmarks.
size_t param_store_capacity();

}  // namespace vrn::context
