#include "builder/rule_source.h"

#include <hs/hs.h>
#include <pcre.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "pd/match_bits.h"
#include "pd/pd_database.h"
#include "util/coding.h"

namespace vrn::builder {

namespace {

// Word-0 bits kept by the matcher's filters (and the flag bits of an entry
// that make it keep them), as the matcher defines them.
constexpr uint64_t kBitDefaultRecognizer = match_bits::kDefaultRecognizer;
constexpr uint64_t kBitParamsScanned = match_bits::kFlagScanParams;
constexpr uint64_t kBitExcludedParam = match_bits::kExclusionArgsHit;
constexpr uint64_t kBitNotExcludedParam = match_bits::kExclusionArgsMiss;
constexpr uint64_t kBitNotExcludedScript = match_bits::kExclusionScriptMiss;
constexpr uint64_t kBitBlockedDomain = match_bits::kDomainListed;
constexpr uint64_t kBitMailPort = match_bits::kMailPort;
constexpr uint64_t kBitWriteMode = match_bits::kNotReadMode;
constexpr uint64_t kBitDangerMark = match_bits::kDangerMark;
constexpr uint64_t kBitDangerOrExcluded = match_bits::kFileTest;
// Bits the matcher clears when their condition fails: the template presets them.
constexpr uint64_t kPresetBits = kBitNotExcludedParam | kBitNotExcludedScript | kBitWriteMode;
// Entry flags and word-0 bits that come from looking at the parameters.
constexpr uint64_t kParamBits = match_bits::kParamBits;
constexpr uint64_t kFlagReported = match_bits::kFlagReported;
// First bit number given to signatures: bits 0 to 15 of word 0 are the
// matcher's condition bits.
constexpr unsigned kFirstFreeBit = 16;
// The names block's offset lies in the header field the library leaves unused.
static_assert(kNamesOffsetField == offsetof(pd_header, unused1));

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

bool scans_parameters(ScanInput in) {
  return in == ScanInput::params || in == ScanInput::param0 || in == ScanInput::param1;
}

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

bool valid_name(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

unsigned hs_flags_of(bool caseless, bool dotall, bool multiline) {
  unsigned f = HS_FLAG_SINGLEMATCH;
  if (caseless) f |= HS_FLAG_CASELESS;
  if (dotall) f |= HS_FLAG_DOTALL;
  if (multiline) f |= HS_FLAG_MULTILINE;
  return f;
}

// Parses a Hyperscan pattern without building a database; "" when it is fine.
std::string hs_check(const std::string& expr, unsigned flags) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_expression_info(expr.c_str(), flags, &info, &err) != HS_SUCCESS) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "invalid pattern";
    hs_free_compile_error(err);
    return msg;
  }
  std::string msg;
  if (info != nullptr && info->min_width == 0) msg = "the pattern matches the empty text";
  free(info);
  return msg;
}

// Compiles one pattern alone; "" when it compiles.
std::string hs_compile_one(const std::string& expr, unsigned flags) {
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile(expr.c_str(), flags, HS_MODE_BLOCK, &platform, &db, &err) != HS_SUCCESS) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "compile failed";
    hs_free_compile_error(err);
    return msg;
  }
  hs_free_database(db);
  return "";
}

int pcre_options_of(const SrcSignature& s) {
  int o = 0;
  if (s.caseless) o |= PCRE_CASELESS;
  if (s.dotall) o |= PCRE_DOTALL;
  if (s.multiline) o |= PCRE_MULTILINE;
  return o;
}

std::string pattern_of(const SrcSignature& s) {
  return s.regex ? s.regex->text : hs_escape_literal(s.literal ? s.literal->text : "");
}

std::string pattern_of(const SrcListPattern& p) {
  return p.regex ? *p.regex : hs_escape_literal(p.literal.value_or(""));
}

// The Hyperscan expression and flags of an exclusion or domain list entry,
// the same for the check and for the build: a literal domain matches that
// domain and its subdomains; domains are compared caseless.
std::string list_expression(const SrcListPattern& p, bool domains) {
  std::string expr = pattern_of(p);
  return domains && p.literal ? "(^|\\.)" + expr + "$" : expr;
}
unsigned list_flags(const SrcListPattern& p, bool domains) { return hs_flags_of(p.caseless || domains, false, false); }

// The allocation of letters: the function's first character when free,
// otherwise the first free code of this pool. Capitals are left out (a
// match turns the call's code into its capital) and so is the queue's
// separator "|".
constexpr const char kLetterPool[] =
    "abcdefghijklmnopqrstuvwxyz0123456789!#$%&*+-./:;<=>?@^_~";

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

