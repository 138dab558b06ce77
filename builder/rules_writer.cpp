/*
 * Turns a plain description of rules into linked records inside one region and saves that region
 * as a dump. Data runs from the spec through recursive record writers, which take their storage
 * from a RegionWriter, to a root that dump stores as pointer 0. A successful dump runs the build
 * function at least three times, to find the size and then for each twin, so the function must
 * repeat the same allocations in the same order. Lack of room sets a lasting flag on the writer
 * and makes dump try a larger region; bad input fills an error string and ends the dump.
 */
#include "builder/rules_writer.h"

#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>

#include "builder/mem_file.h"
#include "shared-storage/dumper/dump_key.h"
#include "vrn/dump.h"
#include "vrn/storage.h"

namespace vrn::builder {

namespace {

// Keeps the first message, so a specific cause such as a pattern's compile error is not replaced
// by a general one set later on the way out.
void set_err(std::string* err, const std::string& msg) {
  if (err != nullptr && err->empty()) *err = msg;
}

// Gives the smallest power of two that holds n entries, or 0 for none: n = 5 takes c through 1, 2,
// 4 and 8, while n = 4 stops at 4. fill_map relies on the power of two to mask hashes.
uint32_t bucket_count_for(size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i >= c) c = c == 0 ? 1 : c * 2;  // the store doubles before it would overfill
  }
  return c;
}

// The buffers come from calloc, so unique_ptr has to release them with free.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

}  // namespace

// PCRE keeps the table pointer inside a pattern compiled with it, so the tables are not freed and
// each call returns the same address.
const unsigned char* builder_pcre_tables() {
  static const unsigned char* tables = pcre_maketables();
  return tables;
}

// A zero-byte request still takes one byte, so null means that the region is full. failed_ is not
// cleared afterwards, which lets callers make several requests and test failed() once at the end.
void* RegionWriter::alloc(size_t n) {
  void* p = brp_malloc(region_, n == 0 ? 1 : n);
  if (p == nullptr) {
    failed_ = true;
    return nullptr;
  }
  memset(p, 0, n == 0 ? 1 : n);
  return p;
}

void* RegionWriter::dup(const void* bytes, size_t n) {
  void* p = alloc(n);
  if (p != nullptr && n > 0) memcpy(p, bytes, n);
  return p;
}

char* RegionWriter::str(const std::string& s) {
  return static_cast<char*>(dup(s.c_str(), s.size() + 1));
}

// Each node is one block: the header, the key with its NUL in a span set by map_key_span, then the
// value bytes, at which value_ref points.
bool RegionWriter::fill_map(stored_map* map,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  memset(static_cast<void*>(map), 0, sizeof *map);
  // A repeated key keeps its first place and takes its last value: (a,1), (b,2), (a,3) becomes
  // a=3, b=2.
  std::vector<std::pair<std::string, std::string>> unique;
  std::map<std::string, size_t> seen;
  for (const auto& e : entries) {
    auto it = seen.find(e.first);
    if (it != seen.end()) {
      unique[it->second].second = e.second;  // a later store replaces the value
    } else {
      seen[e.first] = unique.size();
      unique.push_back(e);
    }
  }
  // An empty map has no table; its pointer and counts stay zero from the memset above.
  if (unique.empty()) return true;
  uint32_t count = bucket_count_for(unique.size());
  auto* table = static_cast<unsigned char*>(alloc(8 * static_cast<size_t>(count)));
  if (table == nullptr) return false;
  for (const auto& [key, value] : unique) {
    size_t span = map_key_span(key.size());
    auto* node = static_cast<unsigned char*>(alloc(kMapNodeHeader + span + value.size()));
    if (node == nullptr) return false;
    uint32_t h = map_hash(key.c_str());
    // With eight buckets the mask is 7, so a hash of 13 picks bucket 5, at byte 40 of the table.
    unsigned char* slot = table + 8 * static_cast<size_t>(h & (count - 1));
    auto* n = reinterpret_cast<string_map_node*>(node);
    n->key_hash = h;
    n->value_ref = node + kMapNodeHeader + span;
    // The old head goes into the new node before the slot is overwritten; the reverse order would
    // lose the rest of the chain. Nodes added later therefore come first in their bucket.
    memcpy(&n->next_in_bucket, slot, 8);
    memcpy(node + kMapNodeHeader, key.c_str(), key.size() + 1);
    if (!value.empty()) memcpy(node + kMapNodeHeader + span, value.data(), value.size());
    void* self = node;
    memcpy(slot, &self, 8);
  }
  map->base.bucket_table = table;
  map->base.bucket_count = count;
  map->base.entry_count = static_cast<uint32_t>(unique.size());
  return true;
}

