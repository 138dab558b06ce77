// Restoring a rules region and walking it within its bounds (see the header
// for what the walk covers).
#include "rules/rules_region.h"

#include <malloc.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "containers/map_index.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/region.h"
#include "util/coding.h"
#include "util/pcre_block.h"
#include "util/pcre_layout.h"
#include "vrn/storage.h"

namespace vrn {
namespace {

// Smallest compiled pattern: PCRE's header, which the byte-order fix and
// every run read whatever the stored size says.
constexpr size_t kMinPattern = pcre_layout::kFixedSize;
// PCRE's study data block (size, flags, 32 bytes of start bits, minimum
// length).
constexpr size_t kStudyDataSize = 44;
// A set of PCRE character tables (pcre_maketables).
constexpr size_t kPcreTablesSize = 1088;
// Smallest map node: its header and one key span.
constexpr size_t kMinMapNode = kMapNodeHeader + 8;

// True when the byte-order fix would leave the pattern as it is: it is in
// host byte order already and names no tables of its own. Skipping the call
// then keeps the pages of a mapped dump shared with the file instead of
// copying every page that holds a pattern.
bool already_host_order(const void* pattern) {
  const unsigned char* p = static_cast<const unsigned char*>(pattern);
  return load_u32(p + pcre_layout::kMagicOffset) == pcre_layout::kMagic &&
         load_u64(p + pcre_layout::kTablesOffset) == 0;
}

// Sorted addresses of the rules of the rules list, so that a chain's
// rule_ref can be told to name one of them.
class RuleSet {
 public:
  ~RuleSet() { free(items_); }
  bool add(const rule* r) {
    if (count_ == capacity_) {
      size_t cap = capacity_ == 0 ? 256 : capacity_ * 2;
      void* grown = realloc(items_, cap * sizeof *items_);
      if (grown == nullptr) return false;
      items_ = static_cast<uintptr_t*>(grown);
      capacity_ = cap;
    }
    uintptr_t a = reinterpret_cast<uintptr_t>(r);
    sorted_ = sorted_ && (count_ == 0 || items_[count_ - 1] < a);
    items_[count_++] = a;
    return true;
  }
  void finish() {
    if (!sorted_) qsort(items_, count_, sizeof *items_, compare);
    sorted_ = true;
  }
  // Chains mostly name rules in list order: the rule after the last one
  // found is tried before the search.
  bool contains(const rule* r) {
    uintptr_t a = reinterpret_cast<uintptr_t>(r);
    if (hint_ < count_ && items_[hint_] == a) {
      ++hint_;
      return true;
    }
    size_t lo = 0, hi = count_;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (items_[mid] == a) {
        hint_ = mid + 1;
        return true;
      }
      if (items_[mid] < a) lo = mid + 1; else hi = mid;
    }
    return false;
  }

 private:
  static int compare(const void* a, const void* b) {
    uintptr_t x = *static_cast<const uintptr_t*>(a), y = *static_cast<const uintptr_t*>(b);
    return x < y ? -1 : x > y;
  }
  uintptr_t* items_ = nullptr;
  size_t count_ = 0, capacity_ = 0, hint_ = 0;
  bool sorted_ = true;
};

// What a map's values are, as far as the lookups read them.
enum class MapValue {
  none,          // only the presence of a key is used
  descriptor,    // a 3-byte function descriptor
  inline_text,   // a NUL-terminated text
  text_pointer,  // an 8-byte pointer to a NUL-terminated text, or null
};

// One walk over a region. Every check reads in place; the first failure
// sets `why` and ends the walk.
class Walk {
 public:
  Walk(CheckedRange r, bool convert) : r_(r), convert_(convert) {}

  RegionRefusal why = RegionRefusal::none;

  bool rules_root_tree(rules_root* root);
  bool rule_list_tree(rule* first);
  bool script_list_tree(stored_map* list);

