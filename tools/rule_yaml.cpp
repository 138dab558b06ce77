/*
 * Turns the YAML text of a rule source into a builder::RuleSource and collects positioned messages
 * about what is wrong with it. read_rule_source parses the text and hands the root to Reader::top;
 * from there record() walks a Table of Field entries, whose callbacks store a value or call back
 * into Reader, which reads nested records through the same record(). An error in the content does
 * not end the reading: it is appended to the caller's diagnostics and sets a failed flag, so one
 * run can report many problems. Table order matters, because a record's label in messages is built
 * from the fields already read.
 */
#include "tools/rule_yaml.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <limits>
#include <optional>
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

// Field's callbacks take a Reader&, while Reader's own methods build Fields, so the name has to be
// declared before either is defined.
class Reader;

// The largest offset a signature's 'min_size' or 'within' may give.
constexpr long long kMaxOffset = 1LL << 48;

// One field of a record of type T: how its value is read (with the
// record's label as it stands when the field's turn comes), and what an
// absent field means. Fields are read in table order, so the messages of
// one position keep that order.
template <class T>
struct Field {
  using Read = std::function<void(Reader&, const YAML::Node& value, const std::string& label, T&)>;
  using Absent = std::function<void(Reader&, const std::string& label, T&)>;
  // Not explicit, so that the tables below can be written as plain brace lists. The name is kept
  // as a pointer and not copied; it must outlive the table, which the string literals used here
  // do. Without an absent callback a missing field is passed over in silence and the member keeps
  // its default.
  Field(const char* n, Read r, Absent a = nullptr) : name(n), read(std::move(r)), absent(std::move(a)) {}
  const char* name;
  Read read;
  Absent absent;
};

// The fields of one record type together with its label. The set of known keys is derived from the
// fields, so a new Field entry is enough for its key to be accepted and to appear in the "unknown
// field" message, where the set's order makes the list alphabetical.
template <class T>
struct Table {
  std::vector<Field<T>> fields;
  std::function<std::string(const T&)> label;  // names the record in messages
  std::set<std::string> known;
  Table(std::vector<Field<T>> f, std::function<std::string(const T&)> l)
      : fields(std::move(f)), label(std::move(l)) {
    for (const Field<T>& x : fields) known.insert(x.name);
  }
};

// Holds the state of one reading: where messages go and whether any error occurred. The tables
// keep no pointer to a Reader; their callbacks receive it as an argument, which is why the static
// tables can serve one Reader after another.
class Reader {
 public:
  // The vector is borrowed: it must not be null and must outlive the Reader. Messages are
  // appended, so entries already in it stay.
  explicit Reader(std::vector<Diagnostic>* diags) : diags_(diags) {}
  bool failed() const { return failed_; }

