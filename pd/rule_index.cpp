// Per-entry rule indexes and the two ways of searching an entry's rules.
#include "pd/rule_index.h"

#include <stdlib.h>
#include <string.h>

#include "context/call_view.h"
#include "pd/match_bits.h"

namespace vrn::pd {

namespace {

// One non-zero mask word of a rule or an exception.
struct MaskWord {
  uint64_t mask;
  uint32_t word;
  uint32_t unused;
};

// A rule that has a chain (one without never matches and is left out).
struct RuleFacts {
  const pd_rule* rule;
  uint32_t rule_id;
  int32_t level;
  uint32_t chain_id;
  uint32_t any_chain;
  uint32_t first_word;  // into RuleIndex::words
  uint32_t word_count;  // its non-zero mask words
};

// A rule keyed on one bit of the bit set: it can pass only when the bit is
// set and its word covers `mask` (the rule's whole mask in that word).
struct Keyed {
  uint64_t mask;
  uint32_t rule;  // into RuleIndex::rules
  uint32_t key_bit;
};

struct ExceptionFacts {
  int32_t bit;
  uint32_t first_word;
  uint32_t word_count;
};

}  // namespace

struct RuleIndex {
  uint32_t rule_count;
  uint32_t always_count;  // rules without a non-zero mask word
  uint32_t exception_count;
  uint32_t words_per_set;  // word_count of the file
  const RuleFacts* rules;
  const MaskWord* words;
  // The keyed rules grouped by key bit, groups in bit order, each group in
  // file order. keyed_bits[w] has bit b set when bit 64w+b keys a group;
  // the group of such a bit is number rank_base[w] + (keyed bits of word w
  // below b), and spans keyed[group_start[g]] to keyed[group_start[g + 1]].
  const uint64_t* keyed_bits;  // words_per_set
  const uint32_t* rank_base;   // words_per_set + 1
  const uint32_t* group_start;  // groups + 1
  const Keyed* keyed;
  const uint32_t* always;  // rule numbers in file order
  const ExceptionFacts* exceptions;
  // The template's non-zero words, word 0 always among them: as a map, and
  // their values (word 0 first).
  uint64_t template_words[kWordMapSize];
  uint32_t template_count;
  const MaskWord* template_values;
};

namespace {

void* (*index_alloc)(size_t) = malloc;

// Entry -> index. A slot whose entry is set and whose index is null records
// an entry whose index could not be allocated.
struct Slot {
  const pd_func_entry* entry;
  RuleIndex* index;
};
Slot* slots = nullptr;
size_t slot_cap = 0;  // a power of two, or 0
size_t slot_used = 0;
// The entries asked for lately (pd::detail::recent_entries, which
// known_entry reads inline): a copy of a slot of the table each, so as
// valid as the table (both are emptied together).
using detail::kRecentSets;
using detail::RecentSet;
using detail::recent_entries;

// Notes `s` as the newest of its set.
void note_recent(RecentSet& r, const Slot& s) {
  r.way[1] = r.way[0];
  r.way[0] = {s.entry, s.index};
}

size_t slot_hash(const pd_func_entry* e, size_t cap) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(e) >> 3) * 0x9E3779B97F4A7C15ULL) & (cap - 1);
}

Slot* find_slot(Slot* table, size_t cap, const pd_func_entry* e) {
  for (size_t h = slot_hash(e, cap);; h = (h + 1) & (cap - 1)) {
    if (table[h].entry == e || table[h].entry == nullptr) return &table[h];
  }
}

// Room for one more slot, keeping the table at most half full.
bool reserve_slot() {
  if (2 * (slot_used + 1) <= slot_cap) return true;
  size_t cap = slot_cap == 0 ? 32 : 2 * slot_cap;
  Slot* table = static_cast<Slot*>(index_alloc(cap * sizeof(Slot)));
  if (table == nullptr) return false;
  memset(table, 0, cap * sizeof(Slot));
  for (size_t i = 0; i < slot_cap; i++) {
    if (slots[i].entry != nullptr) *find_slot(table, cap, slots[i].entry) = slots[i];
  }
  free(slots);
  slots = table;
  slot_cap = cap;
  return true;
}

