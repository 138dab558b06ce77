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
// from its third sighting on. The key is made once: it notes where each
// input lies (so that finding, keeping and the match after a miss read no
// parameter again) and hashes a few words of each, so that a hit costs
// about one compare of the bytes rather than a pass over them to hash and
// a compare; keeping reuses the set the lookup chose. Beside the table, a
// small direct-mapped note per entry and epoch keeps what the entry's
// flags make of the key (its plan) and the two slots that answered the
// entry last: a call compares those first and hashes only when neither
// keeps its inputs, and a call they answer with no rule, no recognizer to
// ask and nothing to count or log takes a path that calls nothing
// (verdict_recall_nothing). Inputs of
// more than kVerdictKeyMax bytes in all are not kept (their scans cost far
// more than a match of the memo would save). A match whose check hit a
// limit (a confirmation that could not decide, an input too long to scan)
// is not kept either, so that every such run is still counted and marked.
// Emptying the memo costs nothing: slots of an older epoch are simply not
// matched.
//
// What a call answered from the memo counts: the check's rule counter
// (400 plus the entry's letter) once, as any check, with the time the memo
// took (when the counters count); the newest code of the call queue is
// marked when the kept rule needs a parameter bit, as after a match.
// Nothing else: no scan runs, so neither the scan memo nor the PCRE limit
// counter moves (a run that hit a limit was never kept), and
// verdict_memo_hits() counts one more.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "context/call_view.h"
#include "context/settings.h"
#include "pd/pd_database.h"
#include "util/coding.h"

