/*
 * Turns a parsed rule source into the descriptions the file writers take, and reports problems in
 * it by position. SourceCompiler runs its checks first; they also fill the name-to-index maps and
 * note which signatures and functions are used. Bit and letter allocation read those notes, and
 * the build steps then turn names into mask bits, entries and databases. An error in any check or
 * allocation stops the run before the output is touched. build_pd_bytes takes the finished
 * description, has the database file built and appends a block of bit names. Checks and build
 * share their pattern helpers, so both see the same expressions.
 */
#include "builder/rule_source.h"

#include <hs/hs.h>
#include <pcre.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "builder/install.h"
#include "pd/match_bits.h"
#include "pd/pd_database.h"
#include "util/coding.h"
#include "util/data_files.h"

namespace vrn::builder {

namespace {

// Word-0 bits kept by the matcher's filters (and the flag bits of an entry
// that make it keep them), as the matcher defines them.
constexpr uint64_t kBitDefaultRecognizer = match_bits::kDefaultRecognizer;
// Serves twice: as the entry flag for scanning params, and as a word-0 bit that build_entry sets
// in the records a parameter scan can satisfy.
constexpr uint64_t kBitParamsScanned = match_bits::kFlagScanParams;
constexpr uint64_t kBitExcludedParam = match_bits::kExclusionArgsHit;
constexpr uint64_t kBitNotExcludedParam = match_bits::kExclusionArgsMiss;
constexpr uint64_t kBitNotExcludedScript = match_bits::kExclusionScriptMiss;
constexpr uint64_t kBitBlockedDomain = match_bits::kDomainListed;
constexpr uint64_t kBitMailPort = match_bits::kMailPort;
constexpr uint64_t kBitSmtpPort = match_bits::kSmtpPort;
constexpr uint64_t kBitWriteMode = match_bits::kNotReadMode;
constexpr uint64_t kBitDangerMark = match_bits::kDangerMark;
constexpr uint64_t kBitDangerOrExcluded = match_bits::kFileTest;
// Bits the matcher clears when their condition fails: the template presets them.
constexpr uint64_t kPresetBits = kBitNotExcludedParam | kBitNotExcludedScript | kBitWriteMode;
// Entry flags and word-0 bits that come from looking at the parameters.
constexpr uint64_t kParamBits = match_bits::kParamBits;
// build_entry sets this on an entry whose flags contain any of kParamBits.
constexpr uint64_t kFlagReported = match_bits::kFlagReported;
// First bit number given to signatures: bits 0 to 15 of word 0 are the
// matcher's condition bits.
constexpr unsigned kFirstFreeBit = 16;
// The names block's offset lies in the header field the library leaves unused.
static_assert(kNamesOffsetField == offsetof(pd_header, unused1));

// build_entry adds this flag only for inputs that received a database, so listing an input in
// 'scan' is not enough to set it.
uint64_t scan_flag(ScanInput in) {
  switch (in) {
    case ScanInput::data: return match_bits::kFlagScanData;
    case ScanInput::params: return match_bits::kFlagScanParams;
    case ScanInput::script: return match_bits::kFlagScanScript;
    case ScanInput::param0: return match_bits::kFlagScanParam0;
    case ScanInput::param1: return match_bits::kFlagScanParam1;
  }
  return 0;
}

// param0 and param1 count as well: a signature found in one of them ties a rule to the call's
// parameters just as one found in params does.
bool scans_parameters(ScanInput in) {
  return in == ScanInput::params || in == ScanInput::param0 || in == ScanInput::param1;
}

// Errors go straight to the caller's list and set failed without ending the step, so one run can
// report many problems. run looks at failed once, after the allocation steps.
struct Checker {
  std::vector<Diagnostic>* diags;
  bool failed = false;
  void error(SourcePos pos, std::string msg) {
    diags->push_back({pos, std::move(msg), false});
    failed = true;
  }
  // Warnings are kept back until the source has no error: in a broken
  // source they would mostly repeat the errors.
  std::vector<Diagnostic> warnings;
  void warning(SourcePos pos, std::string msg) { warnings.push_back({pos, std::move(msg), true}); }
};

std::string where(SourcePos p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

// Bytes are taken as unsigned because isalnum is undefined for most negative values. Keeping out
// spaces and newlines also keeps the lines of the names block in build_pd_bytes unambiguous.
bool valid_name(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// With SINGLEMATCH a pattern id is reported at most once per scan, which is enough to set a bit.
unsigned hs_flags_of(bool caseless, bool dotall, bool multiline) {
  unsigned f = HS_FLAG_SINGLEMATCH;
  if (caseless) f |= HS_FLAG_CASELESS;
  if (dotall) f |= HS_FLAG_DOTALL;
  if (multiline) f |= HS_FLAG_MULTILINE;
  return f;
}

// Parses a Hyperscan pattern without building a database; "" when it is fine.
std::string hs_check(const PdPattern& p) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* err = nullptr;
  hs_expr_ext_t ext;
  const bool has_ext = pattern_ext(p, &ext);
  // The offset bounds are passed along, since Hyperscan can refuse a pattern because of them.
  if (hs_expression_ext_info(p.expression.c_str(), p.flags, has_ext ? &ext : nullptr, &info, &err) != HS_SUCCESS) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "invalid pattern";
    hs_free_compile_error(err);
    return msg;
  }
  std::string msg;
  // Hyperscan refuses to compile such a pattern unless HS_FLAG_ALLOWEMPTY is given, and
  // hs_flags_of does not give it, so the problem is reported here at its position in the source.
  if (info != nullptr && info->min_width == 0) msg = "the pattern matches the empty text";
  // With Hyperscan's default allocator the info block comes from malloc.
  free(info);
  return msg;
}

// Compiles one pattern alone; "" when it compiles.
std::string hs_compile_one(const PdPattern& p) {
  // Mode, platform and bounds are those of compile_db, so that a pattern which cannot compile
  // there fails here too, where it can be named. The extended call takes a null entry for a
  // pattern without bounds.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  hs_expr_ext_t ext;
  const bool has_ext = pattern_ext(p, &ext);
  const char* expr = p.expression.c_str();
  const hs_expr_ext_t* exts = has_ext ? &ext : nullptr;
  unsigned id = 0;
  if (hs_compile_ext_multi(&expr, &p.flags, &id, &exts, 1, HS_MODE_BLOCK, &platform, &db, &err) != HS_SUCCESS) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "compile failed";
    hs_free_compile_error(err);
    return msg;
  }
  hs_free_database(db);
  return "";
}

// The confirming pattern gets the signature's own caseless, dotall and multiline settings, the
// same ones hs_flags_of translates for Hyperscan.
int pcre_options_of(const SrcSignature& s) {
  int o = 0;
  if (s.caseless) o |= PCRE_CASELESS;
  if (s.dotall) o |= PCRE_DOTALL;
  if (s.multiline) o |= PCRE_MULTILINE;
  return o;
}

std::string pattern_of(const SrcSignature& s) {
  // The order decides: min_size comes before regex, and regex before literal. check_signatures
  // reports a signature that sets more than one of them.
  if (s.min_size != 0) return ".";  // any byte, ending at offset min_size or later
  return s.regex ? s.regex->text : hs_escape_literal(s.literal ? s.literal->text : "");
}

// The Hyperscan pattern of a signature, as checked and as built.
PdPattern hs_pattern_of(const SrcSignature& s, unsigned id) {
  // min_size 100 becomes "." with min_offset 100, which holds for inputs of 100 bytes or more.
  // Dotall is forced for it, because the byte at that place may be a newline. within becomes the
  // last offset at which a match may end, and 0 leaves it open.
  PdPattern p{pattern_of(s), id, hs_flags_of(s.caseless, s.dotall || s.min_size != 0, s.multiline)};
  p.min_offset = s.min_size;
  p.max_offset = s.within;
  return p;
}

// Where a signature's pattern is written.
SourcePos pattern_pos(const SrcSignature& s) {
  if (s.min_size != 0) return s.min_size_pos;
  return s.regex ? s.regex->pos : s.literal->pos;
}

std::string pattern_of(const SrcListPattern& p) {
  return p.regex ? *p.regex : hs_escape_literal(p.literal.value_or(""));
}

// The Hyperscan expression and flags of an exclusion or domain list entry,
// the same for the check and for the build: a literal domain matches that
// domain and its subdomains; domains are compared caseless.
std::string list_expression(const SrcListPattern& p, bool domains) {
  // The group ties a literal domain to the start of the text or to a dot: "intra" holds for intra
  // and a.intra but not for xintra. A regex is used as written, and so is an exclusion of either
  // form.
  std::string expr = pattern_of(p);
  return domains && p.literal ? "(^|\\.)" + expr + "$" : expr;
}
// A domain entry is caseless even when its own setting is off. Multiline stays off, so "^" and "$"
// refer to the text as a whole and not to its lines.
unsigned list_flags(const SrcListPattern& p, bool domains) { return hs_flags_of(p.caseless || domains, false, false); }

// The allocation of letters: the function's first character when free,
// otherwise the first free code of this pool. Capitals are left out (a
// match turns the call's code into its capital) and so is the queue's
// separator "|".
constexpr const char kLetterPool[] =
    "abcdefghijklmnopqrstuvwxyz0123456789!#$%&*+-./:;<=>?@^_~";

// Accepts more than kLetterPool offers: a comma or a parenthesis is valid as an explicit letter,
// though the allocation does not pick it. The range leaves out the space and control characters.
bool valid_letter(const std::string& s) {
  if (s.size() != 1) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  return c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z') && c != '|';
}

}  // namespace