// An empty list leaves the set zeroed without calling the initializer. A null member array or a
// negative insert result counts as a full region, so dump tries again with a larger one.
bool RegionWriter::fill_set(rev_ordered_set* set, const std::vector<std::string>& members) {
  memset(static_cast<void*>(set), 0, sizeof *set);
  if (members.empty()) return true;
  vrn_initialize_rev_ordered_set(set, static_cast<uint32_t>(members.size()), region_);
  if (set->members == nullptr) {
    failed_ = true;
    return false;
  }
  for (const auto& m : members) {
    if (vrn_rev_ordered_set_insert(set, m.data(), static_cast<uint32_t>(m.size())) < 0) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

// PCRE compiles on the heap; the result is copied into the region as one block and the heap copy
// is freed. A pattern that does not compile sets err but not failed_, so dump does not retry it at
// a larger size.
bool RegionWriter::pattern(const Pattern& p, void** code, int32_t* size, void** extra,
                           std::string* err) {
  *code = nullptr;
  *size = 0;
  *extra = nullptr;
  const char* msg = nullptr;
  int off = 0;
  pcre* re = pcre_compile(p.source.c_str(), p.options, &msg, &off,
                          p.own_tables ? builder_pcre_tables() : nullptr);
  if (re == nullptr) {
    set_err(err, "pattern \"" + p.source + "\": " + (msg ? msg : "does not compile"));
    return false;
  }
  size_t re_size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &re_size);
  *code = dup(re, re_size);
  *size = static_cast<int32_t>(re_size);
  bool ok = *code != nullptr;
  if (ok && p.study) {
    int study_opts = 0;
#ifdef PCRE_STUDY_EXTRA_NEEDED
    study_opts |= PCRE_STUDY_EXTRA_NEEDED;
#endif
    pcre_extra* ex = pcre_study(re, study_opts, &msg);
    // With PCRE_STUDY_EXTRA_NEEDED a block can come back even when studying found nothing, so the
    // flag is tested before the data is used. Without data *extra stays null and the call still
    // succeeds.
    if (ex != nullptr && (ex->flags & PCRE_EXTRA_STUDY_DATA) != 0 && ex->study_data != nullptr) {
      size_t study_size = 0;
      pcre_fullinfo(re, ex, PCRE_INFO_STUDYSIZE, &study_size);
      void* study = dup(ex->study_data, study_size);
      // alloc zeroes the block, so the pcre_extra members not written below are zero.
      auto* stored = static_cast<unsigned char*>(alloc(sizeof(pcre_extra)));
      if (study != nullptr && stored != nullptr) {
        // Only the study data travels; no JIT code, no callout, no tables.
        unsigned long flags = PCRE_EXTRA_STUDY_DATA;
        memcpy(stored + offsetof(pcre_extra, flags), &flags, sizeof flags);
        memcpy(stored + offsetof(pcre_extra, study_data), &study, sizeof study);
        *extra = stored;
      } else {
        ok = false;
      }
    }
    if (ex != nullptr) pcre_free_study(ex);
  }
  pcre_free(re);
  // Compile errors have already returned, so what is left here is a failed allocation.
  if (!ok) set_err(err, "region full");
  return ok;
}

bool RegionWriter::dump(const Build& build, const std::string& path, std::string* err) {
  // Trial build in a region that grows until the tree fits.
  uint64_t size = 1u << 20;
  uint64_t exact = 0;
  for (;;) {
    std::unique_ptr<void, FreeDeleter> buf(calloc(1, size));
    if (!buf) {
      set_err(err, "out of memory");
      return false;
    }
    brp_malloc_init2(buf.get(), size);
    RegionWriter w(buf.get());
    if (brp_make_pointers_table(buf.get(), 1) != 0) w.failed_ = true;
    // Each attempt gets a fresh string: set_err keeps the first message, so "region full" from a
    // small attempt would otherwise stay after a larger one succeeds.
    std::string e;
    void* root = w.failed_ ? nullptr : build(w, &e);
    // A null root without a message is a valid result, as for an empty rule list or a spec with
    // without_root set.
    if (!w.failed_ && (root != nullptr || e.empty())) {
      exact = brp_summary_allocation_size(buf.get());
      break;
    }
    // The build had room and still failed, so a larger region would not help.
    if (!w.failed_) {
      set_err(err, e);
      return false;
    }
    // Sizes grow by fours from 1 MiB; 16 GiB is the last one tried.
    if (size >= (uint64_t{1} << 34)) {
      set_err(err, "rules tree too large");
      return false;
    }
    size *= 4;
  }
  // The region and its twin, at addresses that differ in their low bytes.
  std::unique_ptr<void, FreeDeleter> a(calloc(1, exact + 16));
  std::unique_ptr<void, FreeDeleter> b(calloc(1, exact + 16));
  if (!a || !b) {
    set_err(err, "out of memory");
    return false;
  }
  // Both calloc results are aligned, so their lowest bits match; shifting the twin by 3 makes them
  // differ. The 16 spare bytes allocated above cover the shift.
  void* regions[2] = {a.get(), static_cast<unsigned char*>(b.get()) + 3};
  // Both passes allocate in the same order, so a given offset holds the same item in each region.
  for (void* r : regions) {
    brp_malloc_init2(r, exact);
    RegionWriter w(r);
    if (brp_make_pointers_table(r, 1) != 0) {
      set_err(err, "region full");
      return false;
    }
    std::string e;
    void* root = build(w, &e);
    if (w.failed_ || !e.empty()) {
      set_err(err, e.empty() ? "region full" : e);
      return false;
    }
    brp_set_pointer_to_number(r, 0, root);
  }
  if (brp_dump_area(regions[0], regions[1], path.c_str(), rules_dump_key) != 0) {
    set_err(err, "cannot write " + path);
    return false;
  }
  return true;
}

namespace {

// The whole record is filled first and the known members are set after that, so the fill stays in
// the bytes no assignment covers. A failed w.str leaves a null pointer and is caught by the final
// failed() test.
bool write_matcher(RegionWriter& w, param_matcher* m, const ParamMatcherSpec& s, uint8_t fill,
                   std::string* err) {
  memset(static_cast<void*>(m), fill, sizeof *m);
  m->kind = s.kind;
  m->text = s.text ? w.str(*s.text) : nullptr;
  // An explicit text_len wins over the text; otherwise "abc" gives 3, without the NUL, and no text
  // gives 0.
  m->text_len = s.text_len ? *s.text_len : (s.text ? static_cast<int32_t>(s.text->size()) : 0);
  void* code = nullptr;
  void* extra = nullptr;
  int32_t size = 0;
  if (s.pattern && !w.pattern(*s.pattern, &code, &size, &extra, err)) return false;
  m->pattern = code;
  m->pattern_size = size;
  m->pattern_extra = extra;
  return !w.failed();
}

// Part of a recursion: write_rule calls this for the rule's own table, and each bucket is again a
// rule list, so the depth follows the nesting of the spec.
bool write_fp_table(RegionWriter& w, fp_table* t, const FpTableSpec& s, uint8_t fill,
                    std::string* err) {
  memset(static_cast<void*>(t), fill, sizeof *t);
  std::vector<std::string> endings;
  for (const auto& k : s.keys) endings.push_back(k.ending);
  // All endings go in before a bucket is filled, because a bucket's index is the position the
  // finished set reports, not the position in s.keys.
  if (!w.fill_set(&t->keys, endings)) return false;
  t->buckets = nullptr;
  t->bucket_count = 0;
  uint32_t n = t->keys.member_count;
  if (n > 0) {
    auto* buckets = static_cast<unsigned char*>(w.alloc(8 * static_cast<size_t>(n)));
    if (buckets == nullptr) return false;
    for (const auto& k : s.keys) {
      int idx = vrn_rev_ordered_find(&t->keys, k.ending.data(), static_cast<uint32_t>(k.ending.size()));
      bool ok = true;
      rule* head = write_rule_list(w, k.entries, &ok, err);
      if (!ok) return false;
      // Slots that no key claims stay null from alloc. If two keys find the same index, the later
      // list takes the slot.
      if (idx >= 0) memcpy(buckets + 8 * static_cast<size_t>(idx), &head, 8);
    }
    t->buckets = reinterpret_cast<rule**>(buckets);
    t->bucket_count = static_cast<int32_t>(n);
  }
  // Applied last, so it replaces the counted size.
  if (s.bucket_count_override) t->bucket_count = *s.bucket_count_override;
  return !w.failed();
}

// For maps where the spec gives only keys; each key gets a value of eight zero bytes.
std::vector<std::pair<std::string, std::string>> keys_only(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : keys) out.emplace_back(k, std::string(8, '\0'));
  return out;
}

bool write_rule(RegionWriter& w, rule* r, const RuleSpec& s, std::string* err) {
  const uint8_t f = s.reserved_fill;
  memset(static_cast<void*>(r), f, sizeof *r);
  r->id = s.id;
  r->info = s.info;
  r->pattern_text = s.pattern_text ? w.str(*s.pattern_text) : nullptr;
  {
    void* code = nullptr;
    void* extra = nullptr;
    int32_t size = 0;
    if (s.pattern && !w.pattern(*s.pattern, &code, &size, &extra, err)) return false;
    r->pattern = code;
    r->pattern_size = size;
    r->pattern_extra = extra;
  }
  r->fp_mode = s.fp_mode;
  if (!write_matcher(w, &r->param_any, s.param_any, f, err) ||
      !write_matcher(w, &r->param0, s.param0, f, err) ||
      !write_matcher(w, &r->param1, s.param1, f, err))
    return false;
  // Absent text gives a null pointer, while an empty string gives a pointer to a lone NUL; the
  // length is 0 in both cases.
  r->param_suffix = s.param_suffix ? w.str(*s.param_suffix) : nullptr;
  r->param_suffix_len = s.param_suffix ? s.param_suffix->size() : 0;
  r->script_match = s.script_match;
  r->script_suffix = s.script_suffix ? w.str(*s.script_suffix) : nullptr;
  r->script_suffix_len = s.script_suffix ? s.script_suffix->size() : 0;
  {
    void* code = nullptr;
    void* extra = nullptr;
    int32_t size = 0;
    if (s.script_pattern) {
      // The spec is const and read again by each build run, so study is turned off on a copy.
      Pattern p = *s.script_pattern;
      p.study = false;  // run without an extra block
      if (!w.pattern(p, &code, &size, &extra, err)) return false;
    }
    r->script_pattern = code;
    r->script_pattern_size = size;
  }
  r->mail_check = s.mail_check;
  r->level = s.level;
  // An absent filter stays null, while a present but empty one gets a map without entries, which
  // keeps the two cases apart.
  r->func_filter = nullptr;
  if (s.func_filter) {
    auto* m = static_cast<stored_map*>(w.alloc(sizeof(stored_map)));
    if (m == nullptr || !w.fill_map(m, keys_only(*s.func_filter))) return false;
    r->func_filter = m;
  }
  r->use_func_filter = s.use_func_filter;
  r->kind = s.kind;
  r->file_check = s.file_check;
  r->use_suffix_set = s.use_suffix_set;
  // Written whatever use_suffix_set says; fill_set also clears the reserved fill from this member.
  if (!w.fill_set(&r->suffix_set, s.suffix_set)) return false;
  if (!write_fp_table(w, &r->fp, s.fp, f, err)) return false;
  r->next = nullptr;
  r->flags = s.flags;
  r->first_char = s.first_char;
  r->prefix = s.prefix ? w.str(*s.prefix) : nullptr;
  r->prefix_len = s.prefix ? s.prefix->size() : 0;
  r->match_kind = s.match_kind;
  return !w.failed();
}

}  // namespace

