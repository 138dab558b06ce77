// The pd database: one read-only file of signature data, mapped whole and
// used in place. Every reference inside it is an unsigned 64-bit offset from
// its first byte; 0 and all ones mean "none". Numbers are little-endian.
//
// Header (pd_header), at offset 0:
//   OFFSET SIZE  FIELD
//    0      8    magic              0x3600360036003600
//    8      8    format             1792
//   16      4    sig                signed signature number of the rule set
//   20      4    word_count         64-bit words of the bit set and of every mask
//   24      4    confirm_base       first pattern id that needs a PCRE confirmation
//   28      4    (unused)
//   32      8    template_off       word_count words: the initial bit set
//   40      8    (unused)
//   48      8    confirm_table_off  confirmation table
//   56      8    db_list_off        database list
//   64      8    exclusion_db_off   exclusion Hyperscan image
//   72      8    domain_db_off      domain Hyperscan image
//   80      8    rinit_entry_off    request-init function entry
//   88      8    open_entry_off     file-open function entry
//   96    8*n    entries            function entry offsets, ended by none
//
// Function entry (pd_func_entry), 64 bytes then two lists:
//    0 8 name_off (NUL-terminated)   8 1 letter   16 8 flags
//   24 8 data_db_off   32 8 params_db_off   40 8 script_db_off
//   48 8 param0_db_off 56 8 param1_db_off
//   64  exception offsets ended by none, then rule offsets ended by none
//
// Exception (pd_exception):  0 4 bit, 8 8*word_count masks
// Rule (pd_rule):            0 4 rule_id, 4 4 kind, 8 4 level, 16 8 chain_off,
//                            24 8 info_off, 32 8*word_count masks
// Chain (pd_chain):          0 4 chain_id, 8 4 any_chain
// Confirmation (pd_confirm): 0 4 bit, 8 8 extra_off, 16 compiled PCRE pattern
// Confirmation table: offsets of pd_confirm records indexed by
//   (pattern id - confirm_base). The file stores no length for it and no end
//   marker: a slot is none for an id that no image reports, and whatever
//   follows the last slot is other data.
// Database list: offsets of Hyperscan images ended by none.
//
// What vrn_pd_database_init guarantees about a loaded file, so that readers
// need not check again:
// - 1 <= word_count <= kMaxWordCount;
// - the template (when not none) holds word_count words inside the mapping;
// - the entry list, every entry named by it or by rinit_entry_off and
//   open_entry_off, both lists of every such entry with their end markers,
//   every exception and rule record they name (with all word_count masks),
//   every chain record, one byte at every info offset, and every entry name
//   with its NUL lie inside the mapping;
// - every exception bit is below 64 * word_count;
// - every Hyperscan image named by the header, an entry or the database list
//   lies wholly inside the mapping and passed the runtime's own validation
//   (unless the scratch could not be allocated for lack of memory, in which
//   case scratch() is null and no scan may run);
// - the confirmation table's first slot lies inside the mapping.
// Not checked at load, because the table's length is known only to the
// images: the pattern ids that a Hyperscan image reports, and so which
// confirmation slots are real. confirm_record() therefore checks the one
// record it is asked for and answers null unless the slot and the record lie
// inside the mapping, the record's bit is below 64 * word_count, its pattern
// carries the compiled pattern's magic number, its whole size and no pointer
// to character tables, and its extra block (when not none) lies inside the
// mapping and holds match limits only (no pointers for PCRE to follow).
// A reader must ignore an id below confirm_base that is not below
// 64 * word_count, and a match whose confirm_record() is null.
#pragma once

#include <hs/hs_runtime.h>
#include <stddef.h>
#include <stdint.h>

#include "util/coding.h"

// Completes the opaque type of the public header.
struct pd_func_entry {
  uint64_t name_off;
  int8_t letter;
  uint8_t unused[7];
  uint64_t flags;
  uint64_t data_db_off;
  uint64_t params_db_off;
  uint64_t script_db_off;
  uint64_t param0_db_off;
  uint64_t param1_db_off;
} __attribute__((packed));

