// The one way the library runs a compiled PCRE pattern. PCRE 8 as Debian
// builds it recurses on the machine stack (about 500 bytes per level), and
// its default limits (10 million each) let a pattern with a nested repeat,
// such as (a|b)*c over a 10 KB parameter, overflow an 8 MiB stack. Every
// pattern the library runs comes from a rule file while its subject comes
// from the PHP script, so each run goes through pcre_run, which supplies the
// library's own match and recursion limits.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn {

// Match limit: bounds the work of one run (calls of PCRE's internal match
// function; a few nanoseconds each). A run gets at least kPcreMatchLimit
// (about 10 ms at worst) and kPcreMatchPerByte per subject byte beyond
// that, so the work stays linear in the subject while an honest pattern
// with a greedy repeat (".*eval\s*\(", anchored, backtracking over the
// whole subject: one or two calls per byte) never runs out over a large
// write.
inline constexpr unsigned long kPcreMatchLimit = 1000000;
inline constexpr unsigned long kPcreMatchPerByte = 16;
// Recursion limit: 4000 levels of about 500 bytes are 2 MiB of stack at
// most, a quarter of the default 8 MiB main stack and within what a PHP
// worker thread is given; legitimate signatures with a single-character
// repeat (.*, \w+) do not nest and never come near it.
inline constexpr unsigned long kPcreRecursionLimit = 4000;

// What pcre_run answers for a run that could not decide: it hit the match
// or recursion limit, or its subject is longer than PCRE takes (INT_MAX).
inline constexpr int kPcreLimitHit = -8;  // PCRE_ERROR_MATCHLIMIT

// The match limit of a run over `length` bytes.
unsigned long pcre_match_limit(size_t length);

// Runs `code` (a compiled pattern in host byte order) over `length` bytes of
// `subject` from offset 0 with `options`, with an offset vector of 30 ints
// whose contents are not returned. `stored_extra` is the pattern's stored
// pcre_extra or null; it may lie unaligned. Its study data is kept, its match
// limits are kept where lower than the library's, and everything else (JIT
// code, character tables, callout data, mark) is dropped: a stored pointer
// of that kind means nothing in this process. Returns pcre_exec's result;
// > 0 is a match. A run that cannot decide returns kPcreLimitHit, is counted
// (vrn_pcre_limit_hits) and marks the running check (check_limit_hit); each
// caller takes it as the answer that refuses (pcre_holds). A null code or
// subject is no match.
int pcre_run(const void* code, const void* stored_extra, const char* subject, size_t length,
             int options);

// Whether a condition holds after a run that answered `rc`: a match holds;
// a run that could not decide holds when `on_limit` (the condition's
// refusing answer).
inline bool pcre_holds(int rc, bool on_limit) { return rc > 0 || (rc == kPcreLimitHit && on_limit); }

// The limit-hit flag of the running check: cleared when a check starts, set
// by every run of that check that could not decide (each such run decides
// its condition the refusing way), and by a scan that could not take its
// input whole (note_limit_hit). Read by the host through
// vrn_last_check_limit_hit.
void begin_check_limits();
bool check_limit_hit();
// Counts an input a check could not judge exactly and marks the check.
void note_limit_hit();

}  // namespace vrn