 private:
  bool fail(RegionRefusal w) {
    if (why == RegionRefusal::none) why = w;
    return false;
  }
  bool holds(const void* p, size_t n, RegionRefusal w) { return r_.holds(p, n) || fail(w); }
  bool text(const char* p, RegionRefusal w) { return r_.holds_text(p, r_.length) || fail(w); }
  // The n-th record of a list whose records are `size` bytes: more of them
  // than the region could hold means the list comes round again.
  bool next_of_list(size_t* n, size_t size) {
    return ++*n <= r_.length / size + 1 || fail(RegionRefusal::list_end);
  }

  bool pattern(int32_t size, void* code, void* extra, bool convert);
  bool map(const stored_map* m, MapValue value);
  bool set(const rev_ordered_set* s);
  bool fp(const fp_table* t);
  bool matcher(const param_matcher* m);
  bool one_rule(const rule* r);
  bool rule_list(const rule* first, RuleSet* seen);

  CheckedRange r_;
  bool convert_;
};

// A compiled pattern and its extra block. With `convert`, it is passed to
// PCRE's byte-order fix with null tables on the way. PCRE runs a compiled
// pattern as it finds it (its code is not checked here), so its header must
// not send it outside the region: it must be a pattern of this PCRE build
// in host byte order (a pattern run as stored is not converted), and the
// size it states and a character-tables pointer of its own must lie inside.
bool Walk::pattern(int32_t size, void* code, void* extra, bool convert) {
  if (size <= 0) return true;
  size_t need = static_cast<size_t>(size) < kMinPattern ? kMinPattern : static_cast<size_t>(size);
  if (!holds(code, need, RegionRefusal::pattern)) return false;
  if (extra != nullptr) {
    if (!holds(extra, sizeof(pcre_extra), RegionRefusal::pattern)) return false;
    // PCRE follows the study data pointer both when it swaps a pattern of
    // the other byte order and when it runs one.
    const unsigned char* x = static_cast<const unsigned char*>(extra);
    uint64_t flags = load_u64(x + offsetof(pcre_extra, flags));
    void* study = load_ptr(x + offsetof(pcre_extra, study_data));
    if ((flags & PCRE_EXTRA_STUDY_DATA) != 0 && !holds(study, kStudyDataSize, RegionRefusal::pattern))
      return false;
  }
  if (convert && !already_host_order(code)) {
    pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(extra), nullptr);
  }
  // The magic number and byte order, and the size PCRE takes the block to
  // have, inside the region.
  size_t room = r_.length - static_cast<size_t>(static_cast<const unsigned char*>(code) - r_.base);
  if (pcre_block_size(code, room) == 0) return fail(RegionRefusal::pattern);
  void* tables = load_ptr(static_cast<const unsigned char*>(code) + pcre_layout::kTablesOffset);
  if (tables != nullptr && !holds(tables, kPcreTablesSize, RegionRefusal::pattern)) return false;
  return true;
}

// A stored map, its 32 bytes already known to lie inside: the bucket table,
// every node of every bucket (at most as many as the region could hold),
// each key with its NUL and the value bytes the lookups read.
bool Walk::map(const stored_map* m, MapValue value) {
  const string_map_base& b = m->base;
  if (b.bucket_count == 0) return true;
  const unsigned char* table = static_cast<const unsigned char*>(b.bucket_table);
  if (!holds(table, 8 * size_t{b.bucket_count}, RegionRefusal::map)) return false;
  size_t n = 0;
  for (uint32_t i = 0; i < b.bucket_count; ++i) {
    auto* node = static_cast<const string_map_node*>(load_ptr(table + 8 * size_t{i}));
    for (; node != nullptr; node = node->next_in_bucket) {
      if (!next_of_list(&n, kMinMapNode)) return false;
      if (!holds(node, kMapNodeHeader, RegionRefusal::map) || !text(map_node_key(node), RegionRefusal::map))
        return false;
      const void* v = node->value_ref;
      switch (value) {
        case MapValue::none:
          break;
        case MapValue::descriptor:
          if (!holds(v, kFuncDescriptorSize, RegionRefusal::map)) return false;
          break;
        case MapValue::inline_text:
          if (!text(static_cast<const char*>(v), RegionRefusal::map)) return false;
          break;
        case MapValue::text_pointer: {
          if (!holds(v, 8, RegionRefusal::map)) return false;
          auto* t = static_cast<const char*>(load_ptr(v));
          if (t != nullptr && !text(t, RegionRefusal::text)) return false;
          break;
        }
      }
    }
  }
  // Every node checked: lookups may now go through an index (dropped again
  // with the region).
  map_index_attach(const_cast<string_map_base*>(&b), r_.base);
  return true;
}