// When records is given, records[i] is the address of the rule built from rules[i];
// write_rules_root needs this to turn chain indexes into pointers.
rule* write_rule_list(RegionWriter& w, const std::vector<RuleSpec>& rules, bool* ok,
                      std::string* err, std::vector<rule*>* records) {
  *ok = true;
  rule* head = nullptr;
  rule* prev = nullptr;
  for (const auto& s : rules) {
    auto* r = static_cast<rule*>(w.alloc(sizeof(rule)));
    if (r == nullptr || !write_rule(w, r, s, err)) {
      *ok = false;
      return nullptr;
    }
    if (prev == nullptr) head = r; else prev->next = r;
    prev = r;
    if (records != nullptr) records->push_back(r);
  }
  return head;
}

// Rules are written before chains, because chain references point at finished rule records. A null
// return comes with failed() set or a message for err, which is how dump tells lack of room from
// bad input.
rules_root* write_rules_root(RegionWriter& w, const RulesSpec& spec, std::string* err) {
  auto* root = static_cast<rules_root*>(w.alloc(sizeof(rules_root)));
  if (root == nullptr) return nullptr;
  memset(static_cast<void*>(root), spec.reserved_fill, sizeof *root);

  param_pattern* pp_head = nullptr;
  param_pattern* pp_prev = nullptr;
  for (const auto& s : spec.param_patterns) {
    auto* pp = static_cast<param_pattern*>(w.alloc(sizeof(param_pattern)));
    if (pp == nullptr) return nullptr;
    memset(static_cast<void*>(pp), s.reserved_fill, sizeof *pp);
    void* code = nullptr;
    void* extra = nullptr;
    int32_t size = 0;
    if (!w.pattern(s.pattern, &code, &size, &extra, err)) return nullptr;
    pp->pattern = code;
    pp->pattern_extra = extra;
    pp->pattern_size = size;
    pp->log_mode = s.log_mode;
    pp->next = nullptr;
    if (pp_prev == nullptr) pp_head = pp; else pp_prev->next = pp;
    pp_prev = pp;
  }
  root->param_patterns = pp_head;

  std::vector<std::pair<std::string, std::string>> funcs;
  // The explicit length keeps NUL bytes inside a descriptor.
  for (const auto& [name, d] : spec.func_dict) funcs.emplace_back(name, std::string(d.data(), d.size()));
  if (!w.fill_map(&root->func_dict, funcs)) return nullptr;
  if (!w.fill_map(&root->domain_map, keys_only(spec.domain_map))) return nullptr;

  bool ok = true;
  std::vector<rule*> records;
  root->rules = write_rule_list(w, spec.rules, &ok, err, &records);
  if (!ok) return nullptr;

  rule_chain* ch_head = nullptr;
  rule_chain* ch_prev = nullptr;
  for (const auto& c : spec.chains) {
    auto* ch = static_cast<rule_chain*>(w.alloc(sizeof(rule_chain)));
    if (ch == nullptr) return nullptr;
    memset(static_cast<void*>(ch), c.reserved_fill, sizeof *ch);
    ch->chain_id = c.chain_id;
    ch->name = w.str(c.name);
    ch->any_chain = c.any_chain;
    rule_ref* ref_head = nullptr;
    rule_ref* ref_prev = nullptr;
    for (size_t idx : c.rules) {
      // Indexes start at 0: with 3 rules, 2 is the last valid one and 3 is reported as "names rule
      // 3 of 3".
      if (idx >= records.size()) {
        set_err(err, "chain " + c.name + " names rule " + std::to_string(idx) + " of " +
                         std::to_string(records.size()));
        return nullptr;
      }
      auto* ref = static_cast<rule_ref*>(w.alloc(sizeof(rule_ref)));
      if (ref == nullptr) return nullptr;
      // A chain links separate reference records, so one rule can be in several chains while its
      // own next still serves the main list.
      ref->target = records[idx];
      ref->next = nullptr;
      if (ref_prev == nullptr) ref_head = ref; else ref_prev->next = ref;
      ref_prev = ref;
    }
    ch->rule_refs = ref_head;
    ch->next = nullptr;
    if (ch_prev == nullptr) ch_head = ch; else ch_prev->next = ch;
    ch_prev = ch;
  }
  root->chains = ch_head;

  std::vector<std::pair<std::string, std::string>> letters;
  // fill_map stores exactly the value bytes it is given, so the NUL is added here: the name "ab"
  // takes three bytes.
  for (const auto& [letter, name] : spec.letter_names)
    letters.emplace_back(std::string(1, letter), name + std::string(1, '\0'));
  if (!w.fill_map(&root->letter_names, letters)) return nullptr;

  // Set in both cases, so the root's reserved fill does not show in the whitelist.
  if (spec.fill_whitelist) memset(static_cast<void*>(&root->whitelist), 0xA5, sizeof root->whitelist);
  else memset(static_cast<void*>(&root->whitelist), 0, sizeof root->whitelist);

  if (!w.fill_map(&root->aux_func_dict, keys_only(spec.aux_func_dict))) return nullptr;
  if (!write_fp_table(w, &root->fp, spec.fp, spec.reserved_fill, err)) return nullptr;
  root->db_signature = spec.db_signature;
  if (!w.fill_set(&root->target_map, spec.target_map)) return nullptr;
  return w.failed() ? nullptr : root;
}

namespace {

// The function holds spec by reference and must not outlive it; the callers below use it up within
// one call.
RegionWriter::Build rules_build(const RulesSpec& spec) {
  return [&spec](RegionWriter& w, std::string* e) -> void* {
    rules_root* root = write_rules_root(w, spec, e);
    if (root == nullptr) return nullptr;
    // No message is set on this path, so dump accepts the null and stores it as pointer 0.
    return spec.without_root ? nullptr : root;
  };
}

}  // namespace

bool write_rules_dump(const RulesSpec& spec, const std::string& path, std::string* err) {
  return RegionWriter::dump(rules_build(spec), path, err);
}

bool rules_dump_bytes(const RulesSpec& spec, std::string* out, std::string* err) {
  return RegionWriter::dump_bytes(rules_build(spec), out, err);
}

bool RegionWriter::dump_bytes(const Build& build, std::string* out, std::string* err) {
  // The region dump writer writes to a path: a memory file stands in.
  MemFile file;
  if (!file.ok()) {
    set_err(err, "cannot create a memory file");
    return false;
  }
  if (!dump(build, file.path(), err)) return false;
  if (!file.read(out)) {
    set_err(err, "cannot read the memory file back");
    return false;
  }
  return true;
}

}  // namespace vrn::builder
