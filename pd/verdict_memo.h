// The verdict memo: what a function entry's match gave for the exact bytes
// it reads, so that a repeated call answers without scanning.
//
// A function entry's match (scans, filters, exceptions and the rule search
// of match_rules) reads the call's inputs, the loaded pd database, the
// current script with its whitelist entry, and, through two of its
// filters, the file system (the danger marks of the malware directory and
// the administrator's exclusion list). For an entry whose flags switch
// neither of those two filters on, the answer is a function of:
// - the entry, the asked minimum level and chain;
// - the bytes it reads of the call: the data when it scans the data; the
//   parameters it scans or tests (every parameter when it scans them all,
//   tests them against the exclusion or domain database or runs the mail
//   heuristic; the first two for the second parameter's scan or the open
//   mode; the first for the first parameter's scan), each by its length
//   and every byte, and how many of those the call has. A scan flag whose
//   database the entry does not name reads nothing (the flag then only
//   sets its word-0 bit);
// - everything else, which the epoch of context::verdict_epoch() stands
//   for: every load, release or reload of a rule file of any kind, every
//   change of the current script or its whitelist entry (so every request
//   start) and every change of a host setting moves it on.
// The memo keeps, per such key and epoch, the rule found (or none) and
// whether the default recognizer is still asked. The recognizer itself (the
// script rules, which may look at files) and the final rules (internal
// verdicts, log mode, the log fallback) are not kept: the check runs them on
// every call, memo hit or not.
//
// Fixed storage, nothing allocated: a set-associative table whose slots
// keep the key's bytes, compared in full after the hash matched. A key is
// kept on its second miss: the first only notes its hash, so that inputs
// seen once never pay for the copy, and a call is answered from the memo
// from its third sighting on. The hash reads a few words of each input, so
// that a hit costs about one compare of the bytes rather than a pass over
// them to hash and a compare. Inputs of
// more than kVerdictKeyMax bytes in all are not kept (their scans cost far
// more than a match of the memo would save). A match whose check hit a
// limit (a confirmation that could not decide, an input too long to scan)
// is not kept either, so that every such run is still counted and marked.
// Emptying the memo costs nothing: slots of an older epoch are simply not
// matched.
//
// What a call answered from the memo counts: the check's rule counter
// (400 plus the entry's letter) once, as any check, with the time the memo
// took; the newest code of the call queue is marked when the kept rule
// needs a parameter bit, as after a match. Nothing else: no scan runs, so
// neither the scan memo nor the PCRE limit counter moves (a run that hit a
// limit was never kept), and verdict_memo_hits() counts one more.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "context/call_view.h"
#include "pd/pd_database.h"

namespace vrn::pd {

inline constexpr uint32_t kVerdictKeyMax = 512;  // bytes of inputs one slot keeps

// Where one call's answer lives or would live; from verdict_key.
struct VerdictKey {
  const pd_func_entry* entry;
  int32_t min_level;
  uint32_t chain_id;
  uint64_t epoch;
  const context::CallView* call;
  int params;      // how many of the call's parameters are part of the key
  bool data;       // the data is part of the key
  uint32_t bytes;  // input bytes of the key
  uint64_t hash;
  bool usable;     // the entry can be kept and the inputs fit a slot
};

// The key of `entry` (of the loaded database, with its `flags`) for `call`.
VerdictKey verdict_key(const pd_func_entry* entry, uint64_t flags, const context::CallView& call,
                       int32_t min_level, uint32_t chain_id);

// The kept answer: the rule (null: none) and whether the default recognizer
// is asked. False when none is kept for the key.
bool verdict_find(const VerdictKey& key, const pd_rule** rule, bool* recognizer);

// Keeps an answer for the key, replacing whatever its slot held, when the
// key was offered once before (a key's first miss only notes its hash).
void verdict_store(const VerdictKey& key, const pd_rule* rule, bool recognizer);

// Calls answered from the memo since the process started (for tests).
uint64_t verdict_memo_hits();

// Switches the memo on (the default) or off: off, nothing is found or
// kept. For tests that compare the checks with and without it.
void set_verdict_memo_enabled(bool on);

}  // namespace vrn::pd