// A reverse-ordered set, its 24 bytes already known to lie inside: the
// members the searches read and each member's text. A null member among them
// would be read as a text.
bool Walk::set(const rev_ordered_set* s) {
  if (s->members == nullptr || s->member_count == 0) return true;
  const unsigned char* slots = reinterpret_cast<const unsigned char*>(s->members);
  if (!holds(slots, 8 * size_t{s->member_count}, RegionRefusal::set)) return false;
  for (uint32_t i = 0; i < s->member_count; ++i) {
    auto* m = static_cast<const char*>(load_ptr(slots + 8 * size_t{i}));
    if (m == nullptr || !text(m, RegionRefusal::set)) return fail(RegionRefusal::set);
  }
  return true;
}

// A false-positive table, its 40 bytes known to lie inside: its keys, its
// buckets and each bucket's entries as the false-positive check reads them
// (the first byte of pattern_text, the pattern with its extra block).
bool Walk::fp(const fp_table* t) {
  if (!set(&t->keys)) return false;
  if (t->bucket_count <= 0 || t->buckets == nullptr) return true;
  if (!holds(t->buckets, 8 * static_cast<size_t>(t->bucket_count), RegionRefusal::fp_table)) return false;
  for (int32_t i = 0; i < t->bucket_count; ++i) {
    size_t n = 0;
    for (const rule* e = fp_bucket(t, i); e != nullptr; e = e->next) {
      if (!next_of_list(&n, sizeof(rule)) || !holds(e, sizeof(rule), RegionRefusal::record)) return false;
      if (e->pattern_text != nullptr && !holds(e->pattern_text, 1, RegionRefusal::text)) return false;
      if (!pattern(e->pattern_size, e->pattern, e->pattern_extra, convert_)) return false;
    }
  }
  return true;
}

bool Walk::matcher(const param_matcher* m) {
  if (m->kind == kParamPrefix && m->text_len > 0)
    return holds(m->text, static_cast<size_t>(m->text_len), RegionRefusal::text);
  if (m->kind == kParamPattern) return pattern(m->pattern_size, m->pattern, m->pattern_extra, convert_);
  return true;
}

// One rule record, known to lie inside, and everything the recognizer reads
// of it under the conditions it reads it. The script pattern is run as
// stored, never converted.
bool Walk::one_rule(const rule* r) {
  if (!pattern(r->pattern_size, r->pattern, r->pattern_extra, convert_)) return false;
  if (!matcher(&r->param_any) || !matcher(&r->param0) || !matcher(&r->param1)) return false;
  if (r->fp.bucket_count > 0 && !fp(&r->fp)) return false;
  if (r->param_suffix != nullptr && r->param_suffix_len != 0 &&
      !holds(r->param_suffix, r->param_suffix_len, RegionRefusal::text))
    return false;
  if (r->script_match == kScriptSuffix && r->script_suffix != nullptr && r->script_suffix_len != 0 &&
      !holds(r->script_suffix, r->script_suffix_len, RegionRefusal::text))
    return false;
  if (r->script_match == kScriptPattern && !pattern(r->script_pattern_size, r->script_pattern, nullptr, false))
    return false;
  if (r->match_kind == kMatchPrefix && r->prefix != nullptr && r->prefix_len != 0 &&
      !holds(r->prefix, r->prefix_len, RegionRefusal::text))
    return false;
  if (r->use_func_filter != 0 && r->func_filter != nullptr) {
    if (!holds(r->func_filter, sizeof(stored_map), RegionRefusal::map) ||
        !map(r->func_filter, MapValue::none))
      return false;
  }
  if (r->use_suffix_set != 0 && !set(&r->suffix_set)) return false;
  return true;
}

