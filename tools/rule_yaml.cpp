#include "tools/rule_yaml.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <map>
#include <set>

namespace vrn::tools {

namespace {

using builder::Diagnostic;
using builder::SourcePos;

SourcePos pos_of(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.line < 0) return SourcePos{1, 1};
  return SourcePos{m.line + 1, m.column + 1};
}

class Reader {
 public:
  explicit Reader(std::vector<Diagnostic>* diags) : diags_(diags) {}
  bool failed() const { return failed_; }

  void error(SourcePos p, std::string msg) {
    diags_->push_back({p, std::move(msg), false});
    failed_ = true;
  }

  // The fields of a mapping, each key checked against `known` and for
  // repeats. Returns false (with a message) when `n` is not a mapping.
  bool fields(const YAML::Node& n, const std::string& what, const std::set<std::string>& known,
              std::map<std::string, std::pair<YAML::Node, SourcePos>>* out) {
    if (!n.IsMap()) {
      error(pos_of(n), what + " must be a mapping of fields");
      return false;
    }
    for (auto it = n.begin(); it != n.end(); ++it) {
      SourcePos kp = pos_of(it->first);
      if (!it->first.IsScalar()) {
        error(kp, what + ": a field name must be a plain text");
        continue;
      }
      std::string key = it->first.Scalar();
      if (known.count(key) == 0) {
        std::string list;
        for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
        error(kp, what + ": unknown field '" + key + "' (known: " + list + ")");
        continue;
      }
      if (out->count(key) != 0) {
        error(kp, what + ": field '" + key + "' is given twice");
        continue;
      }
      (*out)[key] = {it->second, kp};
    }
    return true;
  }

  bool text(const YAML::Node& n, const std::string& what, builder::SrcText* out) {
    if (!n.IsScalar()) {
      error(pos_of(n), what + " must be a text");
      return false;
    }
    out->text = n.Scalar();
    out->pos = pos_of(n);
    return true;
  }