namespace vrn::pd {

inline constexpr uint32_t kVerdictKeyMax = 512;  // bytes of inputs one slot keeps
inline constexpr int kVerdictPieces = context::kParamMax + 1;  // the parameters, then the data

// Where one call's answer lives or would live; made by verdict_find. It
// names the call's inputs it covers, valid as long as the call's
// parameters are.
struct VerdictKey {
  const pd_func_entry* entry;
  uint64_t epoch;
  uint64_t shape;   // the asked minimum level and chain
  uint64_t form;    // how many parameters, whether the data, how many bytes
  uint64_t hash;
  uint32_t set;     // the set of the table the hash selects
  int params;       // how many of the call's parameters are part of the key
  bool data;        // the data is part of the key
  bool usable;      // the entry can be kept and the inputs fit a slot
  bool recognizer;  // found: whether the default recognizer is asked
  const pd_rule* rule;  // found: the rule, or null for none
  context::CallText pieces[kVerdictPieces];  // the key's parameters, then the data
};

// Makes the key of `entry` (of the loaded database) for the current call
// (its parameters as context::whole_param gives them, and `data` of
// `length` bytes) under `min_level` and `chain_id` into *key, and looks it
// up: true when an answer is kept, which key->rule and key->recognizer
// then hold; false otherwise, and then *key is what verdict_store and
// lend_key_params take (a key that cannot be kept lends nothing).
// `recalled`: verdict_recall_nothing was asked for this call and said no,
// so the slots that answered the entry last are only looked at when their
// answer has something to do. Inline: a hit is the common case of a
// repeated call.
__attribute__((always_inline)) inline bool verdict_find(VerdictKey* key, const pd_func_entry* entry,
                                                         const char* data, uint64_t length, int32_t min_level,
                                                         uint32_t chain_id, bool recalled = false);

// The quick path of a repeated call: true when one of the slots that
// answered `entry` last keeps the current call's inputs under `min_level`
// and `chain_id` and its answer is no rule and no recognizer to ask (the
// call is then answered, and counted as a hit), without a key or a hash.
// False otherwise: when no such slot keeps them, when the kept answer has
// something to do, when the entry scans the data, or when its plan is not
// at hand; verdict_find answers then. Inline and calls nothing. It never
// reads through `entry`, and answers only for an entry that verdict_find
// was asked about under the current epoch: one that the check found to be
// of the loaded database (every load and release moves the epoch on).
__attribute__((always_inline)) inline bool verdict_recall_nothing(const pd_func_entry* entry, int32_t min_level,
                                                                   uint32_t chain_id);

// Hands the parameters the key has read to `call` (the view of the same
// call), so that the match reads none of them again.
inline void lend_key_params(const VerdictKey& key, const context::CallView& call) {
  for (int i = 0; i < key.params; i++) call.take_param(i, key.pieces[i]);
}

// Keeps an answer for the key, replacing whatever its slot held, when the
// key was offered once before (a key's first miss only notes its hash).
void verdict_store(const VerdictKey& key, const pd_rule* rule, bool recognizer);

// Calls answered from the memo since the process started (for tests).
uint64_t verdict_memo_hits();

// Switches the memo on (the default) or off: off, nothing is found or
// kept. For tests that compare the checks with and without it.
void set_verdict_memo_enabled(bool on);

// ---- The table, for the inline lookup -------------------------------------

namespace memo_detail {

inline constexpr uint32_t kSets = 64;  // a power of two
inline constexpr uint32_t kWays = 4;

struct Slot {
  uint64_t epoch;  // 0: empty (the epoch starts at 1)
  const pd_func_entry* entry;
  uint64_t shape;
  uint64_t form;
  const pd_rule* rule;
  bool recognizer;
  uint32_t lens[kVerdictPieces];
  char text[kVerdictKeyMax];
};

// The hashes of a set share one cache line, so that a lookup reads one
// slot at most; a full set is refilled round robin.
struct Set {
  uint64_t hash[kWays];
  uint32_t next;
};

extern Set sets[kSets];
extern Slot slots[kSets][kWays];
extern uint64_t hits;

// What the memo takes of an entry's flags (its plan): how many parameters
// its steps read (bits 0 to 3), whether it scans the data (kPlanData), and
// whether it may be kept at all (kPlanKept: never while the memo is
// switched off, and switching it empties the notes). Noted per entry and
// epoch in
// a small direct-mapped table, so that a call reads one word for it,
// beside the two slots that answered the entry last (newest first, null:
// none), which a call compares before it hashes: a loop that calls a
// function with one or two inputs over and over finds them there.
inline constexpr uint32_t kPlanData = 0x10;
inline constexpr uint32_t kPlanKept = 0x20;
struct PlanNote {
  const pd_func_entry* entry;
  uint64_t epoch;
  uint32_t plan;
  const Slot* answered[2];
};
inline constexpr size_t kPlanNotes = 16;  // a power of two
extern PlanNote plan_notes[kPlanNotes];
// Works out the plan of `entry`, notes it under `epoch` and returns it.
uint32_t note_plan(PlanNote& note, const pd_func_entry* entry, uint64_t epoch);

inline size_t plan_note_of(const pd_func_entry* e) {
  const unsigned __int128 m = static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(e)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64)) & (kPlanNotes - 1);
}

// One multiply folds two words into one: the high and low halves of their
// product.
inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

inline constexpr uint64_t kSeed0 = 0xA0761D6478BD642FULL;
inline constexpr uint64_t kSeed1 = 0xE7037ED1A0B428DBULL;

// Folds the length of a text and a few of its words into `h`: the first
// and the last eight bytes, and the middle eight of a text longer than 16
// (fewer for a short text). Paths of one site share their beginnings and
// often their ends; texts that agree on all of them land in one set, where
// the full compare tells them apart.
inline uint64_t hash_text(uint64_t h, const char* p, size_t n) {
  uint64_t a, b;
  if (n >= 8) {
    a = load_u64(p);
    b = load_u64(p + n - 8);
    if (n > 16) a ^= load_u64(p + n / 2 - 4) * kSeed0;
  } else if (n >= 4) {
    a = load_u32(p);
    b = load_u32(p + n - 4);
  } else {
    a = n > 0 ? uint64_t{static_cast<unsigned char>(p[0])} << 16 |
                    uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 | static_cast<unsigned char>(p[n - 1])
              : 0;
    b = 0;
  }
  return fold(a ^ h ^ kSeed1, b ^ n ^ kSeed0);
}