bool Walk::rule_list(const rule* first, RuleSet* seen) {
  size_t n = 0;
  for (const rule* r = first; r != nullptr; r = r->next) {
    if (!next_of_list(&n, sizeof(rule)) || !holds(r, sizeof(rule), RegionRefusal::record)) return false;
    if (!one_rule(r)) return false;
    if (seen != nullptr && !seen->add(r)) return fail(RegionRefusal::no_memory);
  }
  return true;
}

// The global copy's tree. Patterns are converted in the order of the
// byte-order walk: parameter patterns, each rule (main pattern, parameter
// patterns, own false-positive entries), the global false-positive entries.
bool Walk::rules_root_tree(rules_root* root) {
  if (!holds(root, sizeof *root, RegionRefusal::root)) return false;
  size_t n = 0;
  for (const param_pattern* p = root->param_patterns; p != nullptr; p = p->next) {
    if (!next_of_list(&n, sizeof *p) || !holds(p, sizeof *p, RegionRefusal::record)) return false;
    if (!pattern(p->pattern_size, p->pattern, p->pattern_extra, convert_)) return false;
  }
  RuleSet rules;
  if (!rule_list(root->rules, &rules) || !fp(&root->fp)) return false;
  rules.finish();
  if (!map(&root->func_dict, MapValue::descriptor) || !map(&root->domain_map, MapValue::none) ||
      !map(&root->letter_names, MapValue::inline_text) || !map(&root->aux_func_dict, MapValue::none) ||
      !set(&root->target_map))
    return false;
  n = 0;
  for (const rule_chain* c = root->chains; c != nullptr; c = c->next) {
    if (!next_of_list(&n, sizeof *c) || !holds(c, sizeof *c, RegionRefusal::record)) return false;
    if (c->name != nullptr && !text(c->name, RegionRefusal::text)) return false;
    size_t k = 0;
    for (const rule_ref* ref = c->rule_refs; ref != nullptr; ref = ref->next) {
      if (!next_of_list(&k, sizeof *ref) || !holds(ref, sizeof *ref, RegionRefusal::record)) return false;
      if (!rules.contains(ref->target)) return fail(RegionRefusal::rule_ref);
    }
  }
  return true;
}

bool Walk::rule_list_tree(rule* first) {
  if (!holds(first, sizeof *first, RegionRefusal::root)) return false;
  return rule_list(first, nullptr);
}

bool Walk::script_list_tree(stored_map* list) {
  return holds(list, sizeof *list, RegionRefusal::root) && map(list, MapValue::text_pointer);
}

}  // namespace

const char* refusal_name(RegionRefusal r) {
  switch (r) {
    case RegionRefusal::none: return "none";
    case RegionRefusal::no_file: return "no file";
    case RegionRefusal::lock: return "lock";
    case RegionRefusal::region_header: return "region header";
    case RegionRefusal::no_root: return "no root";
    case RegionRefusal::root: return "root";
    case RegionRefusal::record: return "record";
    case RegionRefusal::list_end: return "list does not end";
    case RegionRefusal::rule_ref: return "rule_ref target";
    case RegionRefusal::pattern: return "pattern";
    case RegionRefusal::text: return "text";
    case RegionRefusal::map: return "map";
    case RegionRefusal::set: return "set";
    case RegionRefusal::fp_table: return "fp table";
    case RegionRefusal::no_memory: return "no memory";
  }
  return "?";
}

// A mapped dump is mapped for data_size bytes (the last word of the 32-byte
// file header, just before the region); a region dump is restored into one
// heap block, whose usable size bounds it (a dump file may state any size,
// even one smaller than the region header).
CheckedRange rules_region_range(void* region, bool mapped) {
  if (region == nullptr) return {};
  uint64_t limit = mapped ? load_u64(static_cast<unsigned char*>(region) - 8) : malloc_usable_size(region);
  if (limit < kRegionHeaderSize) return {};
  uint64_t size = region_header(region)->region_size;
  if (size > limit) size = limit;
  if (size > UINTPTR_MAX - reinterpret_cast<uintptr_t>(region)) return {};
  return CheckedRange(region, static_cast<size_t>(size));
}

