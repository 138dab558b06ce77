// The view of one intercepted call that every condition of a check reads:
// the parameters as the host handed them in, the current script with its
// whitelist entry, the malware directory and the call's data. A check builds
// it once at its entry point (view_of_call) and passes it down, so that no
// condition reads process-wide state or clamps a count or a length on its
// own. The predicates that several recognizers share sit beside it.
//
// A parameter is the whole value the host handed in: binary-safe (zero
// bytes kept) and never cut at the parameter table's 1024 bytes. The table
// itself keeps its own cut, prefixed copies for the hosts and listings that
// read it; the view never points into it for a value the table cut.
//
// A parameter is taken from the parameter module on its first read through
// param(i) (a number the host handed is formatted then), so a check reads
// only the parameters its entry looks at.
//
// The view is a plain record of pointers and lengths, valid until the
// parameter table or the current script changes. Every text it names has a
// zero byte right after its length (data excepted), so path conditions can
// take a parameter as a C text; such a text ends at the first zero byte it
// holds, which PHP's path functions refuse anyway.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "context/params.h"
#include "util/paths.h"

namespace vrn::context {

struct CallView {
  int count = 0;                    // parameters in use: 0 to kParamMax
  mutable CallText params[kParamMax];  // the first `count`, once resolved
  mutable uint32_t pending = 0;     // bit i: params[i] is read on first use
  CallText script = {"", 0};        // the cleaned name (empty when none)
  const char* script_orig = nullptr;       // the host's pointer, or null
  const void* script_whitelist = nullptr;  // the script's whitelist entry, or null
  bool malware_dir = false;         // a malware directory is configured
  int malware_fd = -1;              // its descriptor, or -1
  CallText data = {"", 0};          // the call's data buffer (not terminated)

  // Parameter i, for 0 <= i < count.
  const CallText& param(int i) const {
    if ((pending >> i) & 1) resolve(i);
    return params[i];
  }
  void resolve(int i) const;
  // Sets parameter i (0 <= i < count) to `t`, which must be what param(i)
  // would read (whole_param(i)): for a caller that has read it already.
  void take_param(int i, const CallText& t) const {
    params[i] = t;
    pending &= ~(1u << i);
  }
  bool has_script() const { return script.len != 0; }
  // The script's directory into `out` (kPathMax bytes): the name cut at its
  // last "/", the slash removed (the empty text for a script directly under
  // "/"); `if_none` when the name has no "/".
  void script_dir(char* out, const char* if_none) const;
};

// The view of the current call with `data` of `length` bytes (null: none).
CallView view_of_call(const char* data = nullptr, uint64_t length = 0);

// ---- Shared predicates -------------------------------------------------

// A parameter count as the checks take it: negative as 0, at most ten.
inline int clamp_param_count(int n) { return n < 0 ? 0 : (n > kParamMax ? kParamMax : n); }

// A chain record takes part in a search for `asked` when it takes part in
// every search, or when `asked` is not 0 and is its id.
inline bool chain_selected(uint32_t chain_id, uint32_t any_chain, uint32_t asked) {
  return any_chain != 0 || (asked != 0 && chain_id == asked);
}

// An open mode that only reads: exactly "r" or "rb".
inline bool is_read_mode(const CallText& mode) {
  return (mode.len == 1 && mode.ptr[0] == 'r') ||
         (mode.len == 2 && mode.ptr[0] == 'r' && mode.ptr[1] == 'b');
}

}  // namespace vrn::context