// Whether `n` bytes at `a` and `b` agree, by overlapping loads: 16 bytes
// at a time (the last block ends at the end), two words, or two halves;
// up to three bytes one by one.
__attribute__((always_inline)) inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 16) {
#if defined(__SSE2__)
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b))),
                               _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n - 16)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n - 16))));
    for (size_t i = 16; i + 16 < n; i += 16) {
      eq = _mm_and_si128(eq, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    }
    return _mm_movemask_epi8(eq) == 0xFFFF;
#else
    return memcmp(a, b, n) == 0;
#endif
  }
  if (n >= 8) return ((load_u64(a) ^ load_u64(b)) | (load_u64(a + n - 8) ^ load_u64(b + n - 8))) == 0;
  if (n >= 4) return ((load_u32(a) ^ load_u32(b)) | (load_u32(a + n - 4) ^ load_u32(b + n - 4))) == 0;
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Whether slot `s` keeps the inputs `pieces` (`n` of them) of a key of
// `entry`, `epoch`, `shape` and `form` (whose hash matched).
__attribute__((always_inline)) inline bool same_inputs(const Slot& s, const pd_func_entry* entry, uint64_t epoch,
                                                        uint64_t shape, uint64_t form,
                                                        const context::CallText* pieces, int n) {
  if (s.epoch != epoch || s.entry != entry || s.shape != shape || s.form != form) return false;
  // One input: its length is the key's byte count (in the form).
  if (n == 1) return same_bytes(s.text, pieces[0].ptr, pieces[0].len);
  const char* at = s.text;
  for (int i = 0; i < n; i++) {
    if (s.lens[i] != pieces[i].len || !same_bytes(at, pieces[i].ptr, pieces[i].len)) return false;
    at += pieces[i].len;
  }
  return true;
}

}  // namespace memo_detail

