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

// Number of recorded parameters, 0 to 10 (inline, below).
inline int param_count();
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

// The whole values of the first parameters, as whole_param gives them, into
// `out`: as many as the call has, at most `max` (0 to kParamMax). Returns
// how many. Inline: the usual one or two lent or table values cost a few
// loads.
inline int whole_params(int max, CallText* out);

namespace params_detail {
extern int count;  // param_count()
// Bit i: ready[i] is whole_param(i) (a lent value or the table's copy).
extern uint32_t ready_bits;
// How many parameters from the first on are so kept (at most count).
extern int ready_count;
extern CallText ready[kParamMax];
int whole_params_slow(int n, CallText* out);
}  // namespace params_detail

// The whole values of the first parameters where they are kept, when the
// parameter module can tell without work (lent values and table copies):
// as many as the call has, at most `max`, and *n is how many. Null when
// one of them is not so kept (whole_params copies them then). Valid until
// the parameters change.
inline const CallText* whole_params_in_place(int max, int* n) {
  const int count = params_detail::count < max ? params_detail::count : max;
  if (count > params_detail::ready_count) return nullptr;
  *n = count;
  return params_detail::ready;
}

inline int param_count() { return params_detail::count; }

inline int whole_params(int max, CallText* out) {
  const int n = params_detail::count < max ? params_detail::count : max;
  const uint32_t all = (1u << n) - 1;
  if ((params_detail::ready_bits & all) != all) return params_detail::whole_params_slow(n, out);
  for (int i = 0; i < n; i++) out[i] = params_detail::ready[i];
  return n;
}

// Bytes the per-call copy store holds now (its capacity), for tests and
// benchmarks.
size_t param_store_capacity();

}  // namespace vrn::context
