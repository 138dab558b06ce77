// The signature matcher: which rule of a pd database function entry matches
// the current intercepted call.
#pragma once

#include <stdint.h>

#include "pd/match_bits.h"
#include "pd/pd_database.h"

namespace vrn {

// Matches the current call (parameters, current script, malware directory,
// whitelists) against `entry` of the loaded pd database. `data`/`length` is
// the call's data buffer (empty for the request-init check). Returns the
// first passing rule in file order, or null; then, when word0_out is not
// null, word 0 of the final bit set is stored there.
const pd_rule* match_rules(const pd_func_entry* entry, const char* data, uint64_t length,
                           int32_t min_level, uint32_t chain_id, uint64_t* word0_out);

// The context of every scan: the bit set the callbacks write, and the text
// being scanned (what a confirmation pattern runs over).
struct scan_context {
  uint64_t* match_bits;
  const char* subject;
  uint64_t length;
  // Map of the words of match_bits that hold their value (bit w: word w);
  // the others read as 0 (see pd::BitSet).
  uint64_t* valid_words;
  // Pattern ids whose confirmation already ran over this subject, with the
  // answer: a confirmation ignores Hyperscan's offsets, so its answer for a
  // pattern reported again (once per match end) cannot change. The first
  // kConfirmMemo ids are kept; later ones run each time.
  static constexpr unsigned kConfirmMemo = 16;
  unsigned memo_count = 0;
  uint32_t memo_id[kConfirmMemo];
  bool memo_confirmed[kConfirmMemo];
  uint32_t memo_bit[kConfirmMemo];
  // When not null, match_set_index also notes each distinct bit it sets
  // here, up to record_cap; one more sets record_full.
  uint32_t* record = nullptr;
  uint32_t record_count = 0;
  uint32_t record_cap = 0;
  bool record_full = false;
};

// Hyperscan match handlers; `ctx` is a scan_context. A match counts when its
// pattern id is below confirm_base (and names a bit of the set), or when the
// id's stored PCRE pattern matches the whole subject anchored at its first
// byte. A match that does not count changes nothing and returns 0.
//
// Sets the bit the match stands for; returns 0.
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                    void* ctx);
// Parameter against the exclusion database: word 0 loses 0x100 and gains
// 0x80; returns -3, ending the scan.
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                      unsigned int flags, void* ctx);
// Script name against the exclusion database: word 0 loses 0x200; returns 0.
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from, unsigned long long to,
                                        unsigned int flags, void* ctx);
// Parameter domain against the domain database: word 0 gains 0x400;
// returns -3, ending the scan.
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                          unsigned int flags, void* ctx);

}  // namespace vrn