// Whether `e` is the open entry, the request-init entry or one of the entry
// list of the loaded file (whose list the loader checked).
bool is_loaded_entry(const pd_func_entry* e) {
  const pd_header* h = header();
  const void* p = e;
  if (resolve(h->open_entry_off, 1) == p || resolve(h->rinit_entry_off, 1) == p) return true;
  for (const unsigned char* slot = base() + kPdEntryListOffset;; slot += 8) {
    uint64_t off = load_u64(slot);
    if (pd_offset_is_none(off)) return false;
    if (resolve(off, 1) == p) return true;
  }
}

using context::chain_selected;

const pd_chain* chain_of(const pd_rule* r) { return resolve_as<pd_chain>(r->chain_off); }

// Carves aligned pieces out of one block; with a null base it only sums
// the sizes.
struct Carver {
  unsigned char* base;
  size_t used = 0;
  template <class T>
  T* take(size_t n) {
    used = (used + alignof(T) - 1) / alignof(T) * alignof(T);
    T* p = base != nullptr ? reinterpret_cast<T*>(base + used) : nullptr;
    used += n * sizeof(T);
    return p;
  }
};

// The pieces of one index block, in the order they are carved.
struct Pieces {
  RuleIndex* ix;
  RuleFacts* rf;
  MaskWord* mw;  // the template's words are among them
  uint64_t* keyed_bits;
  uint32_t* rank_base;
  uint32_t* group_start;  // at most one group per keyed rule
  Keyed* kd;
  uint32_t* al;
  ExceptionFacts* ef;
};

// Carves the pieces for the counts; with a null base only c.used, the
// block size, comes out.
Pieces carve(Carver& c, size_t rules, size_t words, size_t set_words, size_t keyed, size_t always,
             size_t exceptions) {
  Pieces p;
  p.ix = c.take<RuleIndex>(1);
  p.rf = c.take<RuleFacts>(rules);
  p.mw = c.take<MaskWord>(words);
  p.keyed_bits = c.take<uint64_t>(set_words);
  p.rank_base = c.take<uint32_t>(set_words + 1);
  p.group_start = c.take<uint32_t>(keyed + 1);
  p.kd = c.take<Keyed>(keyed);
  p.al = c.take<uint32_t>(always);
  p.ef = c.take<ExceptionFacts>(exceptions);
  return p;
}

// What every check of the entry starts with in word w: the template, and
// in word 0 the entry's copied flags.
uint64_t preset_word(const pd_func_entry* entry, uint32_t w) {
  uint64_t t = template_word(static_cast<int>(w));
  return w == 0 ? t | (entry->flags & match_bits::kCopiedFlags) : t;
}

// The key word of a rule among its non-zero words: the first outside word
// 0 with a bit that is not preset, else word 0 when it has one, else the
// first outside word 0, else word 0.
const MaskWord* key_word(const pd_func_entry* entry, const MaskWord* w, uint32_t n) {
  const MaskWord* fallback = nullptr;
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < n; i++) {
      bool outside = w[i].word != 0;
      if (pass == 0 && !outside) continue;
      if ((w[i].mask & ~preset_word(entry, w[i].word)) != 0) return &w[i];
      if (fallback == nullptr && outside) fallback = &w[i];
    }
  }
  return fallback != nullptr ? fallback : &w[0];
}

// The key bit of a rule in its key word: the highest bit that is not
// preset, else the highest. (Word 0 holds the filters' bits low and
// signature bits high; a signature bit is the rarer.)
uint32_t key_bit(const pd_func_entry* entry, const MaskWord* key) {
  uint64_t fresh = key->mask & ~preset_word(entry, key->word);
  uint64_t m = fresh != 0 ? fresh : key->mask;
  return 64 * key->word + 63 - static_cast<uint32_t>(__builtin_clzll(m));
}

uint32_t group_of(const uint64_t* keyed_bits, const uint32_t* rank_base, uint32_t bit) {
  uint32_t w = bit / 64;
  uint64_t below = keyed_bits[w] & ((1ULL << (bit % 64)) - 1);
  return rank_base[w] + static_cast<uint32_t>(__builtin_popcountll(below));
}