std::string format_diagnostic(const std::string& file, const Diagnostic& d) {
  return file + ":" + std::to_string(d.pos.line) + ":" + std::to_string(d.pos.column) + ": " +
         (d.warning ? "warning: " : "") + d.message;
}

const char* scan_input_name(ScanInput in) {
  switch (in) {
    case ScanInput::params: return "params";
    case ScanInput::param0: return "param0";
    case ScanInput::param1: return "param1";
    case ScanInput::script: return "script";
    case ScanInput::data: return "data";
  }
  return "?";
}

// Goes through scan_input_name, so both directions share one spelling. A new input has to be added
// to this list as well as to that switch.
std::optional<ScanInput> scan_input_from_name(const std::string& name) {
  for (ScanInput in : {ScanInput::params, ScanInput::param0, ScanInput::param1, ScanInput::script,
                       ScanInput::data}) {
    if (name == scan_input_name(in)) return in;
  }
  return std::nullopt;
}

// These names are reserved, since check_signatures refuses a signature that uses one. Each bit
// field must hold a single bit, because build_template derives the bit's number from its lowest
// set bit; a second bit belongs in the also field.
const std::vector<BuiltinCondition>& builtin_conditions() {
  static const std::vector<BuiltinCondition> all = {
      {"danger_mark", kBitDangerMark},
      {"danger_or_excluded", kBitDangerOrExcluded},
      {"excluded_param", kBitExcludedParam},
      {"not_excluded_param", kBitNotExcludedParam},
      {"not_excluded_script", kBitNotExcludedScript},
      {"blocked_domain", kBitBlockedDomain},
      {"mail_port", kBitMailPort},
      // Port 25 is a mail port: the rule also requires the mail bit, which
      // keeps it among the rules that need a parameter bit.
      {"smtp_port", kBitSmtpPort, kBitMailPort},
      {"write_mode", kBitWriteMode},
  };
  return all;
}