  // The one place that sets the failed flag, and nothing clears it again. A message pushed to the
  // vector directly would leave failed() false and let read_rule_source return true.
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
    // A bad key is reported and skipped while the loop goes on, so one pass reports all bad keys
    // of the mapping. The result is still true in that case; the error is carried by failed(), not
    // by the return value.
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
      // The first value given for a key is the one that is kept; a repeat is reported and dropped.
      if (out->count(key) != 0) {
        error(kp, what + ": field '" + key + "' is given twice");
        continue;
      }
      (*out)[key] = {it->second, kp};
    }
    return true;
  }

  // Keeps the position next to the text, so that a later complaint about the content can still
  // point at the place in the source. On failure *out is left as it was.
  bool text(const YAML::Node& n, const std::string& what, builder::SrcText* out) {
    if (!n.IsScalar()) {
      error(pos_of(n), what + " must be a text");
      return false;
    }
    out->text = n.Scalar();
    out->pos = pos_of(n);
    return true;
  }

  // Reads a whole number within lo to hi, both included. *out is written only on success, so a
  // caller's default survives a bad value.
  bool integer(const YAML::Node& n, const std::string& what, long long lo, long long hi, long long* out) {
    if (!n.IsScalar() || n.Scalar().empty()) {
      error(pos_of(n), what + " must be a number");
      return false;
    }
    const std::string& s = n.Scalar();
    // YAML's own forms: decimal (a leading 0 does not make it octal), 0x
    // hexadecimal, 0o octal.
    size_t sign = s[0] == '-' || s[0] == '+' ? 1 : 0;
    // The prefix is cut out while the sign stays, and the base is passed on separately: "-0x1F"
    // becomes "-1F" in base 16, which is -31, and "0o17" becomes "17" in base 8, which is 15.
    // "010" has no such prefix and reads as 10. A bare "0x" is too short for the prefix test,
    // stays in base 10 and fails below, because strtoll stops at the 'x'.
    int base = 10;
    std::string digits = s;
    if (s.size() > sign + 2 && s[sign] == '0' && (s[sign + 1] == 'x' || s[sign + 1] == 'o')) {
      base = s[sign + 1] == 'x' ? 16 : 8;
      digits = s.substr(0, sign) + s.substr(sign + 2);
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never resets it, so a value left by an earlier call would
    // look like a failure here.
    errno = 0;
    long long v = strtoll(digits.c_str(), &end, base);
    // The first character after the sign is checked by hand because strtoll itself skips leading
    // blanks and takes a sign of its own. Without this test a quoted " 5", or "0x-5" once its
    // prefix is cut out, would pass as a number.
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
    // The comparison is exact and in lower case: "on" is accepted, "On" and "TRUE" are refused.
    static const std::set<std::string> yes = {"true", "yes", "on"}, no = {"false", "no", "off"};
    // Stores true and returns it in one step; this is an assignment, not a comparison. The return
    // value says whether the reading succeeded, so the "no" branch also returns true.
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
    // A key written without a value yields a null node, which is no sequence either and gets the
    // message. An empty list "[]" passes, and the callers' loops then do nothing.
    if (n.IsSequence()) return true;
    error(pos_of(n), what + " must be a list");
    return false;
  }

  void scans(const YAML::Node& n, const std::string& what,
             std::vector<std::pair<builder::ScanInput, SourcePos>>* out) {
    if (!list(n, what)) return;
    for (const YAML::Node& item : n) {
      builder::SrcText t;
      // A bad entry is reported and left out while the others are still read, so *out may be
      // shorter than the list in the source.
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

  // ---- Records, each read through its table of fields ----------------------

  // Reads mapping `n` into *out by `table`; `head` names the record in the
  // messages about its keys. `before` runs once the keys are known good.
  template <class T>
  bool record(const YAML::Node& n, const std::string& head, const Table<T>& table, T* out,
              const std::function<void()>& before = nullptr) {
    // Keys are collected first and then visited in table order, so the order in the YAML text has
    // no influence on how the record is read. The node is stored next to its key because absent
    // fields have to be found as well.
    std::map<std::string, std::pair<YAML::Node, SourcePos>> f;
    if (!fields(n, head, table.known, &f)) return false;
    if (before) before();
    // The label is computed anew for each field. Once a signature's 'name' has been stored, later
    // messages say "signature 'x'" instead of just "signature"; this is why the naming field
    // stands first in the tables.
    for (const Field<T>& field : table.fields) {
      auto it = f.find(field.name);
      if (it != f.end())
        field.read(*this, it->second.first, table.label(*out), *out);
      else if (field.absent)
        field.absent(*this, table.label(*out), *out);
    }
    // True means only that the node was a mapping. Fields may have failed on the way; callers that
    // need to know compare the number of diagnostics before and after.
    return true;
  }

  // Field readers of the common kinds: a text, a boolean, a number in a
  // range, each into a member.
  template <class T, class M>
  static Field<T> text_field(const char* name, M T::*member) {
    // The type of the member selects the assign_text overload: SrcText members keep the position,
    // string members keep the text alone. The lambda holds the name and the member pointer by
    // value, as it lives on in a static table.
    return {name, [name, member](Reader& rd, const YAML::Node& v, const std::string& label, T& out) {
              builder::SrcText t;
              if (rd.text(v, label + ": '" + name + "'", &t)) assign_text(&(out.*member), t);
            }};
  }
  static void assign_text(std::optional<builder::SrcText>* to, const builder::SrcText& t) { *to = t; }
  static void assign_text(builder::SrcText* to, const builder::SrcText& t) { *to = t; }
  static void assign_text(std::string* to, const builder::SrcText& t) { *to = t.text; }
  static void assign_text(std::optional<std::string>* to, const builder::SrcText& t) { *to = t.text; }

  template <class T>
  static Field<T> bool_field(const char* name, bool T::*member) {
    return {name, [name, member](Reader& rd, const YAML::Node& v, const std::string& label, T& out) {
              rd.boolean(v, label + ": '" + name + "'", &(out.*member));
            }};
  }

  // The accepted range is that of the member's own type, so the cast cannot lose anything. V must
  // be an integer type whose limits fit into long long, since integer() takes its bounds in that
  // type.
  template <class T, class V>
  static Field<T> number_field(const char* name, V T::*member) {
    return {name, [name, member](Reader& rd, const YAML::Node& v, const std::string& label, T& out) {
              long long x = 0;
              if (rd.integer(v, label + ": '" + name + "'", std::numeric_limits<V>::min(),
                             std::numeric_limits<V>::max(), &x))
                out.*member = static_cast<V>(x);
            }};
  }

  // 'chain': a chain id, or "any" (no chain).
  template <class T>
  static Field<T> chain_field() {
    return {"chain", [](Reader& rd, const YAML::Node& c, const std::string& label, T& out) {
              // The position is recorded before the value is judged, so it is set for "any" and
              // for a bad value too. Chain 0 is a valid id and differs from "any", which empties
              // the optional.
              out.chain_pos = pos_of(c);
              long long v = 0;
              if (c.IsScalar() && c.Scalar() == "any") {
                out.chain.reset();
              } else if (rd.integer(c, label + ": 'chain'", 0, std::numeric_limits<uint32_t>::max(), &v)) {
                out.chain = static_cast<uint32_t>(v);
              }
            }};
  }

  // The name of a mapping's "name" or "id" field for messages about its
  // keys, before anything of it is read.
  static std::string head_of(const YAML::Node& n, const char* key, const std::string& what, bool quoted) {
    // The node is tested for being a mapping first because yaml-cpp throws when a scalar is
    // indexed by key. Through a const node a missing key is not inserted but gives a node that
    // tests false. This look ahead lets even an unknown key be reported as, for example, "rule 12:
    // unknown field ...".
    if (n.IsMap() && n[key] && n[key].IsScalar())
      return quoted ? what + " '" + n[key].Scalar() + "'" : what + " " + n[key].Scalar();
    return what;
  }

  // A signature's size or offset bound, 1 to kMaxOffset, and where it is
  // written.
  static Field<builder::SrcSignature> offset_field(const char* name, uint64_t builder::SrcSignature::*member,
                                                   SourcePos builder::SrcSignature::*pos) {
    return {name, [name, member, pos](Reader& rd, const YAML::Node& v, const std::string& label,
                                      builder::SrcSignature& s) {
              long long x = 0;
              s.*pos = pos_of(v);
              if (rd.integer(v, label + ": '" + name + "'", 1, kMaxOffset, &x)) s.*member = static_cast<uint64_t>(x);
            }};
  }

  const Table<builder::SrcSignature>& signature_table() {
    using S = builder::SrcSignature;
    // Built on the first call and shared from then on; nothing in it may depend on a particular
    // Reader or record. 'name' comes first so that the label of the later fields can show it.
    static const Table<S> t(
        {{"name",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& s) { rd.text(v, "signature 'name'", &s.name); },
          [](Reader&, const std::string&, S& s) { s.name.pos = s.pos; }},
         text_field<S>("regex", &S::regex),
         text_field<S>("literal", &S::literal),
         text_field<S>("confirm", &S::confirm),
         bool_field<S>("caseless", &S::caseless),
         bool_field<S>("dotall", &S::dotall),
         bool_field<S>("multiline", &S::multiline),
         offset_field("min_size", &S::min_size, &S::min_size_pos),
         offset_field("within", &S::within, &S::within_pos),
         {"in",
          [](Reader& rd, const YAML::Node& v, const std::string& label, S& s) {
            // Set before the entries are read, so that an 'in' that is empty or wrong can still be
            // told from one that was not written.
            s.has_in = true;
            s.in_pos = pos_of(v);
            rd.scans(v, label + ": 'in'", &s.in);
          }}},
        [](const S& s) { return s.name.text.empty() ? std::string("signature") : "signature '" + s.name.text + "'"; });
    return t;
  }

  void signature(const YAML::Node& n, builder::SrcSignature* s) {
    // Diagnostics are only ever appended during reading, so a larger count afterwards means that
    // something in this signature was reported, however deeply nested. The record is kept and
    // marked incomplete rather than dropped.
    size_t before = diags_->size();
    s->pos = pos_of(n);
    record(n, head_of(n, "name", "signature", true), signature_table(), s);
    s->incomplete = diags_->size() != before;
  }

  const Table<builder::SrcFunction>& function_table() {
    using F = builder::SrcFunction;
    static const Table<F> t(
        {{"name", [](Reader& rd, const YAML::Node& v, const std::string&, F& f) { rd.text(v, "function 'name'", &f.name); }},
         {"scan", [](Reader& rd, const YAML::Node& v, const std::string& label, F& f) { rd.scans(v, label + ": 'scan'", &f.scan); }},
         text_field<F>("letter", &F::letter)},
        [](const F& f) { return f.name.text.empty() ? std::string("function") : "function '" + f.name.text + "'"; });
    return t;
  }

  void function(const YAML::Node& n, builder::SrcFunction* fn) {
    fn->pos = pos_of(n);
    // Set in advance as a fallback: a function without a 'name' points at its own mapping, and
    // reading a valid name overwrites this.
    fn->name.pos = fn->pos;
    record(n, head_of(n, "name", "function", true), function_table(), fn);
  }

  // A 'when' entry: a condition, or {any: [...], count: N}.
  const Table<builder::SrcAnyOf>& any_table() {
    using A = builder::SrcAnyOf;
    static const Table<A> t(
        {{"any",
          [](Reader& rd, const YAML::Node& v, const std::string& label, A& a) {
            rd.conditions(v, label + " 'any'", &a.of);
          },
          [](Reader& rd, const std::string& label, A& a) { rd.error(a.pos, label + ": 'any' is missing"); }},
         {"count",
          [](Reader& rd, const YAML::Node& v, const std::string& label, A& a) {
            long long x = 0;
            // The position is noted whatever the value turns out to be; without a 'count' the
            // absent callback uses the position of the whole entry. The accepted count is 1 to
            // 1000 and is not compared here with the number of conditions.
            a.count_pos = pos_of(v);
            if (rd.integer(v, label + " 'count'", 1, 1000, &x)) a.count = static_cast<size_t>(x);
          },
          [](Reader&, const std::string&, A& a) { a.count_pos = a.pos; }}},
        [](const A&) { return std::string("'when' entry"); });  // replaced by the rule's label
    return t;
  }

  void when_entries(const YAML::Node& n, const std::string& what, builder::SrcRule* r) {
    if (!list(n, what)) return;
    // The group's messages name the rule's field.
    Table<builder::SrcAnyOf> group = any_table();
    group.label = [what](const builder::SrcAnyOf&) { return what + " entry"; };
    for (const YAML::Node& item : n) {
      if (item.IsMap()) {
        builder::SrcAnyOf a;
        a.pos = pos_of(item);
        // record() returns true even when 'any' is missing, so the key is asked for again; a
        // mapping with just a 'count' is reported but not stored as a group.
        if (record(item, what + " entry", group, &a) && item["any"]) r->when_any.push_back(std::move(a));
        continue;
      }
      builder::SrcText t;
      if (text(item, what + " entry", &t)) r->when.push_back(t);
    }
  }

  const Table<builder::SrcRule>& rule_table() {
    using R = builder::SrcRule;
    static const Table<R> t(
        {{"id",
          [](Reader& rd, const YAML::Node& v, const std::string&, R& r) {
            long long x = 0;
            r.id_pos = pos_of(v);
            if (rd.integer(v, "rule 'id'", 1, std::numeric_limits<uint32_t>::max(), &x)) {
              r.id = static_cast<uint32_t>(x);
            } else {
              // With id 0 the label falls back to plain "rule", so later messages about this rule
              // show no wrong number. The flag tells the loop over 'rules' in top_table to leave
              // the rule out.
              r.id = 0;
              r.id_pos = SourcePos{};  // reported already
              rd.id_failed_ = true;
            }
          },
          [](Reader& rd, const std::string&, R& r) {
            rd.error(r.pos, "rule: 'id' is missing");
            rd.id_failed_ = true;
          }},
         text_field<R>("function", &R::function),
         {"functions",
          [](Reader& rd, const YAML::Node& v, const std::string& label, R& r) {
            r.has_functions = true;
            r.functions_pos = pos_of(v);
            rd.conditions(v, label + ": 'functions'", &r.functions);
          }},
         {"request_init",
          [](Reader& rd, const YAML::Node& v, const std::string& label, R& r) {
            r.request_init_pos = pos_of(v);
            rd.boolean(v, label + ": 'request_init'", &r.request_init);
          }},
         {"when",
          [](Reader& rd, const YAML::Node& v, const std::string& label, R& r) {
            r.has_when = true;
            r.when_pos = pos_of(v);
            rd.when_entries(v, label + ": 'when'", &r);
          }},
         {"unless",
          [](Reader& rd, const YAML::Node& v, const std::string& label, R& r) {
            if (!rd.list(v, label + ": 'unless'")) return;
            // Each entry becomes one group of conditions: a plain text forms a group of one, a
            // nested list a group of several. "unless: [a, [b, c]]" gives the groups {a} and {b,
            // c}. Empty groups are not stored, whether the entry was an empty list or its texts
            // were all refused.
            for (const YAML::Node& item : v) {
              std::vector<builder::SrcCondition> group;
              if (item.IsSequence()) {
                rd.conditions(item, label + ": 'unless' entry", &group);
                if (item.size() == 0) rd.error(pos_of(item), label + ": 'unless' has an empty entry");
              } else {
                builder::SrcText t;
                if (rd.text(item, label + ": 'unless' entry", &t)) group.push_back(t);
              }
              if (!group.empty()) r.unless.push_back(group);
            }
          }},
         number_field<R>("kind", &R::kind),
         number_field<R>("level", &R::level),
         chain_field<R>(),
         text_field<R>("info", &R::info)},
        [](const R& r) { return r.id != 0 ? "rule " + std::to_string(r.id) : std::string("rule"); });
    return t;
  }

  void rule(const YAML::Node& n, builder::SrcRule* r) {
    // Counted from before the first field, so messages from nested 'when' and 'unless' entries
    // mark the rule as incomplete too.
    size_t before = diags_->size();
    r->pos = pos_of(n);
    record(n, head_of(n, "id", "rule", false), rule_table(), r);
    r->incomplete = diags_->size() != before;
  }

  const Table<builder::SrcListPattern>& list_pattern_table(const std::string& what) {
    using P = builder::SrcListPattern;
    // One table for each list name, made when the name is first used, since the name is part of
    // the label. References into a std::map stay valid when others are inserted, so the returned
    // table can be held safely across later calls.
    static std::map<std::string, Table<P>> tables;
    auto it = tables.find(what);
    if (it == tables.end()) {
      const std::string label = "'" + what + "'";
      it = tables
               .emplace(what, Table<P>({text_field<P>("regex", &P::regex), text_field<P>("literal", &P::literal),
                                        bool_field<P>("caseless", &P::caseless)},
                                       [label](const P&) { return label; }))
               .first;
    }
    return it->second;
  }

  void list_patterns(const YAML::Node& n, const std::string& what, std::vector<builder::SrcListPattern>* out) {
    if (!list(n, "'" + what + "'")) return;
    for (const YAML::Node& item : n) {
      builder::SrcListPattern p;
      p.pos = pos_of(item);
      // Short form: a plain text in place of a mapping. In "domains" it is taken as a literal, in
      // the other list as a regex. Which of 'regex' and 'literal' a mapping gives, or whether it
      // gives both, is not checked here.
      if (item.IsScalar()) {
        if (what == "domains")
          p.literal = item.Scalar();
        else
          p.regex = item.Scalar();
        out->push_back(p);
        continue;
      }
      if (record(item, "'" + what + "' entry", list_pattern_table(what), &p)) out->push_back(p);
    }
  }

  void whitelist_ids(const YAML::Node& n, const std::string& what, builder::SrcWhitelistIds* out) {
    out->pos = pos_of(n);
    // The word "all" stands in place of a list; any other plain text, even a single id, is
    // refused. In the list form a bad id is reported and skipped, and the remaining ones are kept
    // with their positions.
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

  const Table<builder::SrcWhitelist>& whitelist_table() {
    using W = builder::SrcWhitelist;
    static const Table<W> t(
        {{"site", [](Reader& rd, const YAML::Node& v, const std::string&, W& w) { rd.whitelist_ids(v, "'whitelist' site", &w.site); }},
         {"scripts",
          [](Reader& rd, const YAML::Node& s, const std::string&, W& w) {
            if (!s.IsMap()) {
              rd.error(pos_of(s), "'whitelist' scripts must map script paths to rule ids");
              return;
            }
            // The keys here are script paths and not field names, so they cannot go through
            // fields() with its set of known keys. An entry whose ids are wrong is still stored,
            // with the ids that could be read.
            for (auto it = s.begin(); it != s.end(); ++it) {
              builder::SrcText path;
              if (!rd.text(it->first, "'whitelist' scripts: a script path", &path)) continue;
              builder::SrcWhitelistIds ids;
              rd.whitelist_ids(it->second, "'whitelist' scripts: " + path.text, &ids);
              w.scripts.push_back({path, ids});
            }
          }},
         {"application",
          [](Reader& rd, const YAML::Node& v, const std::string&, W& w) {
            builder::SrcText t;
            if (rd.text(v, "'whitelist' application", &t)) w.application = t;
          }}},
        [](const W&) { return std::string("'whitelist'"); });
    return t;
  }

  void whitelist(const YAML::Node& n, builder::SrcWhitelist* w) {
    // Set before anything is read, so an empty or malformed 'whitelist' still counts as present.
    w->present = true;
    w->pos = pos_of(n);
    record(n, "'whitelist'", whitelist_table(), w);
  }

  // Script rules and rules-copy rules share their fields; the copy's also
  // have 'chain'.
  const Table<builder::SrcScriptRule>& script_rule_table(bool copy) {
    using R = builder::SrcScriptRule;
    // Builds either variant from one list of fields. The wording is captured by value because the
    // callbacks outlive this call.
    auto make = [](bool copy) {
      const std::string what = copy ? "rules_copy rule" : "script rule";
      std::vector<Field<R>> f = {
          {"id",
           [what](Reader& rd, const YAML::Node& v, const std::string&, R& r) {
             long long x = 0;
             r.id_pos = pos_of(v);
             if (rd.integer(v, what + " 'id'", 1, std::numeric_limits<uint32_t>::max(), &x))
               r.id = static_cast<uint32_t>(x);
           }},
          text_field<R>("data_pattern", &R::data_pattern),
          text_field<R>("prefix", &R::prefix),
          text_field<R>("param_pattern", &R::param_pattern),
          text_field<R>("param_suffix", &R::param_suffix),
          text_field<R>("file_check", &R::file_check),
          {"functions",
           [](Reader& rd, const YAML::Node& v, const std::string& label, R& r) {
             rd.conditions(v, label + ": 'functions'", &r.functions);
           }},
          bool_field<R>("mail", &R::mail),
          number_field<R>("kind", &R::kind),
          number_field<R>("level", &R::level),
      };
      // Index 1 places 'chain' right after 'id', so its messages can already show the id. The
      // plain table lacks the field, so a 'chain' in a script rule is reported as unknown.
      if (copy) f.insert(f.begin() + 1, chain_field<R>());
      return Table<R>(std::move(f), [what](const R& r) { return r.id != 0 ? what + " " + std::to_string(r.id) : what; });
    };
    static const Table<R> plain = make(false), with_chain = make(true);
    return copy ? with_chain : plain;
  }

  void script_rule(const YAML::Node& n, builder::SrcScriptRule* r, bool copy = false) {
    // Unlike in rule(), a bad id does not cause the entry to be dropped; it stays in its list and
    // is marked incomplete. A missing id draws no message here.
    size_t before = diags_->size();
    r->pos = pos_of(n);
    record(n, head_of(n, "id", copy ? "rules_copy rule" : "script rule", false), script_rule_table(copy), r);
    r->incomplete = diags_->size() != before;
  }

  const Table<builder::SrcScriptRules>& script_rules_table() {
    using S = builder::SrcScriptRules;
    // 'script' must stay ahead of 'rules': the messages for 'rules' contain sr.script.text, which
    // would still be empty in the other order.
    static const Table<S> t(
        {{"script", [](Reader& rd, const YAML::Node& v, const std::string&, S& sr) { rd.text(v, "'script_rules': 'script'", &sr.script); }},
         {"rules",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& sr) {
            if (!rd.list(v, "'script_rules' " + sr.script.text + ": 'rules'")) return;
            for (const YAML::Node& r : v) {
              // The rule is read in place. The pointer to back() holds for the call because
              // script_rule adds nothing to this vector.
              sr.rules.emplace_back();
              rd.script_rule(r, &sr.rules.back());
            }
          },
          [](Reader& rd, const std::string&, S& sr) { rd.error(sr.pos, "'script_rules' " + sr.script.text + ": 'rules' is missing"); }}},
        [](const S&) { return std::string("'script_rules'"); });
    return t;
  }

  void script_rules(const YAML::Node& n, std::vector<builder::SrcScriptRules>* out) {
    if (!list(n, "'script_rules'")) return;
    for (const YAML::Node& item : n) {
      builder::SrcScriptRules sr;
      sr.pos = pos_of(item);
      if (record(item, "'script_rules' entry", script_rules_table(), &sr)) out->push_back(std::move(sr));
    }
  }

  // A list field whose items are each read by `item`.
  template <class T, class Item>
  static Field<builder::RuleSource> list_field(const char* name, std::vector<T> builder::RuleSource::*member,
                                               Item item) {
    // Each item is appended before it is read and stays even if reading it fails, so the vector
    // has as many new elements as the list has entries.
    return {name, [name, member, item](Reader& rd, const YAML::Node& v, const std::string&, builder::RuleSource& src) {
              if (!rd.list(v, std::string("'") + name + "'")) return;
              for (const YAML::Node& n : v) {
                (src.*member).emplace_back();
                item(rd, n, &(src.*member).back());
              }
            }};
  }

  const Table<builder::RuleSource>& top_table() {
    using S = builder::RuleSource;
    static const Table<S> t(
        {{"sig",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            long long x = 0;
            if (rd.integer(v, "'sig'", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &x))
              src.sig = static_cast<int32_t>(x);
          }},
         {"place",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            builder::SrcText t;
            if (!rd.text(v, "'place'", &t)) return;
            // "plain" changes nothing and so leaves the default of versioned_place; it is tested
            // only to tell it from a wrong word.
            if (t.text == "versioned")
              src.versioned_place = true;
            else if (t.text != "plain")
              rd.error(t.pos, "'place' must be plain or versioned");
          }},
         list_field("signatures", &S::signatures,
                    [](Reader& rd, const YAML::Node& n, builder::SrcSignature* s) { rd.signature(n, s); }),
         list_field("functions", &S::functions,
                    [](Reader& rd, const YAML::Node& n, builder::SrcFunction* f) { rd.function(n, f); }),
         {"rules",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            src.has_rules = true;
            if (!rd.list(v, "'rules'")) return;
            for (const YAML::Node& item : v) {
              builder::SrcRule r;
              // Reset for each item; otherwise one rule with a bad id would cause all the rules
              // after it to be left out.
              rd.id_failed_ = false;
              rd.rule(item, &r);
              // A rule whose id could not be read is not compiled further:
              // its other problems were reported, and it must not look like
              // rule 0.
              if (!rd.id_failed_) src.rules.push_back(std::move(r));
            }
          }},
         {"request_init_scan",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            src.has_request_init_scan = true;
            rd.scans(v, "'request_init_scan'", &src.request_init_scan);
          }},
         {"exclusions",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            src.exclusions_pos = pos_of(v);
            rd.list_patterns(v, "exclusions", &src.exclusions);
          }},
         {"domains",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            src.domains_pos = pos_of(v);
            rd.list_patterns(v, "domains", &src.domains);
          }},
         {"whitelist", [](Reader& rd, const YAML::Node& v, const std::string&, S& src) { rd.whitelist(v, &src.whitelist); }},
         {"script_rules",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) { rd.script_rules(v, &src.script_rules); }},
         {"rules_copy",
          [](Reader& rd, const YAML::Node& v, const std::string&, S& src) {
            // As with the other has_ flags, this records that the key was written, even when its
            // value then proves not to be a list.
            src.has_rules_copy = true;
            src.rules_copy_pos = pos_of(v);
            if (!rd.list(v, "'rules_copy'")) return;
            for (const YAML::Node& r : v) {
              src.rules_copy.emplace_back();
              rd.script_rule(r, &src.rules_copy.back(), true);
            }
          }}},
        [](const S&) { return std::string("the source"); });
    return t;
  }

  void top(const YAML::Node& root, builder::RuleSource* src) {
    // parsed is set as soon as the root turns out to be a mapping, before the first field is read.
    // Unknown keys or errors in fields do not take it back, so it says that the structure was
    // usable, not that the source was free of errors.
    record(root, "the source", top_table(), src, [src] { src->parsed = true; });
  }

 private:
  std::vector<Diagnostic>* diags_;
  bool failed_ = false;
  // Carries a failed 'id' from the callbacks of rule_table to the loop in top_table. It is a
  // member because a callback has no return value and sees just the Reader and the record.
  bool id_failed_ = false;
};

}  // namespace

// Returns true only if this call reported no error; messages already in *diags do not count. *out
// is reset first, and after errors in the content it still holds what could be read, with parsed
// and the incomplete marks to judge it by. Text that is not valid YAML leaves it in its default
// state.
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
  // Empty text, or text with nothing but comments, loads without an exception as a null node. It
  // gets its own message here instead of the one about a mapping of fields.
  if (root.IsNull()) {
    r.error(SourcePos{1, 1}, "the source is empty");
    return false;
  }
  // yaml-cpp can also throw while nodes are being accessed, after a successful load. Such an
  // exception becomes one more diagnostic; fields read before it remain in *out, and failed() then
  // makes the result false.
  try {
    r.top(root, out);
  } catch (const YAML::Exception& e) {
    SourcePos p = e.mark.line >= 0 ? SourcePos{e.mark.line + 1, e.mark.column + 1} : SourcePos{1, 1};
    r.error(p, "YAML: " + e.msg);
  }
  return !r.failed();
}

}  // namespace vrn::tools