namespace vrn {

inline constexpr uint64_t kPdMagic = 0x3600360036003600ULL;
inline constexpr uint64_t kPdFormat = 1792;
// Largest word_count accepted: the matcher keeps its bit set on the stack
// (256 words: 2 KiB, 16384 bits).
inline constexpr int32_t kMaxWordCount = 256;

struct pd_header {
  uint64_t magic;
  uint64_t format;
  int32_t sig;
  int32_t word_count;
  uint32_t confirm_base;
  uint32_t unused0;
  uint64_t template_off;
  uint64_t unused1;
  uint64_t confirm_table_off;
  uint64_t db_list_off;
  uint64_t exclusion_db_off;
  uint64_t domain_db_off;
  uint64_t rinit_entry_off;
  uint64_t open_entry_off;
  // entries follow
} __attribute__((packed));
static_assert(sizeof(pd_header) == 96);
static_assert(offsetof(pd_header, magic) == 0);
static_assert(offsetof(pd_header, format) == 8);
static_assert(offsetof(pd_header, sig) == 16);
static_assert(offsetof(pd_header, word_count) == 20);
static_assert(offsetof(pd_header, confirm_base) == 24);
static_assert(offsetof(pd_header, template_off) == 32);
static_assert(offsetof(pd_header, confirm_table_off) == 48);
static_assert(offsetof(pd_header, db_list_off) == 56);
static_assert(offsetof(pd_header, exclusion_db_off) == 64);
static_assert(offsetof(pd_header, domain_db_off) == 72);
static_assert(offsetof(pd_header, rinit_entry_off) == 80);
static_assert(offsetof(pd_header, open_entry_off) == 88);

static_assert(sizeof(pd_func_entry) == 64);
static_assert(offsetof(pd_func_entry, name_off) == 0);
static_assert(offsetof(pd_func_entry, letter) == 8);
static_assert(offsetof(pd_func_entry, flags) == 16);
static_assert(offsetof(pd_func_entry, data_db_off) == 24);
static_assert(offsetof(pd_func_entry, params_db_off) == 32);
static_assert(offsetof(pd_func_entry, script_db_off) == 40);
static_assert(offsetof(pd_func_entry, param0_db_off) == 48);
static_assert(offsetof(pd_func_entry, param1_db_off) == 56);

struct pd_exception {
  int32_t bit;
  uint32_t unused;
  // word_count mask words follow
} __attribute__((packed));
static_assert(sizeof(pd_exception) == 8);
static_assert(offsetof(pd_exception, bit) == 0);

struct pd_rule {
  uint32_t rule_id;
  uint32_t kind;
  int32_t level;
  uint32_t unused;
  uint64_t chain_off;
  uint64_t info_off;
  // word_count mask words follow
} __attribute__((packed));
static_assert(sizeof(pd_rule) == 32);
static_assert(offsetof(pd_rule, rule_id) == 0);
static_assert(offsetof(pd_rule, kind) == 4);
static_assert(offsetof(pd_rule, level) == 8);
static_assert(offsetof(pd_rule, chain_off) == 16);
static_assert(offsetof(pd_rule, info_off) == 24);

struct pd_chain {
  uint32_t chain_id;
  uint32_t unused;
  uint32_t any_chain;
} __attribute__((packed));
static_assert(sizeof(pd_chain) == 12);
static_assert(offsetof(pd_chain, chain_id) == 0);
static_assert(offsetof(pd_chain, any_chain) == 8);

struct pd_confirm {
  uint32_t bit;
  uint32_t unused;
  uint64_t extra_off;
  // compiled PCRE pattern follows
} __attribute__((packed));
static_assert(sizeof(pd_confirm) == 16);
static_assert(offsetof(pd_confirm, bit) == 0);
static_assert(offsetof(pd_confirm, extra_off) == 8);

inline constexpr size_t kPdEntryListOffset = sizeof(pd_header);
inline constexpr size_t kPdEntryFixedSize = sizeof(pd_func_entry);
inline constexpr size_t kPdConfirmPatternOffset = sizeof(pd_confirm);

inline bool pd_offset_is_none(uint64_t off) { return off == 0 || off == ~0ULL; }

namespace pd {

// The mapped file, or null (with length 0) when no pd database is loaded.
const unsigned char* base();
size_t length();
// The header of the loaded file, or null.
const pd_header* header();
// The one scratch space for every scan of the loaded file; null when none
// (no database listed, or the allocation failed): then no scan may run.
hs_scratch_t* scratch();

// Resolves an offset of the loaded file to an address, or null when it is
// none, nothing is loaded, or fewer than `need` bytes lie there.
const void* resolve(uint64_t off, size_t need);
template <class T>
const T* resolve_as(uint64_t off, size_t need = sizeof(T)) {
  return static_cast<const T*>(resolve(off, need));
}
// Resolves a Hyperscan image offset (checked at load), or null.
inline const hs_database_t* database(uint64_t off) {
  return static_cast<const hs_database_t*>(resolve(off, 1));
}

// Mask words of a record (word w of exception/rule masks); unaligned.
inline uint64_t mask_word(const pd_exception* e, int w) {
  return load_u64(reinterpret_cast<const unsigned char*>(e) + sizeof(pd_exception) + 8 * w);
}
inline uint64_t mask_word(const pd_rule* r, int w) {
  return load_u64(reinterpret_cast<const unsigned char*>(r) + sizeof(pd_rule) + 8 * w);
}
// Word w of the template, or 0 when the file has no template.
uint64_t template_word(int w);

// Walks the lists of an entry checked at load: exception records in order,
// then rule records in order. Both stop at the list's end marker.
const unsigned char* exception_list(const pd_func_entry* e);
const unsigned char* rule_list(const pd_func_entry* e);
// Reads the slot at `*slot` and advances it; returns null at the end marker.
inline const void* next_record(const unsigned char** slot) {
  uint64_t off = load_u64(*slot);
  if (pd_offset_is_none(off)) return nullptr;
  *slot += 8;
  return resolve(off, 1);
}

// The confirmation record for pattern id `id` (at or above confirm_base), or
// null when its slot is none, lies outside the mapping, or names a record
// that fails the checks above. A few comparisons; no allocation.
const pd_confirm* confirm_record(uint32_t id);
// The compiled pattern of a record and its extra block (null when none).
inline const void* confirm_pattern(const pd_confirm* c) {
  return reinterpret_cast<const unsigned char*>(c) + kPdConfirmPatternOffset;
}
const void* confirm_extra(const pd_confirm* c);

// The buffer that vrn_get_current_db_path returns (kPathMax bytes); the
// rules loader writes the path of the rules file it chose into it.
char* current_db_path_buffer();

}  // namespace pd
}  // namespace vrn
