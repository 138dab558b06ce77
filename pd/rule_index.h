// The rule index: what each function entry's rules and exceptions need of
// the bit set, derived once so that a check does not read every mask word.
//
// A rule or exception record stores word_count mask words, most of them 0
// in a real database (a signature needs a few bits out of thousands). A
// walk that reads every word of every rule costs rules x word_count loads
// per check (500 x 158 here: tens of microseconds, far more than the scans).
// The index keeps, per entry:
// - for every rule that has a chain, in file order: its level, its chain
//   selection and the list of its non-zero mask words;
// - for every exception, in order: its bit and its non-zero mask words;
// - a key bit per rule (a bit of one of its non-zero words, chosen to be
//   unlikely to be set: preferably outside word 0 and not preset by the
//   template), and per key bit the rules keyed on it in file order.
// A rule can pass only when its key bit is set, so a search looks at the
// rules keyed on the set bits of the bit set and at the rules that need no
// bit at all, and keeps the first that passes in file order: the same answer
// as the plain walk. A call that sets no signature bit looks at no rule.
//
// Each index is built on the first check of its entry, in memory the
// library allocates then (one block per entry, plus a small table from
// entries to indexes), and released with the pd database: on its release
// and before every load. When memory cannot be had, the plain walks serve.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pd/pd_database.h"

namespace vrn::pd {

// What a rule search selects besides the masks.
struct RuleQuery {
  int32_t min_level = 0;  // rules whose level is below it are skipped
  uint32_t chain_id = 0;  // 0: only rules whose chain takes part in every search
  // True when rule_id must not fire (the whitelist test); null: none is
  // exempt. Called with exempt_ctx, only for a rule that passes the rest.
  bool (*exempt)(const void* ctx, uint32_t rule_id) = nullptr;
  const void* exempt_ctx = nullptr;
};

struct RuleIndex;

// A map of the words of a bit set: bit w stands for word w.
inline constexpr int kWordMapSize = kMaxWordCount / 64;
static_assert(kMaxWordCount % 64 == 0);

// The matcher's bit set (match_bits) as the searches read it: word_count
// words of which only those that `valid` names hold their value; every other
// word reads as 0 and is written only by set_bit, which first zeroes it.
// Under an index only the template's non-zero words and word 0 start valid,
// so a check neither copies nor looks at the words nothing wrote; for the
// plain walks every word is valid.
struct BitSet {
  uint64_t* words;  // kMaxWordCount words
  uint64_t* valid;  // kWordMapSize words

  bool is_valid(uint32_t w) const { return (valid[w / 64] >> (w % 64)) & 1; }
  uint64_t word(uint32_t w) const { return is_valid(w) ? words[w] : 0; }
  // A view: writing a bit changes the words, not the view, so both are const.
  void set_bit(uint32_t bit) const {
    uint32_t w = bit / 64;
    if (!is_valid(w)) {
      words[w] = 0;
      valid[w / 64] |= 1ULL << (w % 64);
    }
    words[w] |= 1ULL << (bit % 64);
  }
  void clear_bit(uint32_t bit) const {
    if (is_valid(bit / 64)) words[bit / 64] &= ~(1ULL << (bit % 64));
  }
};

// Whether `entry` is a function entry of the loaded file: its open entry,
// its request-init entry or one of its entry list. Only then may anything
// be read through it. On the entry's first call its index is built; *ix
// receives it, or null when it could not be allocated (then the entry uses
// the plain walks until the database is loaded again).
// Inline: a host calls a handful of functions over and over, and each
// finds its entry among the recent ones in a compare or two.
inline bool known_entry(const pd_func_entry* entry, const RuleIndex** ix);

namespace detail {
// The entries asked for lately, two per set (the newer first) of a small
// table addressed by their address; null entries are empty ways.
struct RecentEntry {
  const pd_func_entry* entry;
  const RuleIndex* index;
};
struct RecentSet {
  RecentEntry way[2];
};
inline constexpr size_t kRecentSets = 16;  // a power of two
extern RecentSet recent_entries[kRecentSets];
// The set of an entry: both halves of its address times a large odd
// number, folded (entries lie at regular distances in the file, which the
// top bits of a plain product do not tell apart).
inline size_t recent_set_of(const pd_func_entry* e) {
  const unsigned __int128 m = static_cast<unsigned __int128>(reinterpret_cast<uintptr_t>(e)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64)) & (kRecentSets - 1);
}
// known_entry past the newest way of the entry's set.
bool known_entry_slow(const pd_func_entry* entry, const RuleIndex** ix);
}  // namespace detail

inline bool known_entry(const pd_func_entry* entry, const RuleIndex** ix) {
  const detail::RecentEntry& newest = detail::recent_entries[detail::recent_set_of(entry)].way[0];
  if (entry == newest.entry && entry != nullptr) {
    *ix = newest.index;
    return true;
  }
  return detail::known_entry_slow(entry, ix);
}

// Fills `bits` from the template of the loaded file (zero when it has
// none): the template's non-zero words and word 0 under an index, every
// word without one (`ix` null).
void start_bits(const RuleIndex* ix, BitSet bits);

// Applies the entry's exceptions in order: an exception whose masks are all
// covered clears word-0 bit 0x2 and its bit; later exceptions see what
// earlier ones cleared. `ix` null: reads the stored masks (every word of
// `bits` must be valid).
void apply_exceptions(const pd_func_entry* entry, const RuleIndex* ix, BitSet bits);

// The first rule of the entry in file order whose chain is selected, whose
// level is at least q.min_level, whose masks `bits` covers and that is not
// exempt; null when none. `ix` null: the plain walk over the stored records
// (every word of `bits` must be valid).
const pd_rule* first_passing_rule(const pd_func_entry* entry, const RuleIndex* ix, BitSet bits,
                                  const RuleQuery& q);

// Frees every index. Called when the pd database is released or replaced.
void release_rule_indexes();

// Number of entries that have an index now (for tests).
size_t rule_index_count();

// Where index memory comes from (null restores malloc); it is released with
// free. For tests that make the allocation fail.
void set_rule_index_allocator(void* (*alloc)(size_t));

}  // namespace vrn::pd