std::optional<ScanInput> scan_input_from_name(const std::string& name) {
  for (ScanInput in : {ScanInput::params, ScanInput::param0, ScanInput::param1, ScanInput::script,
                       ScanInput::data}) {
    if (name == scan_input_name(in)) return in;
  }
  return std::nullopt;
}

const std::vector<BuiltinCondition>& builtin_conditions() {
  static const std::vector<BuiltinCondition> all = {
      {"danger_mark", kBitDangerMark},
      {"danger_or_excluded", kBitDangerOrExcluded},
      {"excluded_param", kBitExcludedParam},
      {"not_excluded_param", kBitNotExcludedParam},
      {"not_excluded_script", kBitNotExcludedScript},
      {"blocked_domain", kBitBlockedDomain},
      {"mail_port", kBitMailPort},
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
  if (!r.functions.empty()) {
    std::vector<std::string> names;
    for (const SrcText& f : r.functions) names.push_back(f.text);
    spec.func_filter = names;
    spec.use_func_filter = 1;
  }
  spec.mail_check = r.mail ? kMailCheckHeuristic : kMailCheckNone;
  if (r.file_check)
    spec.file_check = r.file_check->text == "danger_mark" ? kFileCheckDanger : kFileCheckDangerOrExcluded;
  return spec;
}

}  // namespace