// The non-zero mask words of a rule or an exception record, written to
// `out` when it is not null; returns how many there are.
template <class Record>
uint32_t nonzero_words(const Record* rec, int wc, MaskWord* out) {
  uint32_t n = 0;
  for (int w = 0; w < wc; w++) {
    uint64_t m = mask_word(rec, w);
    if (m == 0) continue;
    if (out != nullptr) out[n] = MaskWord{m, static_cast<uint32_t>(w), 0};
    n++;
  }
  return n;
}

RuleIndex* build(const pd_func_entry* entry) {
  const pd_header* h = header();
  const int wc = h->word_count;

  // Counting pass.
  size_t rules = 0, always = 0, words = 1, exceptions = 0;  // word 0 of the template
  for (int w = 1; w < wc; w++) words += template_word(w) != 0;
  const unsigned char* slot = exception_list(entry);
  while (const auto* e = static_cast<const pd_exception*>(next_record(&slot))) {
    exceptions++;
    words += nonzero_words(e, wc, nullptr);
  }
  slot = rule_list(entry);
  while (const auto* r = static_cast<const pd_rule*>(next_record(&slot))) {
    if (chain_of(r) == nullptr) continue;
    rules++;
    size_t n = nonzero_words(r, wc, nullptr);
    words += n;
    always += n == 0;
  }
  if (rules > UINT32_MAX || words > UINT32_MAX || exceptions > UINT32_MAX) return nullptr;
  size_t keyed = rules - always;
  const size_t set_words = static_cast<size_t>(wc);
  Carver sizing{nullptr};
  carve(sizing, rules, words, set_words, keyed, always, exceptions);
  auto* block = static_cast<unsigned char*>(index_alloc(sizing.used));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizing.used);

  Carver c{block};
  const Pieces p = carve(c, rules, words, set_words, keyed, always, exceptions);
  RuleIndex* ix = p.ix;
  RuleFacts* rf = p.rf;
  MaskWord* mw = p.mw;
  uint64_t* keyed_bits = p.keyed_bits;
  uint32_t* rank_base = p.rank_base;
  uint32_t* group_start = p.group_start;
  Keyed* kd = p.kd;
  uint32_t* al = p.al;
  ExceptionFacts* ef = p.ef;

  // Filling pass: the template, the exceptions, then the rules, each with
  // its non-zero words.
  uint32_t nw = 0;
  ix->template_words[0] = 1;
  mw[nw++] = MaskWord{template_word(0), 0, 0};
  for (int w = 1; w < wc; w++) {
    uint64_t t = template_word(w);
    if (t == 0) continue;
    ix->template_words[w / 64] |= 1ULL << (w % 64);
    mw[nw++] = MaskWord{t, static_cast<uint32_t>(w), 0};
  }
  ix->template_count = nw;
  ix->template_values = mw;
  uint32_t k = 0;
  slot = exception_list(entry);
  while (const auto* e = static_cast<const pd_exception*>(next_record(&slot))) {
    ExceptionFacts& f = ef[k++];
    f.bit = e->bit;
    f.first_word = nw;
    f.word_count = nonzero_words(e, wc, mw + nw);
    nw += f.word_count;
  }
  uint32_t nr = 0, na = 0;
  slot = rule_list(entry);
  while (const auto* r = static_cast<const pd_rule*>(next_record(&slot))) {
    const pd_chain* ch = chain_of(r);
    if (ch == nullptr) continue;
    RuleFacts& f = rf[nr];
    f.rule = r;
    f.rule_id = r->rule_id;
    f.level = r->level;
    f.chain_id = ch->chain_id;
    f.any_chain = ch->any_chain;
    f.first_word = nw;
    f.word_count = nonzero_words(r, wc, mw + nw);
    nw += f.word_count;
    if (f.word_count == 0) al[na++] = nr;
    nr++;
  }

  // Groups: the key bits first, then a counting sort of the keyed rules by
  // group, stable, so each group lists its rules in file order.
  uint32_t nk = 0;
  for (uint32_t i = 0; i < nr; i++) {
    if (rf[i].word_count == 0) continue;
    uint32_t bit = key_bit(entry, key_word(entry, mw + rf[i].first_word, rf[i].word_count));
    keyed_bits[bit / 64] |= 1ULL << (bit % 64);
    kd[nk++].key_bit = bit;  // placed by the sort below
  }
  for (int w = 0; w < wc; w++) {
    rank_base[w + 1] = rank_base[w] + static_cast<uint32_t>(__builtin_popcountll(keyed_bits[w]));
  }
  const uint32_t groups = rank_base[wc];
  for (uint32_t j = 0; j < nk; j++) group_start[group_of(keyed_bits, rank_base, kd[j].key_bit) + 1]++;
  // group_start[g] becomes the start of group g; filling advances it to the
  // start of group g + 1, and the shift afterwards puts it back. The key
  // bits are read again from the rules, since kd is overwritten in place.
  for (uint32_t g = 1; g <= groups; g++) group_start[g] += group_start[g - 1];
  for (uint32_t i = 0; i < nr; i++) {
    if (rf[i].word_count == 0) continue;
    const MaskWord* key = key_word(entry, mw + rf[i].first_word, rf[i].word_count);
    uint32_t bit = key_bit(entry, key);
    kd[group_start[group_of(keyed_bits, rank_base, bit)]++] = Keyed{key->mask, i, bit};
  }
  for (uint32_t g = groups; g > 0; g--) group_start[g] = group_start[g - 1];
  group_start[0] = 0;

  ix->rule_count = nr;
  ix->always_count = na;
  ix->exception_count = k;
  ix->words_per_set = static_cast<uint32_t>(wc);
  ix->rules = rf;
  ix->words = mw;
  ix->keyed_bits = keyed_bits;
  ix->rank_base = rank_base;
  ix->group_start = group_start;
  ix->keyed = kd;
  ix->always = al;
  ix->exceptions = ef;
  return ix;
}