  bool integer(const YAML::Node& n, const std::string& what, long long lo, long long hi, long long* out) {
    if (!n.IsScalar() || n.Scalar().empty()) {
      error(pos_of(n), what + " must be a number");
      return false;
    }
    const std::string& s = n.Scalar();
    // YAML's own forms: decimal (a leading 0 does not make it octal), 0x
    // hexadecimal, 0o octal.
    size_t sign = s[0] == '-' || s[0] == '+' ? 1 : 0;
    int base = 10;
    std::string digits = s;
    if (s.size() > sign + 2 && s[sign] == '0' && (s[sign + 1] == 'x' || s[sign + 1] == 'o')) {
      base = s[sign + 1] == 'x' ? 16 : 8;
      digits = s.substr(0, sign) + s.substr(sign + 2);
    }
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(digits.c_str(), &end, base);
    const char first = sign < digits.size() ? digits[sign] : '\0';
    if (errno != 0 || !isalnum(static_cast<unsigned char>(first)) || end == digits.c_str() || *end != '\0') {
      error(pos_of(n), what + " must be a number, not '" + s + "'");
      return false;
    }
    if (v < lo || v > hi) {
      error(pos_of(n), what + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
      return false;
    }
    *out = v;
    return true;
  }

  bool boolean(const YAML::Node& n, const std::string& what, bool* out) {
    static const std::set<std::string> yes = {"true", "yes", "on"}, no = {"false", "no", "off"};
    if (n.IsScalar() && yes.count(n.Scalar()) != 0) return *out = true;
    if (n.IsScalar() && no.count(n.Scalar()) != 0) {
      *out = false;
      return true;
    }
    error(pos_of(n), what + " must be true or false");
    return false;
  }

  // A list; a single scalar is not accepted in its place.
  bool list(const YAML::Node& n, const std::string& what) {
    if (n.IsSequence()) return true;
    error(pos_of(n), what + " must be a list");
    return false;
  }

  void scans(const YAML::Node& n, const std::string& what,
             std::vector<std::pair<builder::ScanInput, SourcePos>>* out) {
    if (!list(n, what)) return;
    for (const YAML::Node& item : n) {
      builder::SrcText t;
      if (!text(item, what + " entry", &t)) continue;
      auto in = builder::scan_input_from_name(t.text);
      if (!in) {
        error(t.pos, what + ": unknown input '" + t.text + "' (known: params, param0, param1, script, data)");
        continue;
      }
      out->push_back({*in, t.pos});
    }
  }

  void conditions(const YAML::Node& n, const std::string& what, std::vector<builder::SrcCondition>* out) {
    if (!list(n, what)) return;
    for (const YAML::Node& item : n) {
      builder::SrcText t;
      if (text(item, what + " entry", &t)) out->push_back(t);
    }
  }

  void signature(const YAML::Node& n, builder::SrcSignature* s) {
    size_t before = diags_->size();
    signature_fields(n, s);
    s->incomplete = diags_->size() != before;
  }

  void signature_fields(const YAML::Node& n, builder::SrcSignature* s) {
    s->pos = pos_of(n);
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    std::string head = "signature";
    if (n.IsMap() && n["name"] && n["name"].IsScalar()) head = "signature '" + n["name"].Scalar() + "'";
    if (!fields(n, head, {"name", "regex", "literal", "caseless", "dotall", "multiline", "confirm"}, &f))
      return;
    std::string label = "signature";
    if (f.count("name") != 0 && text(f["name"].first, "signature 'name'", &s->name))
      label = "signature '" + s->name.text + "'";
    if (f.count("regex") != 0) {
      builder::SrcText t;
      if (text(f["regex"].first, label + ": 'regex'", &t)) s->regex = t;
    }
    if (f.count("literal") != 0) {
      builder::SrcText t;
      if (text(f["literal"].first, label + ": 'literal'", &t)) s->literal = t;
    }
    if (f.count("confirm") != 0) {
      builder::SrcText t;
      if (text(f["confirm"].first, label + ": 'confirm'", &t)) s->confirm = t;
    }
    if (f.count("caseless") != 0) boolean(f["caseless"].first, label + ": 'caseless'", &s->caseless);
    if (f.count("dotall") != 0) boolean(f["dotall"].first, label + ": 'dotall'", &s->dotall);
    if (f.count("multiline") != 0) boolean(f["multiline"].first, label + ": 'multiline'", &s->multiline);
    if (f.count("name") == 0) s->name.pos = s->pos;
  }

  void function(const YAML::Node& n, builder::SrcFunction* fn) {
    fn->pos = pos_of(n);
    fn->name.pos = fn->pos;
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    std::string head = "function";
    if (n.IsMap() && n["name"] && n["name"].IsScalar()) head = "function '" + n["name"].Scalar() + "'";
    if (!fields(n, head, {"name", "scan", "letter"}, &f)) return;
    std::string label = "function";
    if (f.count("name") != 0 && text(f["name"].first, "function 'name'", &fn->name))
      label = "function '" + fn->name.text + "'";
    if (f.count("scan") != 0) scans(f["scan"].first, label + ": 'scan'", &fn->scan);
    if (f.count("letter") != 0) {
      builder::SrcText t;
      if (text(f["letter"].first, label + ": 'letter'", &t)) fn->letter = t;
    }
  }

  void rule(const YAML::Node& n, builder::SrcRule* r) {
    size_t before = diags_->size();
    rule_fields(n, r);
    r->incomplete = diags_->size() != before;
  }

  void rule_fields(const YAML::Node& n, builder::SrcRule* r) {
    r->pos = pos_of(n);
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    std::string head = "rule";
    if (n.IsMap() && n["id"] && n["id"].IsScalar()) head = "rule " + n["id"].Scalar();
    if (!fields(n, head,
                {"id", "function", "request_init", "when", "unless", "kind", "level", "chain", "info"}, &f))
      return;
    std::string label = "rule";
    long long v = 0;
    if (f.count("id") != 0) {
      r->id_pos = pos_of(f["id"].first);
      if (integer(f["id"].first, "rule 'id'", 1, std::numeric_limits<uint32_t>::max(), &v)) {
        r->id = static_cast<uint32_t>(v);
        label = "rule " + std::to_string(r->id);
      } else {
        r->id = 0;
        r->id_pos = SourcePos{};  // reported already
        id_failed_ = true;
      }
    } else {
      error(r->pos, "rule: 'id' is missing");
      id_failed_ = true;
    }
    if (f.count("function") != 0) {
      builder::SrcText t;
      if (text(f["function"].first, label + ": 'function'", &t)) r->function = t;
    }
    if (f.count("request_init") != 0) {
      r->request_init_pos = pos_of(f["request_init"].first);
      boolean(f["request_init"].first, label + ": 'request_init'", &r->request_init);
    }
    if (f.count("when") != 0) {
      r->has_when = true;
      r->when_pos = pos_of(f["when"].first);
      conditions(f["when"].first, label + ": 'when'", &r->when);
    }
    if (f.count("unless") != 0 && list(f["unless"].first, label + ": 'unless'")) {
      for (const YAML::Node& item : f["unless"].first) {
        std::vector<builder::SrcCondition> group;
        if (item.IsSequence()) {
          conditions(item, label + ": 'unless' entry", &group);
          if (item.size() == 0) error(pos_of(item), label + ": 'unless' has an empty entry");
        } else {
          builder::SrcText t;
          if (text(item, label + ": 'unless' entry", &t)) group.push_back(t);
        }
        if (!group.empty()) r->unless.push_back(group);
      }
    }
    if (f.count("kind") != 0 && integer(f["kind"].first, label + ": 'kind'", 0, std::numeric_limits<uint32_t>::max(), &v))
      r->kind = static_cast<uint32_t>(v);
    if (f.count("level") != 0 &&
        integer(f["level"].first, label + ": 'level'", std::numeric_limits<int32_t>::min(),
                std::numeric_limits<int32_t>::max(), &v))
      r->level = static_cast<int32_t>(v);
    if (f.count("chain") != 0) {
      const YAML::Node& c = f["chain"].first;
      r->chain_pos = pos_of(c);
      if (c.IsScalar() && c.Scalar() == "any") {
        r->chain.reset();
      } else if (integer(c, label + ": 'chain'", 0, std::numeric_limits<uint32_t>::max(), &v)) {
        r->chain = static_cast<uint32_t>(v);
      }
    }
    if (f.count("info") != 0) {
      builder::SrcText t;
      if (text(f["info"].first, label + ": 'info'", &t)) r->info = t.text;
    }
  }

  void list_patterns(const YAML::Node& n, const std::string& what, std::vector<builder::SrcListPattern>* out) {
    if (!list(n, "'" + what + "'")) return;
    for (const YAML::Node& item : n) {
      builder::SrcListPattern p;
      p.pos = pos_of(item);
      if (item.IsScalar()) {
        if (what == "domains")
          p.literal = item.Scalar();
        else
          p.regex = item.Scalar();
        out->push_back(p);
        continue;
      }
      std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
      if (!fields(item, "'" + what + "' entry", {"regex", "literal", "caseless"}, &f)) continue;
      builder::SrcText t;
      if (f.count("regex") != 0 && text(f["regex"].first, "'" + what + "': 'regex'", &t)) p.regex = t.text;
      if (f.count("literal") != 0 && text(f["literal"].first, "'" + what + "': 'literal'", &t)) p.literal = t.text;
      if (f.count("caseless") != 0) boolean(f["caseless"].first, "'" + what + "': 'caseless'", &p.caseless);
      out->push_back(p);
    }
  }

  void whitelist_ids(const YAML::Node& n, const std::string& what, builder::SrcWhitelistIds* out) {
    out->pos = pos_of(n);
    if (n.IsScalar() && n.Scalar() == "all") {
      out->all = true;
      return;
    }
    if (!n.IsSequence()) {
      error(pos_of(n), what + " must be a list of rule ids or 'all'");
      return;
    }
    for (const YAML::Node& item : n) {
      long long v = 0;
      if (integer(item, what + " entry", 1, std::numeric_limits<uint32_t>::max(), &v))
        out->ids.push_back({static_cast<uint32_t>(v), pos_of(item)});
    }
  }

  void whitelist(const YAML::Node& n, builder::SrcWhitelist* w) {
    w->present = true;
    w->pos = pos_of(n);
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    if (!fields(n, "'whitelist'", {"site", "scripts", "application"}, &f)) return;
    if (f.count("site") != 0) whitelist_ids(f["site"].first, "'whitelist' site", &w->site);
    if (f.count("scripts") != 0) {
      const YAML::Node& s = f["scripts"].first;
      if (!s.IsMap()) {
        error(pos_of(s), "'whitelist' scripts must map script paths to rule ids");
      } else {
        for (auto it = s.begin(); it != s.end(); ++it) {
          builder::SrcText path;
          if (!text(it->first, "'whitelist' scripts: a script path", &path)) continue;
          builder::SrcWhitelistIds ids;
          whitelist_ids(it->second, "'whitelist' scripts: " + path.text, &ids);
          w->scripts.push_back({path, ids});
        }
      }
    }
    if (f.count("application") != 0) {
      builder::SrcText t;
      if (text(f["application"].first, "'whitelist' application", &t)) w->application = t;
    }
  }

  void script_rule(const YAML::Node& n, builder::SrcScriptRule* r, bool copy = false) {
    size_t before = diags_->size();
    r->pos = pos_of(n);
    const std::string what = copy ? "rules_copy rule" : "script rule";
    std::string head = what;
    if (n.IsMap() && n["id"] && n["id"].IsScalar()) head = what + " " + n["id"].Scalar();
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    std::set<std::string> known = {"id",        "data_pattern", "prefix", "param_pattern", "param_suffix",
                                   "functions", "mail",         "file_check", "kind",     "level"};
    if (copy) known.insert("chain");
    if (fields(n, head, known, &f)) {
      long long v = 0;
      if (f.count("id") != 0) {
        r->id_pos = pos_of(f["id"].first);
        if (integer(f["id"].first, what + " 'id'", 1, std::numeric_limits<uint32_t>::max(), &v))
          r->id = static_cast<uint32_t>(v);
      }
      const std::string label = r->id != 0 ? what + " " + std::to_string(r->id) : what;
      if (f.count("chain") != 0) {
        const YAML::Node& c = f["chain"].first;
        r->chain_pos = pos_of(c);
        if (!(c.IsScalar() && c.Scalar() == "any") &&
            integer(c, label + ": 'chain'", 0, std::numeric_limits<uint32_t>::max(), &v))
          r->chain = static_cast<uint32_t>(v);
      }
      for (const char* name : {"data_pattern", "prefix", "param_pattern", "param_suffix", "file_check"}) {
        if (f.count(name) == 0) continue;
        builder::SrcText t;
        if (!text(f[name].first, label + ": '" + name + "'", &t)) continue;
        std::string key = name;
        if (key == "data_pattern") r->data_pattern = t;
        if (key == "prefix") r->prefix = t;
        if (key == "param_pattern") r->param_pattern = t;
        if (key == "param_suffix") r->param_suffix = t;
        if (key == "file_check") r->file_check = t;
      }
      if (f.count("functions") != 0) conditions(f["functions"].first, label + ": 'functions'", &r->functions);
      if (f.count("mail") != 0) boolean(f["mail"].first, label + ": 'mail'", &r->mail);
      if (f.count("kind") != 0 &&
          integer(f["kind"].first, label + ": 'kind'", 0, std::numeric_limits<uint32_t>::max(), &v))
        r->kind = static_cast<uint32_t>(v);
      if (f.count("level") != 0 &&
          integer(f["level"].first, label + ": 'level'", std::numeric_limits<int32_t>::min(),
                  std::numeric_limits<int32_t>::max(), &v))
        r->level = static_cast<int32_t>(v);
    }
    r->incomplete = diags_->size() != before;
  }

  void script_rules(const YAML::Node& n, std::vector<builder::SrcScriptRules>* out) {
    if (!list(n, "'script_rules'")) return;
    for (const YAML::Node& item : n) {
      builder::SrcScriptRules sr;
      sr.pos = pos_of(item);
      std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
      if (!fields(item, "'script_rules' entry", {"script", "rules"}, &f)) continue;
      if (f.count("script") != 0) text(f["script"].first, "'script_rules': 'script'", &sr.script);
      if (f.count("rules") == 0) {
        error(sr.pos, "'script_rules' " + sr.script.text + ": 'rules' is missing");
      } else if (list(f["rules"].first, "'script_rules' " + sr.script.text + ": 'rules'")) {
        for (const YAML::Node& r : f["rules"].first) {
          sr.rules.emplace_back();
          script_rule(r, &sr.rules.back());
        }
      }
      out->push_back(std::move(sr));
    }
  }

  void top(const YAML::Node& root, builder::RuleSource* src) {
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    if (!fields(root, "the source",
                {"sig", "place", "signatures", "functions", "rules", "request_init_scan", "exclusions",
                 "domains", "whitelist", "script_rules", "rules_copy"},
                &f))
      return;
    src->parsed = true;
    long long v = 0;
    if (f.count("sig") != 0 &&
        integer(f["sig"].first, "'sig'", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v))
      src->sig = static_cast<int32_t>(v);
    if (f.count("place") != 0) {
      builder::SrcText t;
      if (text(f["place"].first, "'place'", &t)) {
        if (t.text == "versioned")
          src->versioned_place = true;
        else if (t.text != "plain")
          error(t.pos, "'place' must be plain or versioned");
      }
    }
    if (f.count("signatures") != 0 && list(f["signatures"].first, "'signatures'")) {
      for (const YAML::Node& item : f["signatures"].first) {
        src->signatures.emplace_back();
        signature(item, &src->signatures.back());
      }
    }
    if (f.count("functions") != 0 && list(f["functions"].first, "'functions'")) {
      for (const YAML::Node& item : f["functions"].first) {
        src->functions.emplace_back();
        function(item, &src->functions.back());
      }
    }
    src->has_rules = f.count("rules") != 0;
    if (f.count("rules") != 0 && list(f["rules"].first, "'rules'")) {
      for (const YAML::Node& item : f["rules"].first) {
        builder::SrcRule r;
        id_failed_ = false;
        rule(item, &r);
        // A rule whose id could not be read is not compiled further: its
        // other problems were reported, and it must not look like rule 0.
        if (!id_failed_) src->rules.push_back(std::move(r));
      }
    }
    if (f.count("request_init_scan") != 0) {
      src->has_request_init_scan = true;
      scans(f["request_init_scan"].first, "'request_init_scan'", &src->request_init_scan);
    }
    if (f.count("exclusions") != 0) {
      src->exclusions_pos = pos_of(f["exclusions"].first);
      list_patterns(f["exclusions"].first, "exclusions", &src->exclusions);
    }
    if (f.count("domains") != 0) {
      src->domains_pos = pos_of(f["domains"].first);
      list_patterns(f["domains"].first, "domains", &src->domains);
    }
    if (f.count("whitelist") != 0) whitelist(f["whitelist"].first, &src->whitelist);
    if (f.count("script_rules") != 0) script_rules(f["script_rules"].first, &src->script_rules);
    if (f.count("rules_copy") != 0) {
      src->has_rules_copy = true;
      src->rules_copy_pos = pos_of(f["rules_copy"].first);
      if (list(f["rules_copy"].first, "'rules_copy'")) {
        for (const YAML::Node& r : f["rules_copy"].first) {
          src->rules_copy.emplace_back();
          script_rule(r, &src->rules_copy.back(), true);
        }
      }
    }
  }

 private:
  std::vector<Diagnostic>* diags_;
  bool failed_ = false;
  bool id_failed_ = false;
};

}  // namespace

bool read_rule_source(const std::string& text, builder::RuleSource* out, std::vector<Diagnostic>* diags) {
  *out = builder::RuleSource{};
  Reader r(diags);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    SourcePos p = e.mark.line >= 0 ? SourcePos{e.mark.line + 1, e.mark.column + 1} : SourcePos{1, 1};
    r.error(p, "YAML: " + e.msg);
    return false;
  }
  if (root.IsNull()) {
    r.error(SourcePos{1, 1}, "the source is empty");
    return false;
  }
  try {
    r.top(root, out);
  } catch (const YAML::Exception& e) {
    SourcePos p = e.mark.line >= 0 ? SourcePos{e.mark.line + 1, e.mark.column + 1} : SourcePos{1, 1};
    r.error(p, "YAML: " + e.msg);
  }
  return !r.failed();
}

}  // namespace vrn::tools