bool compile_rule_source(const RuleSource& src, CompiledRules* out, std::vector<Diagnostic>* diags) {
  Checker ck{diags, false, {}};
  const auto& builtins = builtin_conditions();
  auto builtin = [&](const std::string& n) -> const BuiltinCondition* {
    for (const auto& b : builtins)
      if (n == b.name) return &b;
    return nullptr;
  };

  // ---- Signatures ----
  std::map<std::string, size_t> sig_index;
  for (size_t i = 0; i < src.signatures.size(); i++) {
    const SrcSignature& s = src.signatures[i];
    const std::string label = "signature '" + s.name.text + "'";
    if (s.name.text.empty()) {
      if (!s.incomplete) ck.error(s.pos, "signature: 'name' is missing");
    } else if (!valid_name(s.name.text)) {
      ck.error(s.name.pos, label + ": 'name' may hold only letters, digits, '_', '-' and '.'");
    } else if (builtin(s.name.text) != nullptr) {
      ck.error(s.name.pos, label + ": 'name' is the name of a built-in condition");
    } else if (auto it = sig_index.find(s.name.text); it != sig_index.end()) {
      ck.error(s.name.pos, label + ": 'name' is already used at " + where(src.signatures[it->second].name.pos));
    } else {
      sig_index[s.name.text] = i;
    }
    if (s.regex && s.literal) {
      ck.error(s.literal->pos, label + ": 'regex' and 'literal' exclude each other");
    } else if (!s.regex && !s.literal) {
      if (!s.incomplete) ck.error(s.pos, label + ": needs a 'regex' or a 'literal'");
    } else if (s.literal && s.literal->text.empty()) {
      ck.error(s.literal->pos, label + ": 'literal' is empty");
    } else if (s.regex && s.regex->text.empty()) {
      ck.error(s.regex->pos, label + ": 'regex' is empty");
    } else {
      std::string msg = hs_check(pattern_of(s), hs_flags_of(s.caseless, s.dotall, s.multiline));
      if (!msg.empty()) {
        ck.error(s.regex ? s.regex->pos : s.literal->pos,
                 label + ": Hyperscan rejects the " + (s.regex ? "'regex'" : "'literal'") + ": " + msg);
      }
    }
    if (s.confirm) {
      const char* msg = nullptr;
      int at = 0;
      pcre* re = pcre_compile(s.confirm->text.c_str(), pcre_options_of(s), &msg, &at, nullptr);
      if (re == nullptr) {
        ck.error(s.confirm->pos, label + ": PCRE rejects 'confirm' at offset " + std::to_string(at) +
                                     ": " + (msg ? msg : "compile failed"));
      } else {
        pcre_free(re);
      }
    }
  }

  // ---- Functions ----
  std::map<std::string, size_t> func_index;
  std::map<char, size_t> letters_taken;
  for (size_t i = 0; i < src.functions.size(); i++) {
    const SrcFunction& f = src.functions[i];
    if (f.name.text.empty()) {
      ck.error(f.pos, "function: 'name' is missing");
    } else if (auto it = func_index.find(f.name.text); it != func_index.end()) {
      ck.error(f.name.pos, "function '" + f.name.text + "': 'name' is already used at " +
                               where(src.functions[it->second].name.pos));
    } else {
      func_index[f.name.text] = i;
    }
    std::set<ScanInput> seen;
    for (const auto& [in, pos] : f.scan) {
      if (!seen.insert(in).second)
        ck.error(pos, "function '" + f.name.text + "': 'scan' lists " + scan_input_name(in) + " twice");
    }
    if (f.letter) {
      if (!valid_letter(f.letter->text)) {
        ck.error(f.letter->pos, "function '" + f.name.text +
                                    "': 'letter' must be one printable character, not a capital or '|'");
      } else if (auto it = letters_taken.find(f.letter->text[0]); it != letters_taken.end()) {
        ck.error(f.letter->pos, "function '" + f.name.text + "': 'letter' " + f.letter->text +
                                    " is already the letter of '" + src.functions[it->second].name.text + "'");
      } else {
        letters_taken[f.letter->text[0]] = i;
      }
    }
  }
  {
    std::set<ScanInput> seen;
    for (const auto& [in, pos] : src.request_init_scan) {
      if (!seen.insert(in).second)
        ck.error(pos, std::string("'request_init_scan' lists ") + scan_input_name(in) + " twice");
    }
  }

  // ---- Rules ----
  std::map<uint32_t, size_t> rule_ids;
  std::map<uint32_t, SourcePos> script_rule_ids;
  std::set<size_t> used_sigs;
  std::optional<size_t> open_func;  // the function whose rules use write_mode
  SourcePos open_pos;
  static const std::vector<std::pair<ScanInput, SourcePos>> kDefaultRinitScan = {
      {ScanInput::script, SourcePos{}}};
  auto scans_of = [&](const SrcRule& r) -> const std::vector<std::pair<ScanInput, SourcePos>>* {
    if (r.request_init) return src.has_request_init_scan ? &src.request_init_scan : &kDefaultRinitScan;
    if (r.function) {
      auto it = func_index.find(r.function->text);
      if (it != func_index.end()) return &src.functions[it->second].scan;
    }
    return nullptr;
  };
  for (size_t i = 0; i < src.rules.size(); i++) {
    const SrcRule& r = src.rules[i];
    const std::string label = "rule " + std::to_string(r.id);
    if (r.id == 0) {
      ck.error(r.id_pos.line ? r.id_pos : r.pos, "rule: 'id' must be a positive number");
    } else if (auto it = rule_ids.find(r.id); it != rule_ids.end()) {
      ck.error(r.id_pos, label + ": 'id' is already used at " + where(src.rules[it->second].id_pos));
    } else {
      rule_ids[r.id] = i;
    }
    if (r.function && r.request_init) {
      ck.error(r.request_init_pos, label + ": 'function' and 'request_init' exclude each other");
    } else if (!r.function && !r.request_init) {
      if (!r.incomplete) ck.error(r.pos, label + ": needs a 'function' or 'request_init: true'");
    } else if (r.function && func_index.count(r.function->text) == 0) {
      ck.error(r.function->pos, label + ": 'function' " + r.function->text + " is not in 'functions'");
    }
    if (!r.has_when && !r.incomplete) ck.error(r.pos, label + ": 'when' is missing");
    if (r.chain && *r.chain == 0)
      ck.error(r.chain_pos, label + ": 'chain' must be a chain id above 0, or 'any'");

    const auto* scans = scans_of(r);
    auto check_cond = [&](const SrcCondition& c, const char* field) {
      if (const BuiltinCondition* b = builtin(c.text)) {
        if (b->bit == kBitWriteMode) {
          if (r.request_init) {
            ck.error(c.pos, label + ": '" + field + "' write_mode needs a function (the call's mode)");
          } else if (r.function && func_index.count(r.function->text) != 0) {
            size_t fi = func_index[r.function->text];
            if (open_func && *open_func != fi) {
              ck.error(c.pos, label + ": '" + field + "' write_mode is also used by function '" +
                                  src.functions[*open_func].name.text + "' (at " + where(open_pos) +
                                  "); only one function can have write_mode rules");
            } else if (!open_func) {
              open_func = fi;
              open_pos = c.pos;
            }
          }
        }
        if ((b->bit == kBitExcludedParam || b->bit == kBitNotExcludedParam ||
             b->bit == kBitNotExcludedScript) &&
            src.exclusions.empty()) {
          ck.error(c.pos, label + ": '" + field + "' " + c.text + " needs an 'exclusions' list");
        }
        if (b->bit == kBitBlockedDomain && src.domains.empty())
          ck.error(c.pos, label + ": '" + field + "' blocked_domain needs a 'domains' list");
        return;
      }
      auto it = sig_index.find(c.text);
      if (it == sig_index.end()) {
        ck.error(c.pos, label + ": '" + field + "' names " + c.text +
                            ", which is neither a signature nor a built-in condition");
        return;
      }
      used_sigs.insert(it->second);
      if (scans != nullptr && scans->empty()) {
        if (r.request_init)
          ck.error(c.pos, label + ": '" + field + "' signature " + c.text +
                              " needs a 'request_init_scan' input");
        else
          ck.error(c.pos, label + ": '" + field + "' signature " + c.text + " needs function '" +
                              r.function->text + "' to list an input in 'scan'");
      }
    };
    for (const SrcCondition& c : r.when) check_cond(c, "when");
    for (const auto& group : r.unless) {
      for (const SrcCondition& c : group) check_cond(c, "unless");
    }
  }

  // ---- Script rules ----
  std::set<std::string> script_rule_funcs;  // functions named by script rule filters
  bool script_rule_any_func = false;
  {
    std::map<std::string, SourcePos> scripts_seen;
    auto check_rule = [&](const SrcScriptRule& r, const std::string& what) {
      const std::string label = what + " " + std::to_string(r.id);
      if (r.id == 0) {
        if (!r.incomplete) ck.error(r.pos, what + ": 'id' is missing");
      } else if (auto it = rule_ids.find(r.id); it != rule_ids.end()) {
        ck.error(r.id_pos, label + ": 'id' is already used at " + where(src.rules[it->second].id_pos));
      } else if (auto jt = script_rule_ids.find(r.id); jt != script_rule_ids.end()) {
        ck.error(r.id_pos, label + ": 'id' is already used at " + where(jt->second));
      } else {
        script_rule_ids[r.id] = r.id_pos;
      }
      if (r.data_pattern && r.prefix)
        ck.error(r.prefix->pos, label + ": 'data_pattern' and 'prefix' exclude each other");
      if (r.prefix && r.prefix->text.empty()) ck.error(r.prefix->pos, label + ": 'prefix' is empty");
      if (r.param_suffix && r.param_suffix->text.empty())
        ck.error(r.param_suffix->pos, label + ": 'param_suffix' is empty");
      for (const std::optional<SrcText>* p : {&r.data_pattern, &r.param_pattern}) {
        if (!*p) continue;
        const char* msg = nullptr;
        int at = 0;
        pcre* re = pcre_compile((*p)->text.c_str(), 0, &msg, &at, nullptr);
        if (re == nullptr) {
          ck.error((*p)->pos, label + ": PCRE rejects '" + (p == &r.data_pattern ? "data_pattern" : "param_pattern") +
                                  "' at offset " + std::to_string(at) + ": " + (msg ? msg : "compile failed"));
        } else {
          pcre_free(re);
        }
      }
      if (r.file_check && r.file_check->text != "danger_mark" && r.file_check->text != "danger_or_excluded")
        ck.error(r.file_check->pos, label + ": 'file_check' must be danger_mark or danger_or_excluded");
      if (r.chain && *r.chain == 0) ck.error(r.chain_pos, label + ": 'chain' must be a chain id above 0, or 'any'");
      for (const SrcText& f : r.functions) {
        if (func_index.count(f.text) == 0)
          ck.error(f.pos, label + ": 'functions' names " + f.text + ", which is not in 'functions'");
      }
    };
    for (const SrcScriptRules& sr : src.script_rules) {
      if (sr.script.text.empty()) {
        ck.error(sr.script.pos.line ? sr.script.pos : sr.pos, "'script_rules': 'script' is missing or empty");
      } else if (auto it = scripts_seen.find(sr.script.text); it != scripts_seen.end()) {
        ck.error(sr.script.pos, "'script_rules': script " + sr.script.text + " is listed twice (first at " +
                                    where(it->second) + ")");
      } else {
        scripts_seen[sr.script.text] = sr.script.pos;
      }
      for (const SrcScriptRule& r : sr.rules) {
        check_rule(r, "script rule");
        for (const SrcText& f : r.functions) script_rule_funcs.insert(f.text);
        if (r.functions.empty()) script_rule_any_func = true;
      }
    }
    for (const SrcScriptRule& r : src.rules_copy) check_rule(r, "rules_copy rule");
    if (!src.has_rules && !src.has_rules_copy) ck.error(SourcePos{1, 1}, "the source has no 'rules'");
    if (!src.has_rules && !src.script_rules.empty())
      ck.error(SourcePos{1, 1}, "'script_rules' are reached through the pd database: the source needs 'rules'");
  }

  // ---- Exclusion and domain lists ----
  for (const auto* list : {&src.exclusions, &src.domains}) {
    const char* field = list == &src.exclusions ? "exclusions" : "domains";
    for (const SrcListPattern& p : *list) {
      if (p.regex && p.literal) {
        ck.error(p.pos, std::string("'") + field + "': 'regex' and 'literal' exclude each other");
        continue;
      }
      if ((p.regex && p.regex->empty()) || (p.literal && p.literal->empty()) || (!p.regex && !p.literal)) {
        ck.error(p.pos, std::string("'") + field + "': an entry is empty");
        continue;
      }
      const bool domains = list == &src.domains;
      std::string msg = hs_check(list_expression(p, domains), list_flags(p, domains));
      if (!msg.empty()) ck.error(p.pos, std::string("'") + field + "': Hyperscan rejects the pattern: " + msg);
    }
  }

  // ---- Whitelist ----
  auto check_ids = [&](const SrcWhitelistIds& w, const std::string& what) {
    if (w.ids.size() > 255)
      ck.error(w.pos, "'whitelist' " + what + ": at most 255 rule ids per script");
    for (const auto& [id, pos] : w.ids) {
      if (rule_ids.count(id) == 0 && script_rule_ids.count(id) == 0)
        ck.error(pos, "'whitelist' " + what + ": rule " + std::to_string(id) + " is not defined in 'rules'");
    }
  };
  if (src.whitelist.present) {
    check_ids(src.whitelist.site, "site");
    if (src.whitelist.site.all)
      ck.error(src.whitelist.site.pos, "'whitelist' site: 'all' would exempt every script from every rule");
    std::map<std::string, SourcePos> seen;
    for (const auto& [path, ids] : src.whitelist.scripts) {
      if (path.text.empty()) {
        ck.error(path.pos, "'whitelist' scripts: a script path is empty (use 'site' for every script)");
        continue;
      }
      if (path.text.size() >= 4096) ck.error(path.pos, "'whitelist' scripts: the script path is too long");
      if (auto it = seen.find(path.text); it != seen.end())
        ck.error(path.pos, "'whitelist' scripts: " + path.text + " is listed twice (first at " +
                               where(it->second) + ")");
      seen[path.text] = path.pos;
      check_ids(ids, path.text);
    }
    if (src.whitelist.application) {
      const std::string& a = src.whitelist.application->text;
      if (a.empty() || a.find('/') != std::string::npos || a.rfind("-1", 0) == 0 || a == "." || a == "..")
        ck.error(src.whitelist.application->pos,
                 "'whitelist' application: a file name without '/' that does not begin with -1");
    }
  }

  // ---- Letters and unused parts (warnings) ----
  for (size_t i = 0; i < src.signatures.size(); i++) {
    if (!src.signatures[i].name.text.empty() && used_sigs.count(i) == 0)
      ck.warning(src.signatures[i].name.pos,
                 "signature '" + src.signatures[i].name.text + "' is not used by any rule");
  }
  // Functions that get an entry: those with rules, and those whose calls
  // the script rules may judge (every function when a script rule has no
  // function filter).
  std::set<std::string> funcs_with_rules;
  for (const SrcRule& r : src.rules)
    if (r.function) funcs_with_rules.insert(r.function->text);
  for (const SrcFunction& f : src.functions) {
    if (script_rule_any_func || script_rule_funcs.count(f.name.text) != 0) funcs_with_rules.insert(f.name.text);
  }
  std::set<std::string> copy_funcs;
  bool copy_any = false;
  for (const SrcScriptRule& r : src.rules_copy) {
    copy_any = copy_any || r.functions.empty();
    for (const SrcText& t : r.functions) copy_funcs.insert(t.text);
  }
  for (const SrcFunction& f : src.functions) {
    if (!f.name.text.empty() && funcs_with_rules.count(f.name.text) == 0 && !copy_any &&
        copy_funcs.count(f.name.text) == 0)
      ck.warning(f.name.pos, "function '" + f.name.text + "' has no rules; it is left out");
  }

  // ---- Allocation ----
  std::map<size_t, unsigned> sig_bit;
  unsigned next_bit = kFirstFreeBit;
  for (size_t i = 0; i < src.signatures.size(); i++) {
    if (used_sigs.count(i) != 0) sig_bit[i] = next_bit++;
  }
  std::map<size_t, unsigned> rule_exc_bit;
  for (size_t i = 0; i < src.rules.size(); i++) {
    if (!src.rules[i].unless.empty()) rule_exc_bit[i] = next_bit++;
  }
  const unsigned words = (next_bit + 63) / 64;
  if (words > static_cast<unsigned>(kMaxWordCount)) {
    ck.error(SourcePos{1, 1}, "the source needs " + std::to_string(next_bit) + " bits; at most " +
                                  std::to_string(64 * kMaxWordCount) + " fit in a database");
  }

  // Letters: explicit ones first, then the first character or the pool.
  std::map<size_t, char> letter_of;
  for (const auto& [c, fi] : letters_taken) letter_of[fi] = c;
  for (size_t i = 0; i < src.functions.size(); i++) {
    const SrcFunction& f = src.functions[i];
    if (letter_of.count(i) != 0 || funcs_with_rules.count(f.name.text) == 0) continue;
    char pick = 0;
    char first = f.name.text.empty() ? 0 : static_cast<char>(tolower(static_cast<unsigned char>(f.name.text[0])));
    if (first != 0 && strchr(kLetterPool, first) != nullptr && letters_taken.count(first) == 0) pick = first;
    for (const char* p = kLetterPool; pick == 0 && *p; p++) {
      if (letters_taken.count(*p) == 0) pick = *p;
    }
    if (pick == 0) {
      ck.error(f.name.pos, "too many functions: no letter is left for '" + f.name.text + "'");
      continue;
    }
    letters_taken[pick] = i;
    letter_of[i] = pick;
  }

  if (ck.failed) return false;
  diags->insert(diags->end(), ck.warnings.begin(), ck.warnings.end());

  // ---- Build the descriptions ----
  CompiledRules& c = *out;
  c = CompiledRules{};
  c.signature_count = src.signatures.size();
  PdDatabase& pd = c.pd;
  pd.sig = src.sig;
  pd.word_count = static_cast<int32_t>(std::max(1u, words));
  pd.confirm_base = 64u * static_cast<uint32_t>(pd.word_count);
  pd.template_bits.assign(pd.word_count, 0);
  pd.template_bits[0] = kPresetBits;
  // With script rules, a call that no rule of the database matched goes on
  // to the script rules (unless an exception fired).
  if (!src.script_rules.empty()) pd.template_bits[0] |= kBitDefaultRecognizer;
  auto set_bit = [](std::vector<uint64_t>& m, unsigned bit) { m[bit / 64] |= uint64_t{1} << (bit % 64); };
  for (const auto& [ri, bit] : rule_exc_bit) set_bit(pd.template_bits, bit);
  c.pd_rel = src.versioned_place ? "sigs/PA_RULES_VERSION/.rules.v2" : ".rules.v2";

  for (const auto& b : builtins) c.bit_names[__builtin_ctzll(b.bit)] = b.name;
  for (const auto& [si, bit] : sig_bit) c.bit_names[bit] = src.signatures[si].name.text;
  for (const auto& [ri, bit] : rule_exc_bit) c.bit_names[bit] = "unless:" + std::to_string(src.rules[ri].id);

  // Confirmation ids, in signature order.
  std::map<size_t, unsigned> sig_pattern_id;
  for (const auto& [si, bit] : sig_bit) {
    const SrcSignature& s = src.signatures[si];
    if (s.confirm) {
      sig_pattern_id[si] = pd.confirm_base + static_cast<unsigned>(pd.confirms.size());
      PdConfirm conf;
      conf.bit = bit;
      conf.pcre = s.confirm->text;
      conf.pcre_options = pcre_options_of(s);
      pd.confirms.push_back(conf);
    } else {
      sig_pattern_id[si] = bit;
    }
  }

  // One Hyperscan database per distinct set of signatures.
  std::map<std::vector<size_t>, PdDbIndex> db_of_set;
  auto db_for = [&](const std::vector<size_t>& sigs) -> PdDbIndex {
    if (sigs.empty()) return -1;
    auto it = db_of_set.find(sigs);
    if (it != db_of_set.end()) return it->second;
    PdHsDatabase db;
    std::vector<CompiledRules::PatternOrigin> origin;
    for (size_t si : sigs) {
      const SrcSignature& s = src.signatures[si];
      db.patterns.push_back({pattern_of(s), sig_pattern_id[si], hs_flags_of(s.caseless, s.dotall, s.multiline)});
      origin.push_back({"signature '" + s.name.text + "'", s.regex ? s.regex->pos : s.literal->pos});
    }
    pd.databases.push_back(std::move(db));
    c.origins.push_back(std::move(origin));
    PdDbIndex idx = static_cast<PdDbIndex>(pd.databases.size() - 1);
    db_of_set[sigs] = idx;
    return idx;
  };
  auto list_db = [&](const std::vector<SrcListPattern>& list, bool domains) -> PdDbIndex {
    if (list.empty()) return -1;
    PdHsDatabase db;
    std::vector<CompiledRules::PatternOrigin> origin;
    for (const SrcListPattern& p : list) {
      // Id 0 lies below the confirmation base: a match needs no confirmation.
      db.patterns.push_back({list_expression(p, domains), 0, list_flags(p, domains)});
      origin.push_back({domains ? "domain" : "exclusion", p.pos});
    }
    pd.databases.push_back(std::move(db));
    c.origins.push_back(std::move(origin));
    return static_cast<PdDbIndex>(pd.databases.size() - 1);
  };
  pd.exclusion_db = list_db(src.exclusions, false);
  pd.domain_db = list_db(src.domains, true);

  auto cond_bit = [&](const SrcCondition& cond, uint64_t* flag) -> unsigned {
    if (const BuiltinCondition* b = builtin(cond.text)) {
      *flag |= b->bit;  // the step's entry flag
      return static_cast<unsigned>(__builtin_ctzll(b->bit));
    }
    return sig_bit[sig_index[cond.text]];
  };

  // Entries: functions in source order, then the request-init entry.
  struct Group {
    std::optional<size_t> func;  // none: request init
    std::vector<size_t> rules;
  };
  std::vector<Group> groups;
  for (size_t fi = 0; fi < src.functions.size(); fi++) {
    Group g{fi, {}};
    for (size_t ri = 0; ri < src.rules.size(); ri++) {
      if (src.rules[ri].function && src.rules[ri].function->text == src.functions[fi].name.text)
        g.rules.push_back(ri);
    }
    if (!g.rules.empty() || funcs_with_rules.count(src.functions[fi].name.text) != 0) groups.push_back(std::move(g));
  }
  {
    Group g{std::nullopt, {}};
    for (size_t ri = 0; ri < src.rules.size(); ri++)
      if (src.rules[ri].request_init) g.rules.push_back(ri);
    if (!g.rules.empty()) groups.push_back(std::move(g));
  }

  for (const Group& g : groups) {
    PdEntry e;
    const std::vector<std::pair<ScanInput, SourcePos>>& scans =
        g.func ? src.functions[*g.func].scan
               : (src.has_request_init_scan ? src.request_init_scan : kDefaultRinitScan);
    if (g.func) {
      e.name = src.functions[*g.func].name.text;
      e.letter = static_cast<int8_t>(letter_of[*g.func]);
    }
    bool params_scanned = false;
    for (const auto& [in, pos] : scans) params_scanned = params_scanned || scans_parameters(in);
    std::set<size_t> sigs_set;
    uint64_t flags = 0;
    for (size_t ri : g.rules) {
      const SrcRule& r = src.rules[ri];
      PdRule pr;
      pr.rule_id = r.id;
      pr.kind = r.kind;
      pr.level = r.level;
      pr.chain = r.chain ? PdChain{*r.chain, 0} : PdChain{0, 1};
      if (!r.info.empty()) pr.info = r.info + std::string(1, '\0');
      pr.masks.assign(pd.word_count, 0);
      bool uses_sig = false;
      for (const SrcCondition& cond : r.when) {
        set_bit(pr.masks, cond_bit(cond, &flags));
        if (builtin(cond.text) == nullptr) {
          uses_sig = true;
          sigs_set.insert(sig_index[cond.text]);
        }
      }
      // A rule that a parameter scan can satisfy depends on the parameters:
      // word-0 bit 0x8 (copied from the entry's flag) says so to the checks.
      if (uses_sig && params_scanned) pr.masks[0] |= kBitParamsScanned;
      if (auto it = rule_exc_bit.find(ri); it != rule_exc_bit.end()) {
        set_bit(pr.masks, it->second);
        for (const auto& group : r.unless) {
          PdException ex;
          ex.bit = static_cast<int32_t>(it->second);
          ex.masks.assign(pd.word_count, 0);
          for (const SrcCondition& cond : group) {
            set_bit(ex.masks, cond_bit(cond, &flags));
            if (builtin(cond.text) == nullptr) sigs_set.insert(sig_index[cond.text]);
          }
          e.exceptions.push_back(std::move(ex));
        }
      }
      e.rules.push_back(std::move(pr));
    }
    std::vector<size_t> sigs(sigs_set.begin(), sigs_set.end());
    PdDbIndex db = db_for(sigs);
    if (db >= 0) {
      for (const auto& [in, pos] : scans) {
        flags |= scan_flag(in);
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
    }
    if ((flags & kParamBits) != 0) flags |= kFlagReported;
    e.flags = flags;
    if (g.func && open_func && *open_func == *g.func) pd.open_entry = static_cast<int>(pd.entries.size());
    if (!g.func) pd.rinit_entry = static_cast<int>(pd.entries.size());
    pd.entries.push_back(std::move(e));
  }

  // ---- Whitelist ----
  if (src.whitelist.present) {
    c.has_whitelist = true;
    c.whitelist_rel = src.whitelist.application
                          ? "applications/" + src.whitelist.application->text + "_rules_whitelist"
                          : "rules_whitelist";
    auto ids_of = [](const SrcWhitelistIds& w) {
      std::vector<uint32_t> ids;
      if (w.all) return std::vector<uint32_t>{0};
      for (const auto& [id, pos] : w.ids) ids.push_back(id);
      std::sort(ids.begin(), ids.end(), std::greater<uint32_t>());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return ids;
    };
    if (!src.whitelist.site.ids.empty()) c.whitelist.push_back({"", ids_of(src.whitelist.site)});
    for (const auto& [path, ids] : src.whitelist.scripts) {
      if (ids.ids.empty() && !ids.all) continue;
      c.whitelist.push_back({path.text, ids_of(ids)});
    }
  }

  // ---- Script rules ----
  for (size_t i = 0; i < src.script_rules.size(); i++) {
    const SrcScriptRules& sr = src.script_rules[i];
    char base[32];
    snprintf(base, sizeof base, "rulec-%04zu", i + 1);
    c.script_list.push_back({sr.script.text, std::string(base)});
    std::vector<RuleSpec> specs;
    for (const SrcScriptRule& r : sr.rules) specs.push_back(rule_spec_of(r));
    c.script_rule_files.push_back({base, std::move(specs)});
  }

  // ---- Rules copy ----
  c.write_pd = src.has_rules;
  if (src.has_rules_copy) {
    RulesSpec copy;
    copy.db_signature = static_cast<uint64_t>(static_cast<int64_t>(src.sig));
    std::map<std::optional<uint32_t>, size_t> chain_of;
    for (const SrcScriptRule& r : src.rules_copy) {
      copy.rules.push_back(rule_spec_of(r));
      auto it = chain_of.find(r.chain);
      if (it == chain_of.end()) {
        ChainSpec ch;
        ch.chain_id = r.chain.value_or(0);
        ch.any_chain = r.chain ? 0 : 1;
        ch.name = r.chain ? "chain " + std::to_string(*r.chain) : "any";
        copy.chains.push_back(ch);
        it = chain_of.emplace(r.chain, copy.chains.size() - 1).first;
      }
      copy.chains[it->second].rules.push_back(copy.rules.size() - 1);
    }
    // The hooked functions: those the rules name, every one when a rule
    // names none. The descriptor is the letter, "d", and "P" (the
    // parameters are looked at).
    bool any = false;
    std::set<std::string> named;
    for (const SrcScriptRule& r : src.rules_copy) {
      any = any || r.functions.empty();
      for (const SrcText& f : r.functions) named.insert(f.text);
    }
    std::set<char> used;
    for (const auto& [fi, l] : letter_of) used.insert(l);
    for (size_t fi = 0; fi < src.functions.size(); fi++) {
      const std::string& name = src.functions[fi].name.text;
      if (!any && named.count(name) == 0) continue;
      char l = 0;
      if (auto it = letter_of.find(fi); it != letter_of.end()) {
        l = it->second;
      } else if (src.functions[fi].letter) {
        l = src.functions[fi].letter->text[0];
      } else {
        for (const char* p = kLetterPool; l == 0 && *p; p++)
          if (used.count(*p) == 0) l = *p;
        used.insert(l);
      }
      copy.func_dict.push_back({name, FuncDescriptor{l, 'd', 'P'}});
    }
    c.rules_copy = std::move(copy);
    c.rules_copy_rel = src.versioned_place ? "sigs/PA_RULES_VERSION/.rules" : ".rules";
  }
  return true;
}

bool build_pd_bytes(const CompiledRules& c, std::string* bytes, std::vector<Diagnostic>* diags) {
  std::string error;
  if (!make_pd_database(c.pd, bytes, &error)) {
    // Find the pattern Hyperscan failed on, to name it with its line.
    bool named = false;
    for (size_t d = 0; d < c.pd.databases.size() && !named; d++) {
      const PdHsDatabase& db = c.pd.databases[d];
      for (size_t p = 0; p < db.patterns.size(); p++) {
        std::string msg = hs_compile_one(db.patterns[p].expression, db.patterns[p].flags);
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
  for (const auto& [bit, name] : c.bit_names) names += "bit " + std::to_string(bit) + " " + name + "\n";
  names.push_back('\0');
  size_t at = (bytes->size() + 7) / 8 * 8;
  bytes->resize(at, '\0');
  bytes->append(names);
  store_u64(&(*bytes)[kNamesOffsetField], at);
  return true;
}

}  // namespace vrn::builder
