// Writing the pd database file from a description of what it holds.
//
// Layout of a written file: header and entry list; template; function entries
// with their lists; exceptions; rules; chains; info bytes; names; the
// confirmation table (by default followed by one none slot); confirmation records with
// their compiled patterns; extra blocks; the database list; then the
// Hyperscan images, each at a multiple of 64, placed into a page-aligned
// buffer by the runtime so that the file can be mapped and used in place.
#pragma once

#include <hs/hs_compile.h>
#include <stdint.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vrn::builder {

struct PdPattern {
  std::string expression;  // Hyperscan pattern
  unsigned id = 0;         // pattern id reported on a match
  unsigned flags = 0;      // HS_FLAG_* compile flags
  // Hyperscan's extended parameters, 0 when unset: a match counts only when
  // it ends at or after min_offset, and at or before max_offset.
  unsigned long long min_offset = 0;
  unsigned long long max_offset = 0;
};

// Hyperscan's extended parameters of `p` in *ext; false when it has none.
bool pattern_ext(const PdPattern& p, hs_expr_ext_t* ext);

// One Hyperscan database (block mode), compiled for a generic x86-64 target.
struct PdHsDatabase {
  std::vector<PdPattern> patterns;
};

struct PdException {
  int32_t bit = 0;
  std::vector<uint64_t> masks;  // word_count words (shorter: zero-filled)
};

struct PdChain {
  uint32_t chain_id = 0;
  uint32_t any_chain = 0;
};

struct PdRule {
  uint32_t rule_id = 0;
  uint32_t kind = 0;
  int32_t level = 0;
  std::optional<PdChain> chain;  // none: the rule never matches
  std::string info;              // info bytes; empty: none
  std::vector<uint64_t> masks;   // word_count words (shorter: zero-filled)
};

// Index of a database in PdDatabase::databases, or -1 for none.
using PdDbIndex = int;

struct PdEntry {
  std::optional<std::string> name;  // none: name_off none
  int8_t letter = 0;
  uint64_t flags = 0;
  PdDbIndex data_db = -1;
  PdDbIndex params_db = -1;
  PdDbIndex script_db = -1;
  PdDbIndex param0_db = -1;
  PdDbIndex param1_db = -1;
  std::vector<PdException> exceptions;
  std::vector<PdRule> rules;
  // false: left out of the header's entry list, so that only the header's
  // request-init or open entry names it.
  bool listed = true;
};

// A confirmation pattern for one pattern id at or above confirm_base.
struct PdConfirm {
  uint32_t bit = 0;            // bit set by a confirmed match
  std::string pcre;            // PCRE pattern, compiled with pcre_compile
  int pcre_options = 0;
  std::optional<unsigned long> match_limit;  // stored pcre_extra with a match limit
  bool none = false;  // true: the slot is none (an id no database reports); the rest is unused
  std::optional<unsigned long> recursion_limit = std::nullopt;  // stored pcre_extra with a recursion limit
};

struct PdDatabase {
  int32_t sig = 0;
  int32_t word_count = 1;
  uint32_t confirm_base = 0;
  std::vector<uint64_t> template_bits;  // word_count words (shorter: zero-filled)
  bool write_template = true;
  std::vector<PdHsDatabase> databases;
  PdDbIndex exclusion_db = -1;
  PdDbIndex domain_db = -1;
  std::vector<PdEntry> entries;
  int rinit_entry = -1;  // index into entries, or -1
  int open_entry = -1;   // index into entries, or -1
  // confirms[i] confirms pattern id confirm_base + i.
  std::vector<PdConfirm> confirms;
  bool write_db_list = true;  // false: db_list_off is none
  // false: the confirmation table ends with its last slot, and the first
  // confirmation record follows it directly.
  bool end_confirm_table = true;
};

// Where the parts of a written file lie (for tests that change them).
struct PdLayout {
  uint64_t template_off = 0;
  std::vector<uint64_t> entry_offs;  // every entry, listed or not, in order
  std::vector<uint64_t> exception_offs;
  std::vector<uint64_t> rule_offs;
  std::vector<uint64_t> chain_offs;
  uint64_t confirm_table_off = 0;
  std::vector<uint64_t> confirm_offs;  // 0 for a none slot
  uint64_t db_list_off = 0;
  std::vector<uint64_t> db_offs;  // one per database, in order
};

// Mask words with the given bit numbers set: as many words as the highest
// bit needs, at least one (a shorter mask is zero-filled when written).
std::vector<uint64_t> pd_mask(std::initializer_list<unsigned> bits);

// Builds the file. Returns false with a message in *error when a pattern does
// not compile or the description is inconsistent.
bool make_pd_database(const PdDatabase& desc, std::string* out, std::string* error,
                      PdLayout* layout = nullptr);

// Builds the file and installs it at `path` atomically.
bool install_pd_database(const PdDatabase& desc, const std::string& path, std::string* error);

}  // namespace vrn::builder