std::string hs_escape_literal(const std::string& text) {
  // Letters, digits and "_" stand for themselves; every other byte is
  // written as \xHH, which Hyperscan reads as that byte whatever it is.
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    // The test against 0x80 keeps out bytes that a locale may count as letters. The text a.b
    // becomes a\x2eb.
    if (c < 0x80 && (isalnum(c) || c == '_')) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// Serves the script rule files and the rules copy alike. The chain is not carried over here;
// build_rules_copy groups its rules by chain itself.
RuleSpec rule_spec_of(const SrcScriptRule& r) {
  RuleSpec spec;
  spec.id = r.id;
  spec.kind = r.kind;
  spec.level = r.level;
  if (r.prefix) {
    spec.match_kind = kMatchPrefix;
    spec.prefix = r.prefix->text;
  } else {
    // Without a data pattern the rule's main condition always holds.
    std::string p = r.data_pattern ? r.data_pattern->text : "(?s).*";
    spec.match_kind = kMatchPattern;
    spec.pattern_text = p;
    spec.pattern = Pattern{p};
  }
  if (r.param_pattern) {
    spec.param_any.kind = kParamPattern;
    spec.param_any.pattern = Pattern{r.param_pattern->text};
  }
  if (r.param_suffix) spec.param_suffix = r.param_suffix->text;
  // Without names the filter stays off, and the rule then judges every function.
  if (!r.functions.empty()) {
    std::vector<std::string> names;
    for (const SrcText& f : r.functions) names.push_back(f.text);
    spec.func_filter = names;
    spec.use_func_filter = 1;
  }
  spec.mail_check = r.mail ? kMailCheckHeuristic : kMailCheckNone;
  // check_script_rule lets only two names through, so whatever is not danger_mark is
  // danger_or_excluded here.
  if (r.file_check)
    spec.file_check = r.file_check->text == "danger_mark" ? kFileCheckDanger : kFileCheckDangerOrExcluded;
  return spec;
}


// The compiler of one source. Each method is one step; the checks come
// first and report every problem, then (when nothing failed) the
// allocation, then the descriptions for the writers. The maps the steps
// share are members, named for what they hold.
class SourceCompiler {
 public:
  // Keeps a reference to the source and a pointer to the message list, so both must outlive the
  // object. Its maps are not cleared between runs, so one object serves one run.
  SourceCompiler(const RuleSource& src, std::vector<Diagnostic>* diags) : src_(src), ck_{diags, false, {}} {}

  // The order is binding. check_functions fills func_index_ before check_rules looks names up, the
  // rule checks collect the ids check_whitelist compares with, and warn_unused settles which
  // functions allocate_letters has to serve.
  bool run(CompiledRules* out) {
    check_signatures();
    check_functions();
    check_rules();
    check_script_rules();
    check_lists();
    check_whitelist();
    warn_unused();
    allocate_bits();
    allocate_letters();
    // Tested after the allocation steps, because running out of bits or letters is an error too.
    if (ck_.failed) return false;
    ck_.diags->insert(ck_.diags->end(), ck_.warnings.begin(), ck_.warnings.end());
    *out = CompiledRules{};
    c_ = out;
    // Has to come before build_entries: it sets word_count, which sizes the masks there, and
    // assigns the pattern ids that db_for puts into the databases.
    build_template();
    build_entries();
    build_whitelist();
    build_script_rules();
    build_rules_copy();
    return true;
  }

 private:
  using Scans = std::vector<std::pair<ScanInput, SourcePos>>;
  // Records one rule of the source expands to: the rule's plain conditions
  // with one choice from each of its 'any' groups.
  static constexpr size_t kMaxRecordsPerRule = 256;

  // Null for a name that is not built in, which callers take to mean a signature.
  static const BuiltinCondition* builtin(const std::string& n) {
    for (const auto& b : builtin_conditions())
      if (n == b.name) return &b;
    return nullptr;
  }

  // Does not grow the vector, so the word must exist already. That holds for masks of word_count
  // words, because allocate_bits counts the words after giving out the last bit.
  static void set_bit(std::vector<uint64_t>& m, unsigned bit) { m[bit / 64] |= uint64_t{1} << (bit % 64); }

  // The inputs scanned for the signatures of function `func`'s rules, or
  // (none) of the request-init rules: by default the script.
  const Scans& entry_scans(std::optional<size_t> func) const {
    // Static, so that the returned reference stays valid after the call.
    static const Scans kDefaultRinitScan = {{ScanInput::script, SourcePos{}}};
    if (func) return src_.functions[*func].scan;
    // A list written in the source replaces the default even when it is empty; check_condition
    // then reports signatures that have no input to be scanned in.
    return src_.has_request_init_scan ? src_.request_init_scan : kDefaultRinitScan;
  }

  // The functions rule `r` judges: 'function', or each of 'functions'.
  static std::vector<const SrcText*> funcs_of(const SrcRule& r) {
    // The pointers lead into r, so the result must not outlive the rule.
    std::vector<const SrcText*> out;
    if (r.function) out.push_back(&*r.function);
    for (const SrcText& f : r.functions) out.push_back(&f);
    return out;
  }

  // The inputs rule `r`'s signatures are scanned in, for each function it
  // judges that is known (the function's name; null for request init).
  std::vector<std::pair<const Scans*, const SrcText*>> scan_sets(const SrcRule& r) const {
    // A function missing from func_index_ is passed over here, leaving the message about it to
    // check_rules.
    std::vector<std::pair<const Scans*, const SrcText*>> out;
    if (r.request_init) {
      out.push_back({&entry_scans(std::nullopt), nullptr});
      return out;
    }
    for (const SrcText* f : funcs_of(r)) {
      auto it = func_index_.find(f->text);
      if (it != func_index_.end()) out.push_back({&entry_scans(it->second), f});
    }
    return out;
  }

  // True when signature `si` counts in input `in`.
  bool counts_in(size_t si, ScanInput in) const {
    // Without 'in' the signature counts in whatever an entry scans; has_in tells that case apart
    // from a list that was written but is empty.
    const SrcSignature& s = src_.signatures[si];
    if (!s.has_in) return true;
    for (const auto& [i, pos] : s.in)
      if (i == in) return true;
    return false;
  }

  void check_signatures() {
    // A valid new name enters sig_index_ even when its pattern turns out bad, so rules that use it
    // are not also told that the name is unknown. Of two signatures with one name, the first keeps
    // it.
    for (size_t i = 0; i < src_.signatures.size(); i++) {
      const SrcSignature& s = src_.signatures[i];
      const std::string label = "signature '" + s.name.text + "'";
      if (s.name.text.empty()) {
        // A signature marked incomplete gets no message about a missing name or pattern.
        if (!s.incomplete) ck_.error(s.pos, "signature: 'name' is missing");
      } else if (!valid_name(s.name.text)) {
        ck_.error(s.name.pos, label + ": 'name' may hold only letters, digits, '_', '-' and '.'");
      } else if (builtin(s.name.text) != nullptr) {
        ck_.error(s.name.pos, label + ": 'name' is the name of a built-in condition");
      } else if (auto it = sig_index_.find(s.name.text); it != sig_index_.end()) {
        ck_.error(s.name.pos, label + ": 'name' is already used at " + where(src_.signatures[it->second].name.pos));
      } else {
        sig_index_[s.name.text] = i;
      }
      // Ordered so that one problem with the pattern gives one message: Hyperscan is asked only
      // when a single regex or literal with some text is left. A min_size signature uses the fixed
      // pattern "." and skips that check.
      if (s.regex && s.literal) {
        ck_.error(s.literal->pos, label + ": 'regex' and 'literal' exclude each other");
      } else if (s.min_size != 0 && (s.regex || s.literal)) {
        ck_.error(s.min_size_pos, label + ": 'min_size' and '" + (s.regex ? "regex" : "literal") +
                                      "' exclude each other");
      } else if (s.min_size != 0) {
        if (s.within != 0) ck_.error(s.within_pos, label + ": 'within' and 'min_size' exclude each other");
      } else if (!s.regex && !s.literal) {
        if (!s.incomplete) ck_.error(s.pos, label + ": needs a 'regex' or a 'literal'");
      } else if (s.literal && s.literal->text.empty()) {
        ck_.error(s.literal->pos, label + ": 'literal' is empty");
      } else if (s.regex && s.regex->text.empty()) {
        ck_.error(s.regex->pos, label + ": 'regex' is empty");
      } else {
        // The id is a placeholder: real ids are given out later and have no bearing on whether the
        // pattern parses.
        std::string msg = hs_check(hs_pattern_of(s, 0));
        if (!msg.empty()) {
          ck_.error(s.regex ? s.regex->pos : s.literal->pos,
                    label + ": Hyperscan rejects the " + (s.regex ? "'regex'" : "'literal'") + ": " + msg);
        }
      }
      if (s.confirm) {
        const char* msg = nullptr;
        int at = 0;
        // Compiled just to learn whether PCRE accepts it. compile_pcre compiles it again, with the
        // same options, when the file is built.
        pcre* re = pcre_compile(s.confirm->text.c_str(), pcre_options_of(s), &msg, &at, nullptr);
        if (re == nullptr) {
          ck_.error(s.confirm->pos, label + ": PCRE rejects 'confirm' at offset " + std::to_string(at) +
                                        ": " + (msg ? msg : "compile failed"));
        } else {
          pcre_free(re);
        }
      }
      if (s.has_in) {
        if (s.in.empty()) ck_.error(s.in_pos, label + ": 'in' is empty (leave it out to count in every input)");
        check_inputs_once(s.in, label + ": 'in'");
      }
    }
  }

  void check_functions() {
    // Of two functions with one name, the first keeps its place in func_index_, so rules that use
    // the name refer to that one.
    for (size_t i = 0; i < src_.functions.size(); i++) {
      const SrcFunction& f = src_.functions[i];
      if (f.name.text.empty()) {
        ck_.error(f.pos, "function: 'name' is missing");
      } else if (auto it = func_index_.find(f.name.text); it != func_index_.end()) {
        ck_.error(f.name.pos, "function '" + f.name.text + "': 'name' is already used at " +
                                  where(src_.functions[it->second].name.pos));
      } else {
        func_index_[f.name.text] = i;
      }
      check_inputs_once(f.scan, "function '" + f.name.text + "': 'scan'");
      if (f.letter) {
        if (!valid_letter(f.letter->text)) {
          ck_.error(f.letter->pos, "function '" + f.name.text +
                                       "': 'letter' must be one printable character, not a capital or '|'");
        } else if (auto it = letters_taken_.find(f.letter->text[0]); it != letters_taken_.end()) {
          ck_.error(f.letter->pos, "function '" + f.name.text + "': 'letter' " + f.letter->text +
                                       " is already the letter of '" + src_.functions[it->second].name.text + "'");
        } else {
          // Explicit letters are claimed before any are allocated, so a function without one
          // cannot take them through its first character, wherever it stands in the source.
          letters_taken_[f.letter->text[0]] = i;
        }
      }
    }
    check_inputs_once(src_.request_init_scan, "'request_init_scan'");
  }

  // A list of inputs (`what` names its field) holds each input once.
  void check_inputs_once(const Scans& list, const std::string& what) {
    // An entry has one database field per input, so a second mention could add nothing.
    std::set<ScanInput> seen;
    for (const auto& [in, pos] : list) {
      if (!seen.insert(in).second) ck_.error(pos, what + " lists " + scan_input_name(in) + " twice");
    }
  }

  // One condition of rule `r` (of `label`) written in `field`.
  void check_condition(const SrcRule& r, const std::string& label, const SrcCondition& c, const char* field) {
    // Built-in names are looked up first. As no signature may bear such a name, a condition has
    // one meaning.
    if (const BuiltinCondition* b = builtin(c.text)) {
      // The database header has room for one open entry, so the first function found with a
      // write_mode condition claims it and another is refused. A rule that lists two functions and
      // uses write_mode therefore fails on the second.
      if (b->bit == kBitWriteMode) {
        if (r.request_init) {
          ck_.error(c.pos, label + ": '" + field + "' write_mode needs a function (the call's mode)");
        } else {
          for (const SrcText* f : funcs_of(r)) {
            // Skipping unknown names also guards the next line, where the lookup would otherwise
            // insert the name as index 0, the first function.
            if (func_index_.count(f->text) == 0) continue;
            size_t fi = func_index_[f->text];
            if (open_func_ && *open_func_ != fi) {
              ck_.error(c.pos, label + ": '" + field + "' write_mode is also used by function '" +
                                   src_.functions[*open_func_].name.text + "' (at " + where(open_pos_) +
                                   "); only one function can have write_mode rules");
            } else if (!open_func_) {
              open_func_ = fi;
              open_pos_ = c.pos;
            }
          }
        }
      }
      // list_db gives -1 for an empty list, so without exclusions the file has no database for
      // these conditions to rest on.
      if ((b->bit == kBitExcludedParam || b->bit == kBitNotExcludedParam || b->bit == kBitNotExcludedScript) &&
          src_.exclusions.empty()) {
        ck_.error(c.pos, label + ": '" + field + "' " + c.text + " needs an 'exclusions' list");
      }
      if (b->bit == kBitBlockedDomain && src_.domains.empty())
        ck_.error(c.pos, label + ": '" + field + "' blocked_domain needs a 'domains' list");
      return;
    }
    auto it = sig_index_.find(c.text);
    if (it == sig_index_.end()) {
      ck_.error(c.pos, label + ": '" + field + "' names " + c.text +
                           ", which is neither a signature nor a built-in condition");
      return;
    }
    // Reached for conditions in 'when', in 'any' and in 'unless' alike; this mark is what gets the
    // signature a bit in allocate_bits.
    used_sigs_.insert(it->second);
    const SrcSignature& s = src_.signatures[it->second];
    // Tested for each function separately, since the functions of one rule may scan different
    // inputs.
    for (const auto& [scans, func] : scan_sets(r)) {
      if (scans->empty()) {
        if (r.request_init)
          ck_.error(c.pos, label + ": '" + field + "' signature " + c.text + " needs a 'request_init_scan' input");
        else
          ck_.error(c.pos, label + ": '" + field + "' signature " + c.text + " needs function '" + func->text +
                               "' to list an input in 'scan'");
        continue;
      }
      // A signature limited to some inputs: each must be scanned here.
      if (!s.has_in) continue;
      // One scanned input is not enough: with 'in' holding data and script, and a function that
      // scans data alone, script is reported.
      for (const auto& [in, pos] : s.in) {
        bool scanned = false;
        for (const auto& [i, p] : *scans) scanned = scanned || i == in;
        if (scanned) continue;
        ck_.error(c.pos, label + ": '" + field + "' signature " + c.text + " counts in " + scan_input_name(in) +
                             ", which " +
                             (r.request_init ? std::string("'request_init_scan' does not list")
                                             : "function '" + func->text + "' does not scan"));
      }
    }
  }

  void check_rules() {
    for (size_t i = 0; i < src_.rules.size(); i++) {
      const SrcRule& r = src_.rules[i];
      const std::string label = "rule " + std::to_string(r.id);
      if (r.id == 0) {
        ck_.error(r.id_pos.line ? r.id_pos : r.pos, "rule: 'id' must be a positive number");
      } else if (auto it = rule_ids_.find(r.id); it != rule_ids_.end()) {
        ck_.error(r.id_pos, label + ": 'id' is already used at " + where(src_.rules[it->second].id_pos));
      } else {
        rule_ids_[r.id] = i;
      }
      // Contradictions are tested before missing parts, so a rule with both 'function' and
      // 'functions' is not also told about an unknown name.
      if (r.function && r.has_functions) {
        ck_.error(r.functions_pos, label + ": 'function' and 'functions' exclude each other");
      } else if (r.has_functions && r.request_init) {
        ck_.error(r.request_init_pos, label + ": 'functions' and 'request_init' exclude each other");
      } else if (r.has_functions) {
        if (r.functions.empty() && !r.incomplete) ck_.error(r.functions_pos, label + ": 'functions' is empty");
        std::set<std::string> seen;
        for (const SrcText& f : r.functions) {
          if (func_index_.count(f.text) == 0)
            ck_.error(f.pos, label + ": 'functions' names " + f.text + ", which is not in 'functions'");
          else if (!seen.insert(f.text).second)
            ck_.error(f.pos, label + ": 'functions' lists " + f.text + " twice");
        }
      } else if (r.function && r.request_init) {
        ck_.error(r.request_init_pos, label + ": 'function' and 'request_init' exclude each other");
      } else if (!r.function && !r.request_init) {
        if (!r.incomplete) ck_.error(r.pos, label + ": needs a 'function' or 'request_init: true'");
      } else if (r.function && func_index_.count(r.function->text) == 0) {
        ck_.error(r.function->pos, label + ": 'function' " + r.function->text + " is not in 'functions'");
      }
      if (!r.has_when && !r.incomplete) ck_.error(r.pos, label + ": 'when' is missing");
      if (r.chain && *r.chain == 0) ck_.error(r.chain_pos, label + ": 'chain' must be a chain id above 0, or 'any'");

      for (const SrcCondition& c : r.when) check_condition(r, label, c, "when");
      size_t records = 1;
      for (const SrcAnyOf& g : r.when_any) {
        std::set<std::string> seen;
        for (const SrcCondition& c : g.of) {
          check_condition(r, label, c, "when");
          // A repeated member would let one condition count as two: in a group that asks for 2,
          // the same name twice would be met by that condition alone.
          if (!seen.insert(c.text).second) ck_.error(c.pos, label + ": 'when' entry 'any' lists " + c.text + " twice");
        }
        if (g.of.empty()) {
          ck_.error(g.pos, label + ": 'when' entry 'any' lists no condition");
        } else if (g.count < 1 || g.count > g.of.size()) {
          // record_conditions relies on this range: it subtracts the count from the group's size,
          // which would wrap around for a larger count.
          ck_.error(g.count_pos, label + ": 'when' entry 'count' must lie between 1 and " +
                                     std::to_string(g.of.size()));
        } else {
          // Groups multiply: 1 of 3 and 2 of 4 make 3 * 6 = 18 records. The product is cut to 257,
          // and choices returns at most 257, so the multiplication stays far from overflow while
          // 257 still trips the test below.
          records = std::min(records * choices(g.of.size(), g.count), kMaxRecordsPerRule + 1);
        }
      }
      if (records > kMaxRecordsPerRule)
        ck_.error(r.when_pos, label + ": the 'any' entries of 'when' make more than " +
                                  std::to_string(kMaxRecordsPerRule) + " combinations");
      for (const auto& group : r.unless) {
        for (const SrcCondition& c : group) check_condition(r, label, c, "unless");
      }
    }
  }

  // n choose k, capped above kMaxRecordsPerRule.
  static size_t choices(size_t n, size_t k) {
    size_t v = 1;
    for (size_t i = 0; i < k; i++) {
      // Multiplying before dividing keeps each step a whole number: 5 over 3 runs through 5, 10
      // and 10.
      v = v * (n - i) / (i + 1);
      if (v > kMaxRecordsPerRule) return kMaxRecordsPerRule + 1;
    }
    return v;
  }

  // Used for script rules and rules copy rules; what is the kind named in the messages. Ids are
  // unique across both kinds and 'rules' together, since a whitelist names a rule by its id alone.
  void check_script_rule(const SrcScriptRule& r, const std::string& what) {
    const std::string label = what + " " + std::to_string(r.id);
    if (r.id == 0) {
      if (!r.incomplete) ck_.error(r.pos, what + ": 'id' is missing");
    } else if (auto it = rule_ids_.find(r.id); it != rule_ids_.end()) {
      ck_.error(r.id_pos, label + ": 'id' is already used at " + where(src_.rules[it->second].id_pos));
    } else if (auto jt = script_rule_ids_.find(r.id); jt != script_rule_ids_.end()) {
      ck_.error(r.id_pos, label + ": 'id' is already used at " + where(jt->second));
    } else {
      script_rule_ids_[r.id] = r.id_pos;
    }
    if (r.data_pattern && r.prefix) ck_.error(r.prefix->pos, label + ": 'data_pattern' and 'prefix' exclude each other");
    if (r.prefix && r.prefix->text.empty()) ck_.error(r.prefix->pos, label + ": 'prefix' is empty");
    if (r.param_suffix && r.param_suffix->text.empty())
      ck_.error(r.param_suffix->pos, label + ": 'param_suffix' is empty");
    for (const std::optional<SrcText>* p : {&r.data_pattern, &r.param_pattern}) {
      if (!*p) continue;
      const char* msg = nullptr;
      int at = 0;
      // Compiled without options, so switches such as (?i) have to stand in the pattern text.
      pcre* re = pcre_compile((*p)->text.c_str(), 0, &msg, &at, nullptr);
      if (re == nullptr) {
        ck_.error((*p)->pos, label + ": PCRE rejects '" + (p == &r.data_pattern ? "data_pattern" : "param_pattern") +
                                 "' at offset " + std::to_string(at) + ": " + (msg ? msg : "compile failed"));
      } else {
        pcre_free(re);
      }
    }
    if (r.file_check && r.file_check->text != "danger_mark" && r.file_check->text != "danger_or_excluded")
      ck_.error(r.file_check->pos, label + ": 'file_check' must be danger_mark or danger_or_excluded");
    if (r.chain && *r.chain == 0) ck_.error(r.chain_pos, label + ": 'chain' must be a chain id above 0, or 'any'");
    for (const SrcText& f : r.functions) {
      if (func_index_.count(f.text) == 0)
        ck_.error(f.pos, label + ": 'functions' names " + f.text + ", which is not in 'functions'");
    }
  }

  void check_script_rules() {
    std::map<std::string, SourcePos> scripts_seen;
    for (const SrcScriptRules& sr : src_.script_rules) {
      if (sr.script.text.empty()) {
        ck_.error(sr.script.pos.line ? sr.script.pos : sr.pos, "'script_rules': 'script' is missing or empty");
      } else if (auto it = scripts_seen.find(sr.script.text); it != scripts_seen.end()) {
        ck_.error(sr.script.pos, "'script_rules': script " + sr.script.text + " is listed twice (first at " +
                                     where(it->second) + ")");
      } else {
        scripts_seen[sr.script.text] = sr.script.pos;
      }
      for (const SrcScriptRule& r : sr.rules) {
        check_script_rule(r, "script rule");
        // Collected for warn_unused: a function named by a script rule needs an entry even when
        // nothing in 'rules' judges it, and one script rule without names calls for all functions.
        for (const SrcText& f : r.functions) script_rule_funcs_.insert(f.text);
        if (r.functions.empty()) script_rule_any_func_ = true;
      }
    }
    // These rules do not feed the two notes above: the copy lists its hooked functions in its own
    // dictionary and needs no database entry for them.
    for (const SrcScriptRule& r : src_.rules_copy) check_script_rule(r, "rules_copy rule");
    if (!src_.has_rules && !src_.has_rules_copy) ck_.error(SourcePos{1, 1}, "the source has no 'rules'");
    if (!src_.has_rules && !src_.script_rules.empty())
      ck_.error(SourcePos{1, 1}, "'script_rules' are reached through the pd database: the source needs 'rules'");
  }

  void check_lists() {
    for (const auto* list : {&src_.exclusions, &src_.domains}) {
      const char* field = list == &src_.exclusions ? "exclusions" : "domains";
      for (const SrcListPattern& p : *list) {
        if (p.regex && p.literal) {
          // The loop moves on after such an error, so Hyperscan is asked only about entries with
          // exactly one form and some text in it.
          ck_.error(p.pos, std::string("'") + field + "': 'regex' and 'literal' exclude each other");
          continue;
        }
        if ((p.regex && p.regex->empty()) || (p.literal && p.literal->empty()) || (!p.regex && !p.literal)) {
          ck_.error(p.pos, std::string("'") + field + "': an entry is empty");
          continue;
        }
        const bool domains = list == &src_.domains;
        // Checks the expression in its escaped and wrapped form, made by the same helpers list_db
        // uses.
        std::string msg = hs_check(PdPattern{list_expression(p, domains), 0, list_flags(p, domains)});
        if (!msg.empty()) ck_.error(p.pos, std::string("'") + field + "': Hyperscan rejects the pattern: " + msg);
      }
    }
  }

  void check_whitelist_ids(const SrcWhitelistIds& w, const std::string& what) {
    if (w.ids.size() > 255) ck_.error(w.pos, "'whitelist' " + what + ": at most 255 rule ids per script");
    // An id counts as defined when it belongs to 'rules', to a script rule or to the rules copy.
    for (const auto& [id, pos] : w.ids) {
      if (rule_ids_.count(id) == 0 && script_rule_ids_.count(id) == 0)
        ck_.error(pos, "'whitelist' " + what + ": rule " + std::to_string(id) + " is not defined in 'rules'");
    }
  }

  void check_whitelist() {
    const SrcWhitelist& wl = src_.whitelist;
    if (!wl.present) return;
    check_whitelist_ids(wl.site, "site");
    if (wl.site.all) ck_.error(wl.site.pos, "'whitelist' site: 'all' would exempt every script from every rule");
    std::map<std::string, SourcePos> seen;
    for (const auto& [path, ids] : wl.scripts) {
      // build_whitelist uses the empty path for the site's list, so a script with an empty path
      // would be mistaken for it.
      if (path.text.empty()) {
        ck_.error(path.pos, "'whitelist' scripts: a script path is empty (use 'site' for every script)");
        continue;
      }
      if (path.text.size() >= 4096) ck_.error(path.pos, "'whitelist' scripts: the script path is too long");
      if (auto it = seen.find(path.text); it != seen.end())
        ck_.error(path.pos, "'whitelist' scripts: " + path.text + " is listed twice (first at " +
                                where(it->second) + ")");
      seen[path.text] = path.pos;
      check_whitelist_ids(ids, path.text);
    }
    if (wl.application) {
      const std::string& a = wl.application->text;
      // The name goes into whitelist_rel to form a path below the data directory, and a slash in
      // it could lead to another directory. Calling rfind with position 0 tests just the beginning
      // of the name.
      if (a.empty() || a.find('/') != std::string::npos || a.rfind("-1", 0) == 0 || a == "." || a == "..")
        ck_.error(wl.application->pos, "'whitelist' application: a file name without '/' that does not begin with -1");
    }
  }

  // Unused signatures and functions (warnings); also settles which
  // functions get an entry: those with rules, and those whose calls the
  // script rules may judge (every function when a script rule has no
  // function filter).
  void warn_unused() {
    for (size_t i = 0; i < src_.signatures.size(); i++) {
      if (!src_.signatures[i].name.text.empty() && used_sigs_.count(i) == 0)
        ck_.warning(src_.signatures[i].name.pos,
                    "signature '" + src_.signatures[i].name.text + "' is not used by any rule");
    }
    for (const SrcRule& r : src_.rules)
      for (const SrcText* f : funcs_of(r)) funcs_with_rules_.insert(f->text);
    for (const SrcFunction& f : src_.functions) {
      if (script_rule_any_func_ || script_rule_funcs_.count(f.name.text) != 0) funcs_with_rules_.insert(f.name.text);
    }
    for (const SrcFunction& f : src_.functions) {
      // A function that only the rules copy hooks has no database entry but is still in use, so it
      // draws no warning.
      if (!f.name.text.empty() && funcs_with_rules_.count(f.name.text) == 0 && !copy_hooks(f.name.text))
        ck_.warning(f.name.pos, "function '" + f.name.text + "' has no rules; it is left out");
    }
  }

  // True when the rules copy hooks function `name`: a rule of it names the
  // function, or names none (and so judges every function).
  bool copy_hooks(const std::string& name) const {
    for (const SrcScriptRule& r : src_.rules_copy) {
      if (r.functions.empty()) return true;
      for (const SrcText& f : r.functions)
        if (f.text == name) return true;
    }
    return false;
  }

  // Signature bits in source order from the first free bit, then one bit
  // per rule with exceptions.
  void allocate_bits() {
    // With three used signatures and one rule with 'unless', the signatures get bits 16 to 18 and
    // the rule gets 19. next_bit ends at 20, and (20 + 63) / 64 gives one word. Unused signatures
    // take no bit.
    unsigned next_bit = kFirstFreeBit;
    for (size_t i = 0; i < src_.signatures.size(); i++) {
      if (used_sigs_.count(i) != 0) sig_bit_[i] = next_bit++;
    }
    for (size_t i = 0; i < src_.rules.size(); i++) {
      if (!src_.rules[i].unless.empty()) rule_exc_bit_[i] = next_bit++;
    }
    words_ = (next_bit + 63) / 64;
    // Reported as an error, so run stops before a mask is sized from words_.
    if (words_ > static_cast<unsigned>(kMaxWordCount)) {
      ck_.error(SourcePos{1, 1}, "the source needs " + std::to_string(next_bit) + " bits; at most " +
                                     std::to_string(64 * kMaxWordCount) + " fit in a database");
    }
  }

  // Letters: explicit ones first, then the first character or the pool.
  void allocate_letters() {
    // Turns the map of explicit letters around, so the loop below can tell which functions are
    // already served.
    for (const auto& [c, fi] : letters_taken_) letter_of_[fi] = c;
    for (size_t i = 0; i < src_.functions.size(); i++) {
      const SrcFunction& f = src_.functions[i];
      // Functions without a database entry are passed over, which leaves more of the pool to the
      // others.
      if (letter_of_.count(i) != 0 || funcs_with_rules_.count(f.name.text) == 0) continue;
      char pick = 0;
      char first =
          f.name.text.empty() ? 0 : static_cast<char>(tolower(static_cast<unsigned char>(f.name.text[0])));
      // The test for 0 is needed because strchr finds the terminating zero of the pool and would
      // accept it as a letter. Names are tried in lower case, so Exec asks for e.
      if (first != 0 && strchr(kLetterPool, first) != nullptr && letters_taken_.count(first) == 0) pick = first;
      // Does nothing when the first character was free, since pick is then already set.
      for (const char* p = kLetterPool; pick == 0 && *p; p++) {
        if (letters_taken_.count(*p) == 0) pick = *p;
      }
      if (pick == 0) {
        ck_.error(f.name.pos, "too many functions: no letter is left for '" + f.name.text + "'");
        continue;
      }
      letters_taken_[pick] = i;
      letter_of_[i] = pick;
    }
  }

  // The header's numbers, the template, the bit names, the confirmation
  // records and the exclusion and domain databases.
  void build_template() {
    CompiledRules& c = *c_;
    c.signature_count = src_.signatures.size();
    PdDatabase& pd = c.pd;
    pd.sig = src_.sig;
    pd.word_count = static_cast<int32_t>(std::max(1u, words_));
    // Ids below the base are bit numbers and ids from it on count confirmation slots, so the base
    // lies just past the last mask bit: 2 words give 128.
    pd.confirm_base = 64u * static_cast<uint32_t>(pd.word_count);
    pd.template_bits.assign(pd.word_count, 0);
    pd.template_bits[0] = kPresetBits;
    // With script rules, a call that no rule of the database matched goes on
    // to the script rules (unless an exception fired).
    if (!src_.script_rules.empty()) pd.template_bits[0] |= kBitDefaultRecognizer;
    // The bit is preset here and required by all records of the rule in build_entry, so the rule
    // can hold as long as no exception applies.
    for (const auto& [ri, bit] : rule_exc_bit_) set_bit(pd.template_bits, bit);
    c.place = src_.versioned_place ? RulesPlace::versioned : RulesPlace::plain;
    c.pd_rel = DataDir::pd_database_rel(c.place);

    // smtp_port's bit is named only in a source that uses it, so that the
    // names block of every other source stays as it was.
    for (const auto& b : builtin_conditions())
      if (b.bit != kBitSmtpPort || uses_condition("smtp_port")) c.bit_names[__builtin_ctzll(b.bit)] = b.name;
    // Signature and exception bits start at 16, above the built-in conditions, so these names do
    // not overwrite the ones set before.
    for (const auto& [si, bit] : sig_bit_) c.bit_names[bit] = src_.signatures[si].name.text;
    for (const auto& [ri, bit] : rule_exc_bit_) c.bit_names[bit] = "unless:" + std::to_string(src_.rules[ri].id);

    // Confirmation ids, in signature order.
    for (const auto& [si, bit] : sig_bit_) {
      const SrcSignature& s = src_.signatures[si];
      if (s.confirm) {
        // Taken before the record is added, so the first confirmed signature gets confirm_base + 0
        // and belongs to confirms[0]. Its mask bit travels in the record instead of the id.
        sig_pattern_id_[si] = pd.confirm_base + static_cast<unsigned>(pd.confirms.size());
        PdConfirm conf;
        conf.bit = bit;
        conf.pcre = s.confirm->text;
        conf.pcre_options = pcre_options_of(s);
        pd.confirms.push_back(conf);
      } else {
        // Without a confirming pattern the id is the mask bit's own number.
        sig_pattern_id_[si] = bit;
      }
    }
    pd.exclusion_db = list_db(src_.exclusions, false);
    pd.domain_db = list_db(src_.domains, true);
  }

  // One Hyperscan database per distinct set of signatures.
  PdDbIndex db_for(const std::vector<size_t>& sigs) {
    if (sigs.empty()) return -1;
    // The indexes come out of an ordered set, so equal sets give equal vectors and are found here,
    // whichever entry or input asks.
    auto it = db_of_set_.find(sigs);
    if (it != db_of_set_.end()) return it->second;
    PdHsDatabase db;
    std::vector<CompiledRules::PatternOrigin> origin;
    for (size_t si : sigs) {
      const SrcSignature& s = src_.signatures[si];
      db.patterns.push_back(hs_pattern_of(s, sig_pattern_id_[si]));
      origin.push_back({"signature '" + s.name.text + "'", pattern_pos(s)});
    }
    c_->pd.databases.push_back(std::move(db));
    // origins stays parallel to pd.databases, pattern by pattern, and list_db keeps to the same
    // rule; build_pd_bytes uses one pair of indexes for both.
    c_->origins.push_back(std::move(origin));
    PdDbIndex idx = static_cast<PdDbIndex>(c_->pd.databases.size() - 1);
    db_of_set_[sigs] = idx;
    return idx;
  }

  PdDbIndex list_db(const std::vector<SrcListPattern>& list, bool domains) {
    // -1 stands for none, so a source without the list gets no database for it.
    if (list.empty()) return -1;
    PdHsDatabase db;
    std::vector<CompiledRules::PatternOrigin> origin;
    for (const SrcListPattern& p : list) {
      // Id 0 lies below the confirmation base: a match needs no confirmation.
      db.patterns.push_back({list_expression(p, domains), 0, list_flags(p, domains)});
      origin.push_back({domains ? "domain" : "exclusion", p.pos});
    }
    c_->pd.databases.push_back(std::move(db));
    c_->origins.push_back(std::move(origin));
    return static_cast<PdDbIndex>(c_->pd.databases.size() - 1);
  }

  // Whether some rule names the condition `name`.
  bool uses_condition(const std::string& name) const {
    for (const SrcRule& r : src_.rules) {
      for (const SrcCondition& c : r.when)
        if (c.text == name) return true;
      for (const SrcAnyOf& g : r.when_any)
        for (const SrcCondition& c : g.of)
          if (c.text == name) return true;
      for (const auto& group : r.unless)
        for (const SrcCondition& c : group)
          if (c.text == name) return true;
    }
    return false;
  }

  // Sets the bits of a condition in `masks`; a built-in one also adds its
  // steps' entry flags.
  void add_cond(const SrcCondition& cond, std::vector<uint64_t>* masks, uint64_t* flag) {
    // For a built-in condition the same bits go into the mask and the entry's flags. A signature
    // adds no flag here; build_entry adds the flags of the inputs it is scanned in.
    if (const BuiltinCondition* b = builtin(cond.text)) {
      *flag |= b->bit | b->also;
      (*masks)[0] |= b->bit | b->also;
      return;
    }
    // Both lookups find their key: check_condition has refused unknown names and marked each named
    // signature as used, which gave it a bit.
    set_bit(*masks, sig_bit_[sig_index_[cond.text]]);
  }

  // The condition lists of the records rule `r` becomes: its plain
  // conditions, then one combination of `count` members of each 'any'
  // group, the combinations in order of their members.
  static std::vector<std::vector<const SrcCondition*>> record_conditions(const SrcRule& r) {
    // Starts with one list of the plain conditions, and each group then multiplies the lists by
    // its combinations. The pointers lead into r.
    std::vector<std::vector<const SrcCondition*>> out(1);
    for (const SrcCondition& c : r.when) out[0].push_back(&c);
    for (const SrcAnyOf& g : r.when_any) {
      std::vector<std::vector<const SrcCondition*>> combos;
      std::vector<size_t> pick(g.count);
      // pick holds rising member indexes, starting with the lowest ones. For 2 of 4 it runs
      // through 01, 02, 03, 12, 13, 23.
      for (size_t i = 0; i < g.count; i++) pick[i] = i;
      while (true) {
        std::vector<const SrcCondition*> combo;
        for (size_t i : pick) combo.push_back(&g.of[i]);
        combos.push_back(std::move(combo));
        // Searches from the right for an index that can still rise. For 2 of 3 the first place can
        // reach 1 and the second 2; when all stand at their limit, i comes down to 0 and the group
        // is done.
        size_t i = g.count;
        while (i > 0 && pick[i - 1] == g.of.size() - g.count + i - 1) i--;
        if (i == 0) break;
        pick[i - 1]++;
        // The places to the right restart just above the one that moved: for 2 of 4, 03 becomes
        // 12.
        for (size_t j = i; j < g.count; j++) pick[j] = pick[j - 1] + 1;
      }
      // Pairs each list so far with each combination: 3 lists and 6 combinations make 18.
      std::vector<std::vector<const SrcCondition*>> next;
      for (const auto& base : out) {
        for (const auto& combo : combos) {
          next.push_back(base);
          next.back().insert(next.back().end(), combo.begin(), combo.end());
        }
      }
      out = std::move(next);
    }
    return out;
  }

  // Entries: functions in source order, then the request-init entry.
  void build_entries() {
    struct Group {
      std::optional<size_t> func;  // none: request init
      std::vector<size_t> rules;
    };
    std::vector<Group> groups;
    for (size_t fi = 0; fi < src_.functions.size(); fi++) {
      Group g{fi, {}};
      for (size_t ri = 0; ri < src_.rules.size(); ri++) {
        // A rule that lists several functions joins the group of each and is written into each of
        // their entries.
        for (const SrcText* f : funcs_of(src_.rules[ri])) {
          if (f->text == src_.functions[fi].name.text) {
            g.rules.push_back(ri);
            break;
          }
        }
      }
      // A function that only script rules judge still gets an entry, with an empty rule list.
      if (!g.rules.empty() || funcs_with_rules_.count(src_.functions[fi].name.text) != 0)
        groups.push_back(std::move(g));
    }
    Group rinit{std::nullopt, {}};
    for (size_t ri = 0; ri < src_.rules.size(); ri++)
      if (src_.rules[ri].request_init) rinit.rules.push_back(ri);
    // Without request-init rules there is no such entry, and rinit_entry keeps its -1.
    if (!rinit.rules.empty()) groups.push_back(std::move(rinit));
    for (const Group& g : groups) build_entry(g.func, g.rules);
  }

  // Goes through all rules before making a database, since the entry's databases must cover the
  // signatures that any of its rules or exceptions use. sigs_set and flags gather across the rules
  // on the way.
  void build_entry(std::optional<size_t> func, const std::vector<size_t>& rules) {
    PdDatabase& pd = c_->pd;
    PdEntry e;
    const Scans& scans = entry_scans(func);
    if (func) {
      e.name = src_.functions[*func].name.text;
      e.letter = static_cast<int8_t>(letter_of_[*func]);
    }
    // True when signature si counts in a parameter input of this entry.
    auto in_params = [&](size_t si) {
      for (const auto& [in, pos] : scans)
        if (scans_parameters(in) && counts_in(si, in)) return true;
      return false;
    };
    std::set<size_t> sigs_set;
    uint64_t flags = 0;
    for (size_t ri : rules) {
      const SrcRule& r = src_.rules[ri];
      PdRule pr;
      pr.rule_id = r.id;
      pr.kind = r.kind;
      pr.level = r.level;
      // Chain 5 gives {5, 0}. A rule without a chain id gets {0, 1}, not an absent chain, because
      // a record without a chain does not match.
      pr.chain = r.chain ? PdChain{*r.chain, 0} : PdChain{0, 1};
      // The writer stores info as raw bytes without a length, so the ending zero is added here;
      // empty info stays empty and gets no offset.
      if (!r.info.empty()) pr.info = r.info + std::string(1, '\0');
      pr.masks.assign(pd.word_count, 0);
      auto exc = rule_exc_bit_.find(ri);
      if (exc != rule_exc_bit_.end()) set_bit(pr.masks, exc->second);
      // Each combination becomes a record of its own, copied from pr: an 'any' of 2 out of 3 gives
      // three records with the same rule id, chain and exception bit but different masks.
      for (const auto& conds : record_conditions(r)) {
        PdRule rec = pr;
        bool param_sig = false;
        for (const SrcCondition* cond : conds) {
          add_cond(*cond, &rec.masks, &flags);
          if (builtin(cond->text) == nullptr) {
            size_t si = sig_index_[cond->text];
            param_sig = param_sig || in_params(si);
            sigs_set.insert(si);
          }
        }
        // A rule that a parameter scan can satisfy depends on the
        // parameters: word-0 bit 0x8 (copied from the entry's flag) says so
        // to the checks.
        if (param_sig) rec.masks[0] |= kBitParamsScanned;
        e.rules.push_back(std::move(rec));
      }
      // Written once per rule, not once per record. All groups of 'unless' share the rule's bit,
      // and the conditions of one group go into one mask. Their signatures join sigs_set too, or
      // they would be left out of the scans.
      if (exc != rule_exc_bit_.end()) {
        for (const auto& group : r.unless) {
          PdException ex;
          ex.bit = static_cast<int32_t>(exc->second);
          ex.masks.assign(pd.word_count, 0);
          for (const SrcCondition& cond : group) {
            add_cond(cond, &ex.masks, &flags);
            if (builtin(cond.text) == nullptr) sigs_set.insert(sig_index_[cond.text]);
          }
          e.exceptions.push_back(std::move(ex));
        }
      }
    }
    // Each input is scanned with the signatures that count in it; inputs
    // with the same signatures share one database.
    bool params_scanned = false;
    for (const auto& [in, pos] : scans) {
      std::vector<size_t> sigs;
      for (size_t si : sigs_set)
        if (counts_in(si, in)) sigs.push_back(si);
      PdDbIndex db = db_for(sigs);
      // An input in which none of the entry's signatures count gets neither a database nor its
      // scan flag.
      if (db < 0) continue;
      flags |= scan_flag(in);
      params_scanned = params_scanned || scans_parameters(in);
      switch (in) {
        case ScanInput::data: e.data_db = db; break;
        case ScanInput::params: e.params_db = db; break;
        case ScanInput::script: e.script_db = db; break;
        case ScanInput::param0: e.param0_db = db; break;
        case ScanInput::param1: e.param1_db = db; break;
      }
    }
    // Flag 0x8 without a database of its own only copies bit 0x8.
    if (params_scanned) flags |= kBitParamsScanned;
    // Has to follow the conditions, the scans and the line above, since each of them can add one
    // of the parameter bits.
    if ((flags & kParamBits) != 0) flags |= kFlagReported;
    e.flags = flags;
    // The current size is the index this entry receives from the push below, so both assignments
    // must come before it.
    if (func && open_func_ && *open_func_ == *func) pd.open_entry = static_cast<int>(pd.entries.size());
    if (!func) pd.rinit_entry = static_cast<int>(pd.entries.size());
    pd.entries.push_back(std::move(e));
  }

  void build_whitelist() {
    CompiledRules& c = *c_;
    const SrcWhitelist& wl = src_.whitelist;
    if (!wl.present) return;
    c.has_whitelist = true;
    c.whitelist_rel = DataDir::whitelist_rel(wl.application ? wl.application->text : "");
    auto ids_of = [](const SrcWhitelistIds& w) {
      std::vector<uint32_t> ids;
      // The checks refuse 0 as the id of a rule, so a lone 0 can stand for 'all' without naming
      // one.
      if (w.all) return std::vector<uint32_t>{0};
      for (const auto& [id, pos] : w.ids) ids.push_back(id);
      // unique drops only neighbouring equals, so sorting must come first: 7, 3, 7 becomes 7, 7, 3
      // and then 7, 3.
      std::sort(ids.begin(), ids.end(), std::greater<uint32_t>());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return ids;
    };
    if (!wl.site.ids.empty()) c.whitelist.push_back({"", ids_of(wl.site)});
    for (const auto& [path, ids] : wl.scripts) {
      // A script with neither ids nor 'all' exempts nothing and gets no entry.
      if (ids.ids.empty() && !ids.all) continue;
      c.whitelist.push_back({path.text, ids_of(ids)});
    }
  }

  void build_script_rules() {
    for (size_t i = 0; i < src_.script_rules.size(); i++) {
      const SrcScriptRules& sr = src_.script_rules[i];
      char base[32];
      // The list entry and the rule file share this base, numbered by place in the source: the
      // first is rulec-0001. Four digits are a minimum; the longest number size_t can hold still
      // fits in the 32 bytes.
      snprintf(base, sizeof base, "rulec-%04zu", i + 1);
      c_->script_list.push_back({sr.script.text, std::string(base)});
      std::vector<RuleSpec> specs;
      for (const SrcScriptRule& r : sr.rules) specs.push_back(rule_spec_of(r));
      c_->script_rule_files.push_back({base, std::move(specs)});
    }
  }

  void build_rules_copy() {
    CompiledRules& c = *c_;
    c.write_pd = src_.has_rules;
    if (!src_.has_rules_copy) return;
    RulesSpec copy;
    // Widened with its sign, so a signature of -1 becomes 64 set bits.
    copy.db_signature = static_cast<uint64_t>(static_cast<int64_t>(src_.sig));
    std::map<std::optional<uint32_t>, size_t> chain_of;
    for (const SrcScriptRule& r : src_.rules_copy) {
      copy.rules.push_back(rule_spec_of(r));
      // Chains are created in the order of their first use. A missing chain id is a key of its
      // own, so all such rules share one chain that is marked as any.
      auto it = chain_of.find(r.chain);
      if (it == chain_of.end()) {
        ChainSpec ch;
        ch.chain_id = r.chain.value_or(0);
        ch.any_chain = r.chain ? 0 : 1;
        ch.name = r.chain ? "chain " + std::to_string(*r.chain) : "any";
        copy.chains.push_back(ch);
        it = chain_of.emplace(r.chain, copy.chains.size() - 1).first;
      }
      // A chain holds positions in copy.rules; the last position is the rule added at the top of
      // this pass.
      copy.chains[it->second].rules.push_back(copy.rules.size() - 1);
    }
    // The hooked functions (copy_hooks). The descriptor is the letter, "d",
    // and "P" (the parameters are looked at).
    std::set<char> used;
    // Letters handed out by allocate_letters are collected first, so functions that only the copy
    // hooks pick from what is left of the pool.
    for (const auto& [fi, l] : letter_of_) used.insert(l);
    for (size_t fi = 0; fi < src_.functions.size(); fi++) {
      const std::string& name = src_.functions[fi].name.text;
      if (!copy_hooks(name)) continue;
      char l = 0;
      // A function that already has a letter keeps it, so the database and the copy use the same
      // code for it.
      if (auto it = letter_of_.find(fi); it != letter_of_.end()) {
        l = it->second;
      } else if (src_.functions[fi].letter) {
        l = src_.functions[fi].letter->text[0];
      } else {
        for (const char* p = kLetterPool; l == 0 && *p; p++)
          if (used.count(*p) == 0) l = *p;
        used.insert(l);
      }
      copy.func_dict.push_back({name, FuncDescriptor{l, 'd', 'P'}});
    }
    c.rules_copy = std::move(copy);
  }

  const RuleSource& src_;
  Checker ck_;
  // Null until the checks have passed; the build steps write their results through it.
  CompiledRules* c_ = nullptr;
  // Checks
  std::map<std::string, size_t> sig_index_;    // signature name -> index
  std::map<std::string, size_t> func_index_;   // function name -> index
  std::map<char, size_t> letters_taken_;       // letter -> function index
  std::map<uint32_t, size_t> rule_ids_;        // rule id -> index in 'rules'
  // Holds the ids of script rules and rules copy rules together.
  std::map<uint32_t, SourcePos> script_rule_ids_;
  std::set<size_t> used_sigs_;
  std::optional<size_t> open_func_;  // the function whose rules use write_mode
  SourcePos open_pos_;
  std::set<std::string> script_rule_funcs_;  // functions named by script rule filters
  bool script_rule_any_func_ = false;
  std::set<std::string> funcs_with_rules_;   // functions that get an entry
  // Allocation
  std::map<size_t, unsigned> sig_bit_;       // signature index -> bit
  std::map<size_t, unsigned> rule_exc_bit_;  // rule index -> exception bit
  // Mask words needed; build_template takes its word_count from this.
  unsigned words_ = 0;
  std::map<size_t, char> letter_of_;         // function index -> letter
  // Build
  std::map<size_t, unsigned> sig_pattern_id_;
  // Keyed by rising signature indexes; the exclusion and domain databases are not entered here.
  std::map<std::vector<size_t>, PdDbIndex> db_of_set_;
};

}  // namespace

