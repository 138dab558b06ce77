// Rule builder: rules regions. Describes a rules tree in plain C++ values,
// builds it inside a region with the region allocator (maps with the stored
// node layout, sets through the reverse-ordered set, PCRE patterns compiled
// and copied in whole) and writes the region as a region dump file.
//
// A region dump needs a twin: the same tree built by the same operations in a
// second region at another address, so the dump writer can tell pointer
// words from data. RegionWriter runs one build function twice for that, on
// two regions sized exactly by a first trial build.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rules/records.h"

namespace vrn::builder {

// A PCRE pattern compiled at build time and stored whole in the region.
struct Pattern {
  std::string source;
  int options = 0;     // pcre_compile options
  bool study = false;  // also store a pcre_extra with the study data
  // Compile with character tables of this process (pcre_maketables): the
  // stored pattern then names tables outside its region until the loader's
  // byte-order fix resets it to PCRE's defaults. For tests of that fix.
  bool own_tables = false;
};

// The tables own_tables patterns are compiled with (made once, kept).
const unsigned char* builder_pcre_tables();

struct ParamMatcherSpec {
  uint32_t kind = kParamNone;  // ParamMatchKind
  std::optional<std::string> text;
  std::optional<int32_t> text_len;  // default: the text's length
  std::optional<Pattern> pattern;
};

struct RuleSpec;

// One key of a false-positive table (a script path ending, "***" for any
// script) and the entries of its bucket, in list order.
struct FpKeySpec {
  std::string ending;
  std::vector<RuleSpec> entries;
};

struct FpTableSpec {
  std::vector<FpKeySpec> keys;
  // Stores a bucket_count of this value (with no buckets) when set; for
  // tests of a table that counts as absent.
  std::optional<int32_t> bucket_count_override;
};

struct RuleSpec {
  uint64_t id = 0;
  uint64_t info = 0;
  std::optional<std::string> pattern_text;
  std::optional<Pattern> pattern;
  int32_t fp_mode = 0;
  ParamMatcherSpec param_any, param0, param1;
  std::optional<std::string> param_suffix;
  uint32_t script_match = kScriptNone;  // ScriptMatchKind
  std::optional<std::string> script_suffix;
  std::optional<Pattern> script_pattern;
  uint32_t mail_check = kMailCheckNone;  // MailCheckKind
  int32_t level = 0;
  std::optional<std::vector<std::string>> func_filter;  // null when absent
  uint32_t use_func_filter = 0;
  uint32_t kind = 0;
  uint32_t file_check = kFileCheckNone;  // FileCheckKind
  uint32_t use_suffix_set = 0;
  std::vector<std::string> suffix_set;
  FpTableSpec fp;
  int32_t flags = 0;
  uint8_t first_char = 0;
  std::optional<std::string> prefix;
  uint32_t match_kind = kMatchPattern;  // MainMatchKind
  uint8_t reserved_fill = 0;  // written into every reserved byte of the record
};

struct ParamPatternSpec {
  Pattern pattern;
  uint32_t log_mode = 0;
  uint8_t reserved_fill = 0;
};

struct ChainSpec {
  uint32_t chain_id = 0;
  std::string name;
  uint32_t any_chain = 0;
  std::vector<size_t> rules;  // indexes into RulesSpec::rules, checking order
  uint8_t reserved_fill = 0;
};

using FuncDescriptor = std::array<char, kFuncDescriptorSize>;

struct RulesSpec {
  std::vector<ParamPatternSpec> param_patterns;
  std::vector<std::pair<std::string, FuncDescriptor>> func_dict;
  std::vector<std::string> domain_map;
  std::vector<RuleSpec> rules;
  std::vector<ChainSpec> chains;
  std::vector<std::pair<char, std::string>> letter_names;
  std::vector<std::string> aux_func_dict;
  FpTableSpec fp;
  uint64_t db_signature = 0;
  std::vector<std::string> target_map;
  uint8_t reserved_fill = 0;     // every reserved byte of the root
  bool fill_whitelist = false;   // non-zero bytes in the whitelist member
  bool without_root = false;     // leave pointer 0 of the region null
};

// Builds regions for dumping. The build function allocates through the
// writer and returns the root (stored as pointer 0), or null on failure.
class RegionWriter {
 public:
  void* region() const { return region_; }
  // Zeroed bytes from the region; null (and failed() true) when full.
  void* alloc(size_t n);
  void* dup(const void* bytes, size_t n);
  char* str(const std::string& s);  // with its NUL
  bool failed() const { return failed_; }

  // Stored map of `entries` (key, value bytes) at `map`, built in the region
  // with the bucket table the library's own stores would have grown to.
  bool fill_map(stored_map* map, const std::vector<std::pair<std::string, std::string>>& entries);
  // Reverse-ordered set of `members` at `set`, its memory from the region.
  bool fill_set(rev_ordered_set* set, const std::vector<std::string>& members);
  // Compiled pattern copied into the region; *size is PCRE_INFO_SIZE, *extra
  // the stored pcre_extra (null without study data).
  bool pattern(const Pattern& p, void** code, int32_t* size, void** extra, std::string* err);

  using Build = std::function<void*(RegionWriter&, std::string* err)>;
  // Runs `build` on a trial region, then on a region and its twin of the
  // exact size needed, and writes the region dump to `path`.
  static bool dump(const Build& build, const std::string& path, std::string* err);
  // The same region dump as bytes.
  static bool dump_bytes(const Build& build, std::string* out, std::string* err);

 private:
  explicit RegionWriter(void* region) : region_(region) {}
  void* region_;
  bool failed_ = false;
};

// Writes the rules of `spec` into the region of `w`: the list of rules
// linked through next, in order. Returns the head (null for no rules, with
// *ok false on failure).
rule* write_rule_list(RegionWriter& w, const std::vector<RuleSpec>& rules, bool* ok,
                      std::string* err, std::vector<rule*>* records = nullptr);

// Builds the rules root of `spec` in the writer's region.
rules_root* write_rules_root(RegionWriter& w, const RulesSpec& spec, std::string* err);

// Writes `spec` as a region dump of a rules region to `path`.
bool write_rules_dump(const RulesSpec& spec, const std::string& path, std::string* err = nullptr);
// The same region dump as bytes.
bool rules_dump_bytes(const RulesSpec& spec, std::string* out, std::string* err = nullptr);

}  // namespace vrn::builder