bool covers(const BitSet& bits, const MaskWord* w, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if ((bits.word(w[i].word) & w[i].mask) != w[i].mask) return false;
  }
  return true;
}

bool passes(const RuleIndex* ix, uint32_t i, const BitSet& bits, const RuleQuery& q) {
  const RuleFacts& f = ix->rules[i];
  return chain_selected(f.chain_id, f.any_chain, q.chain_id) && f.level >= q.min_level &&
         covers(bits, ix->words + f.first_word, f.word_count) &&
         (q.exempt == nullptr || !q.exempt(q.exempt_ctx, f.rule_id));
}

// The same over a record's stored masks (every word of `bits` valid).
template <class Record>
bool covers_stored(const BitSet& bits, const Record* rec, int wc) {
  for (int w = 0; w < wc; w++) {
    uint64_t m = mask_word(rec, w);
    if ((bits.words[w] & m) != m) return false;
  }
  return true;
}

// An exception that fires.
void fire(BitSet& bits, int32_t bit) {
  bits.words[0] &= ~match_bits::kDefaultRecognizer;
  bits.clear_bit(static_cast<uint32_t>(bit));
}

}  // namespace

namespace detail {

RecentSet recent_entries[kRecentSets];

bool known_entry_slow(const pd_func_entry* entry, const RuleIndex** ix) {
  *ix = nullptr;
  if (entry == nullptr) return false;
  RecentSet& near = recent_entries[recent_set_of(entry)];
  if (entry == near.way[1].entry) {
    *ix = near.way[1].index;
    return true;
  }
  if (header() == nullptr) return false;
  if (slot_cap != 0) {
    Slot* s = find_slot(slots, slot_cap, entry);
    if (s->entry == entry) {
      note_recent(near, *s);
      *ix = s->index;
      return true;
    }
  }
  if (!is_loaded_entry(entry)) return false;
  if (!reserve_slot()) return true;
  Slot* s = find_slot(slots, slot_cap, entry);
  s->entry = entry;
  s->index = build(entry);
  slot_used++;
  note_recent(near, *s);
  *ix = s->index;
  return true;
}

}  // namespace detail