RegionRefusal walk_rules_region(void* region, bool mapped, RulesRootKind kind, void** root_out) {
  *root_out = nullptr;
  CheckedRange b = rules_region_range(region, mapped);
  if (!b.holds(region, kMinRegionSize)) return RegionRefusal::region_header;
  const RegionHeader* h = region_header(region);
  if (h->pointer_table != nullptr && h->pointer_count != 0 && !b.holds(h->pointer_table, kPointerSize))
    return RegionRefusal::region_header;
  void* root = brp_get_pointer_with_number(region, 0);
  if (root == nullptr) return RegionRefusal::no_root;
  Walk w(b, kind == RulesRootKind::rules_root);
  bool ok = false;
  switch (kind) {
    case RulesRootKind::rules_root: ok = w.rules_root_tree(static_cast<rules_root*>(root)); break;
    case RulesRootKind::rule_list: ok = w.rule_list_tree(static_cast<rule*>(root)); break;
    case RulesRootKind::script_list: ok = w.script_list_tree(static_cast<stored_map*>(root)); break;
  }
  if (!ok) return w.why;
  *root_out = root;
  return RegionRefusal::none;
}

RulesRegion& RulesRegion::operator=(RulesRegion&& o) noexcept {
  if (this != &o) {
    reset();
    region_ = o.region_;
    root_ = o.root_;
    release_ = o.release_;
    mapped_ = o.mapped_;
    refusal_ = o.refusal_;
    lock_result_ = o.lock_result_;
    mapped_found_ = o.mapped_found_;
    last_path_ = o.last_path_;
    o.region_ = nullptr;
    o.root_ = nullptr;
    o.release_ = nullptr;
    o.mapped_ = false;
  }
  return *this;
}

void rules_region_release(void* region, brp_region_release release) {
  if (region == nullptr) return;
  map_index_drop_owned(region);
  if (release != nullptr) release(region);
}

void RulesRegion::reset() {
  rules_region_release(region_, release_);
  region_ = nullptr;
  root_ = nullptr;
  release_ = nullptr;
  mapped_ = false;
}

void* RulesRegion::take(brp_region_release* release) {
  void* r = region_;
  if (release != nullptr) *release = release_;
  region_ = nullptr;
  root_ = nullptr;
  release_ = nullptr;
  mapped_ = false;
  return r;
}

RegionRefusal RulesRegion::keep(void* region, brp_region_release release, RulesRootKind kind, bool mapped) {
  void* root = nullptr;
  RegionRefusal why = walk_rules_region(region, mapped, kind, &root);
  if (why != RegionRefusal::none) {
    rules_region_release(region, release);
    return why;
  }
  region_ = region;
  root_ = root;
  release_ = release;
  mapped_ = mapped;
  return RegionRefusal::none;
}

bool RulesRegion::restore(const RestorePlan& plan) {
  reset();
  refusal_ = RegionRefusal::no_file;
  lock_result_ = 0;
  mapped_found_ = false;
  last_path_ = plan.mapped_path;
  if (plan.mapped_path != nullptr) {
    brp_region_release release = nullptr;
    void* region = brp_restore_mmap_dump(plan.mapped_path, &release);
    if (region != nullptr) {
      mapped_found_ = true;
      refusal_ = keep(region, release, plan.kind, true);
      if (refusal_ == RegionRefusal::none) return true;
      if (refusal_ == RegionRefusal::no_root && plan.rootless_mapped_is_final) return false;
    }
  }
  if (plan.dump_path == nullptr || (plan.dump_only_after_mapped && !mapped_found_)) return false;
  last_path_ = plan.dump_path;
  int fd = -1;
  if (plan.lock != nullptr) {
    fd = plan.lock();
    if (fd < 0) {
      refusal_ = RegionRefusal::lock;
      lock_result_ = fd;
      return false;
    }
  }
  void* region = brp_restore_dump(plan.dump_path, rules_dump_key);
  if (fd >= 0) close(fd);
  if (region == nullptr) {
    refusal_ = RegionRefusal::no_file;
    return false;
  }
  refusal_ = keep(region, free, plan.kind, false);
  return refusal_ == RegionRefusal::none;
}

}  // namespace vrn
