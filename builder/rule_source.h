// The rule source: what a rule author writes (signatures, functions, rules,
// exclusion and domain lists, whitelist), as plain values with the position
// of every field in the author's file, and its compilation into the files
// the library reads. The author names things; compile_rule_source checks
// the whole source (reporting every problem, not just the first), then
// allocates bit numbers, pattern ids, the confirmation base, the template
// and the masks, and describes the pd database and the whitelist for the
// writers of this folder. Reading the source text (YAML) is the command's
// business; this model does not depend on it.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/script_writer.h"
#include "builder/whitelist_writer.h"
#include "util/data_files.h"

namespace vrn::builder {

// A place in the source file, counted from 1; 0 when unknown.
struct SourcePos {
  int line = 0;
  int column = 0;
};

struct Diagnostic {
  SourcePos pos;
  std::string message;
  bool warning = false;
};

// "FILE:LINE:COLUMN: message" (": warning: message" for warnings).
std::string format_diagnostic(const std::string& file, const Diagnostic& d);

// A text given by the author, with where it was written.
struct SrcText {
  std::string text;
  SourcePos pos;
};

// The inputs of a call that a function's signatures are scanned in.
enum class ScanInput { params, param0, param1, script, data };

struct SrcSignature {
  SrcText name;
  SourcePos pos;                 // the signature's mapping
  std::optional<SrcText> regex;  // Hyperscan syntax
  std::optional<SrcText> literal;
  bool caseless = false;
  bool dotall = false;
  bool multiline = false;
  std::optional<SrcText> confirm;  // PCRE, run anchored over the whole subject
  // In place of a pattern: the input has at least min_size bytes (0: unset).
  uint64_t min_size = 0;
  SourcePos min_size_pos;
  // A match counts only when it ends within the first `within` bytes (0: unset).
  uint64_t within = 0;
  SourcePos within_pos;
  // The inputs the signature counts in; absent: every input its function
  // scans.
  bool has_in = false;
  SourcePos in_pos;
  std::vector<std::pair<ScanInput, SourcePos>> in;
  bool incomplete = false;  // as for SrcRule
};
const char* scan_input_name(ScanInput in);
std::optional<ScanInput> scan_input_from_name(const std::string& name);

struct SrcFunction {
  SrcText name;
  SourcePos pos;
  std::vector<std::pair<ScanInput, SourcePos>> scan;
  std::optional<SrcText> letter;  // one character; allocated when absent
};

// One condition of a rule: a signature name or a built-in condition.
using SrcCondition = SrcText;

// A condition of a rule's 'when' that holds when at least `count` of its
// conditions hold.
struct SrcAnyOf {
  SourcePos pos;
  std::vector<SrcCondition> of;
  size_t count = 1;
  SourcePos count_pos;
};

struct SrcRule {
  SourcePos pos;
  uint32_t id = 0;
  SourcePos id_pos;
  std::optional<SrcText> function;
  // The rule judges each of these functions (in place of 'function').
  bool has_functions = false;
  SourcePos functions_pos;
  std::vector<SrcText> functions;
  bool request_init = false;
  SourcePos request_init_pos;
  std::vector<SrcCondition> when;
  std::vector<SrcAnyOf> when_any;  // each must hold too
  SourcePos when_pos;
  bool has_when = false;
  // Each entry is one exception: the rule is skipped when every condition
  // of any one entry holds.
  std::vector<std::vector<SrcCondition>> unless;
  uint32_t kind = 0;
  int32_t level = 0;
  std::optional<uint32_t> chain;  // none: the rule takes part in every chain
  SourcePos chain_pos;
  std::string info;  // stored as the rule's info bytes, with a NUL; empty: none
  // The reader already reported a field of this rule that it could not
  // take; checks that the missing field would fail are not repeated.
  bool incomplete = false;
};

// A pattern of the exclusion or domain list.
struct SrcListPattern {
  SourcePos pos;
  std::optional<std::string> regex;
  std::optional<std::string> literal;
  bool caseless = false;
};

struct SrcWhitelistIds {
  std::vector<std::pair<uint32_t, SourcePos>> ids;
  bool all = false;  // every rule (whole script exempt)
  SourcePos pos;
};

struct SrcWhitelist {
  bool present = false;
  SourcePos pos;
  SrcWhitelistIds site;
  std::vector<std::pair<SrcText, SrcWhitelistIds>> scripts;  // script path, ids
  std::optional<SrcText> application;  // writes applications/<name>_rules_whitelist
};

// A rule of a script's own list (or of the list for every script), tried by
// the library when no rule of the pd database matched the call.
struct SrcScriptRule {
  SourcePos pos;
  uint32_t id = 0;
  SourcePos id_pos;
  std::optional<SrcText> data_pattern;   // PCRE, anchored over the call's data
  std::optional<SrcText> prefix;         // the call's data begins with it
  std::optional<SrcText> param_pattern;  // PCRE that some parameter matches
  std::optional<SrcText> param_suffix;   // some parameter ends with it
  std::vector<SrcText> functions;        // only these functions; empty: any
  bool mail = false;                     // the mail heuristic decides
  std::optional<SrcText> file_check;     // danger_mark or danger_or_excluded
  uint32_t kind = 0;
  int32_t level = 0;
  std::optional<uint32_t> chain;  // rules copy only; none: every chain
  SourcePos chain_pos;
  bool incomplete = false;
};

struct SrcScriptRules {
  SrcText script;  // a script path, or "*" for every script
  SourcePos pos;
  std::vector<SrcScriptRule> rules;
};

struct RuleSource {
  int32_t sig = 0;
  bool versioned_place = false;  // sigs/PA_RULES_VERSION/.rules.v2 instead of .rules.v2
  std::vector<SrcSignature> signatures;
  std::vector<SrcFunction> functions;
  std::vector<SrcRule> rules;
  std::vector<std::pair<ScanInput, SourcePos>> request_init_scan;  // default: script
  bool has_request_init_scan = false;
  std::vector<SrcListPattern> exclusions;
  SourcePos exclusions_pos;
  std::vector<SrcListPattern> domains;
  SourcePos domains_pos;
  SrcWhitelist whitelist;
  std::vector<SrcScriptRules> script_rules;
  // The rules copy: rules in the script rules' vocabulary, with chains,
  // installed as ".rules" and ".rulesdump". The library uses it only when no
  // pd database maps, so a source with a rules copy and no 'rules' installs
  // no pd database and removes the one in place.
  bool has_rules_copy = false;
  SourcePos rules_copy_pos;
  std::vector<SrcScriptRule> rules_copy;
  bool has_rules = false;
  bool parsed = false;  // the reader found a mapping of fields: worth checking
};

// The built-in conditions, by the word-0 bit each one requires. The entry
// flag that makes the matcher keep a bit has the bit's own value.
struct BuiltinCondition {
  const char* name;
  uint64_t bit;       // word-0 bit the rule's mask requires (and the step's flag)
  uint64_t also = 0;  // further word-0 bits (and flags) the condition implies
};
const std::vector<BuiltinCondition>& builtin_conditions();

// What the compiler produced: file descriptions ready for the writers, and
// the names of what it allocated (for --dump and for messages).
struct CompiledRules {
  PdDatabase pd;
  RulesPlace place = RulesPlace::plain;  // of the pd database and the rules copy
  std::string pd_rel;  // path of the pd database relative to the data directory
  bool has_whitelist = false;
  std::vector<WhitelistRecord> whitelist;
  std::string whitelist_rel;
  // bit number -> name: "sig:NAME", "unless:ID#N" and the built-in names
  std::map<unsigned, std::string> bit_names;
  // Source line of each Hyperscan pattern, by database index and pattern
  // index, and the signature it came from; for compile errors.
  struct PatternOrigin {
    std::string what;  // "signature 'x'", "exclusion", "domain"
    SourcePos pos;
  };
  std::vector<std::vector<PatternOrigin>> origins;
  size_t signature_count = 0;
  // Script rules: the script list and each listed script's rules, under the
  // base name of its rule files.
  std::vector<ScriptListEntry> script_list;
  std::vector<std::pair<std::string, std::vector<RuleSpec>>> script_rule_files;
  bool write_pd = true;  // false: no pd database; the installed one is removed
  std::optional<RulesSpec> rules_copy;  // installed as DataDir::rules_rel(place, ...)
};


// Checks the whole source and, when it has no error, fills *out. Every
// problem found goes to *diags (errors and warnings, in source order within
// each pass). Returns true when there was no error. Patterns are checked
// here (Hyperscan parse, PCRE compile) so that a source that passes has
// nothing left to fail but resources.
bool compile_rule_source(const RuleSource& src, CompiledRules* out, std::vector<Diagnostic>* diags);

// Builds the pd database bytes of `c` with its names block appended (see
// below). A Hyperscan or PCRE failure is reported as a diagnostic naming
// the signature and its line. Returns false on failure.
bool build_pd_bytes(const CompiledRules& c, std::string* bytes, std::vector<Diagnostic>* diags);

// The names block: an extension of the compiler kept where the library
// never reads. Header word 40 (unused by the library) holds the offset of a
// NUL-terminated text that starts with kNamesMagic and has one line per
// allocated bit, "bit <number> <name>\n". The block lies after every other
// part of the file, so nothing the library reads moves.
inline constexpr const char kNamesMagic[] = "vrn-rulec names 1\n";
inline constexpr size_t kNamesOffsetField = 40;

// Escapes a literal text into a Hyperscan pattern that matches it exactly.
std::string hs_escape_literal(const std::string& text);

}  // namespace vrn::builder
