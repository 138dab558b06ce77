// The one way the library runs a compiled PCRE pattern. PCRE 8 as Debian
// builds it recurses on the machine stack (about 500 bytes per level), and
// its default limits (10 million each) let a pattern with a nested repeat,
// such as (a|b)*c over a 10 KB parameter, overflow an 8 MiB stack. Every
// pattern the library runs comes from a rule file while its subject comes
// from the PHP script, so each run goes through pcre_run, which supplies the
// library's own match and recursion limits.
#pragma once

#include <stdint.h>

namespace vrn {

// Match limit: bounds the work of one run (calls of PCRE's internal match
// function; a few nanoseconds each, so about 10 ms at worst), while leaving
// room for a greedy repeat backtracking over a megabyte of data.
inline constexpr unsigned long kPcreMatchLimit = 1000000;
// Recursion limit: 4000 levels of about 500 bytes are 2 MiB of stack at
// most, a quarter of the default 8 MiB main stack and within what a PHP
// worker thread is given; legitimate signatures with a single-character
// repeat (.*, \w+) do not nest and never come near it.
inline constexpr unsigned long kPcreRecursionLimit = 4000;

// Runs `code` (a compiled pattern in host byte order) over `length` bytes of
// `subject` from offset 0 with `options`, with an offset vector of 30 ints
// whose contents are not returned. `stored_extra` is the pattern's stored
// pcre_extra or null; it may lie unaligned. Its study data is kept, its match
// limits are kept where lower than the library's, and everything else (JIT
// code, character tables, callout data, mark) is dropped: a stored pointer
// of that kind means nothing in this process. Returns pcre_exec's result;
// > 0 is a match. A run that hits a limit returns PCRE_ERROR_NOMATCH and is
// counted (vrn_pcre_limit_hits). A null code or subject, or a negative
// length, is no match.
int pcre_run(const void* code, const void* stored_extra, const char* subject, int length,
             int options);

// The limit-hit flag of the running check: cleared when a check starts, set
// by every run of that check that hits a limit (each such run decides its
// condition the refusing way). Read by the host through
// vrn_last_check_limit_hit.
void begin_check_limits();
bool check_limit_hit();

}  // namespace vrn