// When it returns false, *out is left as it was. Messages are appended to *diags, and warnings
// alone still give true.
bool compile_rule_source(const RuleSource& src, CompiledRules* out, std::vector<Diagnostic>* diags) {
  return SourceCompiler(src, diags).run(out);
}

bool build_pd_bytes(const CompiledRules& c, std::string* bytes, std::vector<Diagnostic>* diags) {
  std::string error;
  if (!make_pd_database(c.pd, bytes, &error)) {
    // Find the pattern Hyperscan failed on, to name it with its line.
    bool named = false;
    // The build error does not say which pattern failed, so the patterns are compiled one by one
    // until one fails. If all of them compile alone, as when a set is refused as a whole or a PCRE
    // pattern fails, the general message is used.
    for (size_t d = 0; d < c.pd.databases.size() && !named; d++) {
      const PdHsDatabase& db = c.pd.databases[d];
      for (size_t p = 0; p < db.patterns.size(); p++) {
        std::string msg = hs_compile_one(db.patterns[p]);
        if (!msg.empty()) {
          const auto& o = c.origins[d][p];
          diags->push_back({o.pos, o.what + ": Hyperscan cannot compile the pattern: " + msg, false});
          named = true;
          break;
        }
      }
    }
    if (!named) diags->push_back({SourcePos{1, 1}, "cannot build the pd database: " + error, false});
    return false;
  }
  // The names block, after everything else.
  std::string names = kNamesMagic;
  // One line per named bit in rising order, such as "bit 16 " followed by the signature's name.
  for (const auto& [bit, name] : c.bit_names) names += "bit " + std::to_string(bit) + " " + name + "\n";
  // No length is stored for the block, so a zero byte marks its end.
  names.push_back('\0');
  // Rounded up to a multiple of 8: a file of 1001 bytes gets its names at 1008, with zeros
  // between.
  size_t at = (bytes->size() + 7) / 8 * 8;
  bytes->resize(at, '\0');
  bytes->append(names);
  // Written after the append, because growing the string may move its bytes and the address is
  // taken here.
  store_u64(&(*bytes)[kNamesOffsetField], at);
  return true;
}

}  // namespace vrn::builder