__attribute__((always_inline)) inline bool verdict_find(VerdictKey* key, const pd_func_entry* entry,
                                                         const char* data, uint64_t length, int32_t min_level,
                                                         uint32_t chain_id, bool recalled) {
  namespace md = memo_detail;
  VerdictKey& k = *key;
  k.entry = entry;
  k.usable = false;
  const uint64_t epoch = context::verdict_epoch();
  md::PlanNote& note = md::plan_notes[md::plan_note_of(entry)];
  const uint32_t plan = note.entry == entry && note.epoch == epoch ? note.plan : md::note_plan(note, entry, epoch);
  if ((plan & md::kPlanKept) == 0) {
    k.params = 0;
    k.data = false;
    return false;
  }
  // The inputs, copied into the key (its parameters, then the data); they
  // are hashed only when the slots that answered the entry last do not
  // keep them.
  const bool with_data = (plan & md::kPlanData) != 0;
  if (with_data && length > kVerdictKeyMax) {
    k.params = 0;  // nothing to keep, nothing to lend
    return false;
  }
  const int params = context::whole_params(static_cast<int>(plan & 0xF), k.pieces);
  int n = params;
  if (with_data) k.pieces[n++] = {data, static_cast<size_t>(length)};
  uint64_t bytes = 0;
  for (int i = 0; i < n; i++) bytes += k.pieces[i].len;
  if (bytes > kVerdictKeyMax) {
    k.params = 0;  // nothing to keep, nothing to lend
    return false;
  }
  const uint64_t shape = uint64_t{static_cast<uint32_t>(min_level)} << 32 | chain_id;
  const uint64_t form = bytes << 16 | static_cast<uint64_t>(params) << 1 | (with_data ? 1 : 0);
  const context::CallText* pieces = k.pieces;
  // The slots that answered the entry last, then the set of the hash.
  // (After a recall that said no, a slot whose answer is nothing to do
  // cannot keep these inputs.)
  const md::Slot* found = nullptr;
  for (const md::Slot* s : note.answered) {
    if (s != nullptr && (!recalled || s->rule != nullptr || s->recognizer) &&
        md::same_inputs(*s, entry, epoch, shape, form, pieces, n)) {
      found = s;
      break;
    }
  }
  uint64_t h = 0;
  uint32_t at = 0;
  if (found == nullptr) {
    h = md::fold(reinterpret_cast<uintptr_t>(entry) ^ shape ^ md::kSeed0, epoch ^ md::kSeed1);
    for (int i = 0; i < n; i++) h = md::hash_text(h, pieces[i].ptr, pieces[i].len);
    at = static_cast<uint32_t>(h >> 58) & (md::kSets - 1);
    const md::Set& set = md::sets[at];
    static_assert(md::kWays == 4);
    const uint32_t tags = (set.hash[0] == h ? 1u : 0u) | (set.hash[1] == h ? 2u : 0u) |
                          (set.hash[2] == h ? 4u : 0u) | (set.hash[3] == h ? 8u : 0u);
    for (uint32_t bits = tags; bits != 0; bits &= bits - 1) {
      const md::Slot& s = md::slots[at][__builtin_ctz(bits)];
      if (!md::same_inputs(s, entry, epoch, shape, form, pieces, n)) continue;
      found = &s;
      if (note.answered[0] != found) note.answered[1] = note.answered[0];
      note.answered[0] = found;
      break;
    }
  }
  if (found != nullptr) {
    k.rule = found->rule;
    k.recognizer = found->recognizer;
    md::hits++;
    return true;
  }
  // A miss: the rest of the key, for verdict_store and lend_key_params.
  k.params = params;
  k.data = with_data;
  k.epoch = epoch;
  k.shape = shape;
  k.form = form;
  k.hash = h;
  k.set = at;
  k.usable = true;
  return false;
}

__attribute__((always_inline)) inline bool verdict_recall_nothing(const pd_func_entry* entry, int32_t min_level,
                                                                   uint32_t chain_id) {
  namespace md = memo_detail;
  const md::PlanNote& note = md::plan_notes[md::plan_note_of(entry)];
  const uint32_t plan = note.plan;
  if (note.entry != entry || note.epoch != context::verdict_epoch() ||
      (plan & (md::kPlanKept | md::kPlanData)) != md::kPlanKept)
    return false;
  // Only a slot whose answer is nothing to do is compared (one with
  // something to do is left to verdict_find); without one, nothing is read.
  const md::Slot* first = note.answered[0];
  const md::Slot* second = note.answered[1];
  if (first != nullptr && (first->rule != nullptr || first->recognizer)) first = nullptr;
  if (second != nullptr && (second->rule != nullptr || second->recognizer)) second = nullptr;
  if (first == nullptr && second == nullptr) return false;
  int n = 0;
  const context::CallText* pieces = context::whole_params_in_place(static_cast<int>(plan & 0xF), &n);
  if (pieces == nullptr) return false;
  uint64_t bytes = pieces[0].len;  // ready[0] exists whatever n is
  for (int i = 1; i < n; i++) bytes += pieces[i].len;
  if (n == 0) bytes = 0;
  if (bytes > kVerdictKeyMax) return false;  // never kept
  const uint64_t shape = uint64_t{static_cast<uint32_t>(min_level)} << 32 | chain_id;
  const uint64_t form = bytes << 16 | static_cast<uint64_t>(n) << 1;
  if ((first != nullptr && md::same_inputs(*first, entry, note.epoch, shape, form, pieces, n)) ||
      (second != nullptr && md::same_inputs(*second, entry, note.epoch, shape, form, pieces, n))) {
    md::hits++;
    return true;
  }
  return false;
}

}  // namespace vrn::pd