void start_bits(const RuleIndex* ix, BitSet bits) {
  if (ix != nullptr) {
    memcpy(bits.valid, ix->template_words, sizeof ix->template_words);
    for (uint32_t i = 0; i < ix->template_count; i++) bits.words[ix->template_values[i].word] = ix->template_values[i].mask;
    return;
  }
  const int wc = header()->word_count;
  size_t bytes = 8 * static_cast<size_t>(wc);
  const void* t = resolve(header()->template_off, bytes);
  if (t != nullptr) {
    memcpy(bits.words, t, bytes);
  } else {
    memset(bits.words, 0, bytes);
  }
  memset(bits.valid, 0xFF, kWordMapSize * sizeof(uint64_t));
}

void apply_exceptions(const pd_func_entry* entry, const RuleIndex* ix, BitSet bits) {
  if (ix != nullptr) {
    for (uint32_t i = 0; i < ix->exception_count; i++) {
      const ExceptionFacts& f = ix->exceptions[i];
      if (covers(bits, ix->words + f.first_word, f.word_count)) fire(bits, f.bit);
    }
    return;
  }
  const int wc = header()->word_count;
  const unsigned char* slot = exception_list(entry);
  while (const auto* e = static_cast<const pd_exception*>(next_record(&slot))) {
    if (covers_stored(bits, e, wc)) fire(bits, e->bit);
  }
}

const pd_rule* first_passing_rule(const pd_func_entry* entry, const RuleIndex* ix, BitSet bits,
                                  const RuleQuery& q) {
  if (ix != nullptr) {
    // Rules keyed on the set bits, each group in file order; the earliest
    // passing rule of all groups and of the maskless rules wins. Only the
    // valid words can be non-zero.
    uint32_t best = ix->rule_count;
    for (int m = 0; m < kWordMapSize; m++) {
      uint64_t valid = bits.valid[m];
      while (valid != 0) {
        const uint32_t w = 64 * static_cast<uint32_t>(m) + static_cast<uint32_t>(__builtin_ctzll(valid));
        valid &= valid - 1;
        if (w >= ix->words_per_set) break;
        const uint64_t x = bits.words[w];
        uint64_t keys = x & ix->keyed_bits[w];
        while (keys != 0) {
          const uint32_t b = static_cast<uint32_t>(__builtin_ctzll(keys));
          keys &= keys - 1;
          const uint32_t g = group_of(ix->keyed_bits, ix->rank_base, 64 * w + b);
          for (uint32_t k = ix->group_start[g]; k < ix->group_start[g + 1]; k++) {
            const Keyed& key = ix->keyed[k];
            if (key.rule >= best) break;
            if ((x & key.mask) == key.mask && passes(ix, key.rule, bits, q)) {
              best = key.rule;
              break;
            }
          }
        }
      }
    }
    for (uint32_t a = 0; a < ix->always_count && ix->always[a] < best; a++) {
      if (passes(ix, ix->always[a], bits, q)) {
        best = ix->always[a];
        break;
      }
    }
    return best < ix->rule_count ? ix->rules[best].rule : nullptr;
  }

  const int wc = header()->word_count;
  const unsigned char* slot = rule_list(entry);
  while (const auto* r = static_cast<const pd_rule*>(next_record(&slot))) {
    const pd_chain* ch = chain_of(r);
    if (ch == nullptr || !chain_selected(ch->chain_id, ch->any_chain, q.chain_id)) continue;
    if (r->level < q.min_level) continue;
    if (!covers_stored(bits, r, wc)) continue;
    if (q.exempt != nullptr && q.exempt(q.exempt_ctx, r->rule_id)) continue;
    return r;
  }
  return nullptr;
}

void release_rule_indexes() {
  for (size_t i = 0; i < slot_cap; i++) free(slots[i].index);
  free(slots);
  slots = nullptr;
  slot_cap = 0;
  slot_used = 0;
  for (RecentSet& r : recent_entries) r = RecentSet{};
}

size_t rule_index_count() {
  size_t n = 0;
  for (size_t i = 0; i < slot_cap; i++) n += slots[i].index != nullptr;
  return n;
}

void set_rule_index_allocator(void* (*alloc)(size_t)) { index_alloc = alloc != nullptr ? alloc : malloc; }

}  // namespace vrn::pd
