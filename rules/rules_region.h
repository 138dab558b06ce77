// A restored rules region and the one way to restore it: the mapped dump
// first, else the region dump; pointer 0 as the root; a walk over everything
// a later lookup follows from that root, checked against the region's bytes;
// and the region released again whenever any of that fails.
//
// Mapped dumps carry no checksum and a region dump's checksum leaves out its
// relocation table, so either can hold stored pointers that lead outside the
// region. The walk reads (never copies) every record, map, set, text and
// compiled pattern reachable from the root under the conditions the lookups
// reach them, and refuses the region at the first one that does not lie
// wholly inside, or at a list that does not end. What it covers, by root:
//
//   rules root (the global copy)
//     the root record; param_patterns list (record, pattern, extra, study
//     data); maps func_dict (3-byte values), domain_map and aux_func_dict
//     (keys), letter_names (inline NUL-terminated names); target_map; the
//     global fp table; the rules list (every rule, below); chains (record,
//     name text, rule_refs list, each target a rule of the rules list).
//     Every pattern the byte-order walk reaches is also converted to host
//     byte order with PCRE's default tables.
//   rule list (a script's rules): every rule, below; patterns as stored.
//   script list: the map (bucket table, nodes, keys, 8-byte values) and the
//     NUL-terminated base name each value points to.
//
//   each rule: the record; main pattern with extra and study
//     data (pattern_size > 0); param_any, param0, param1 (kind 1: text_len
//     bytes of text; kind 2: pattern); param_suffix (param_suffix_len
//     bytes); script_suffix (script_match 1) and script_pattern (script_match
//     2); prefix (match_kind 1); func_filter map (use_func_filter);
//     suffix_set (use_suffix_set); its own fp table (bucket_count > 0).
//   each map: bucket table of bucket_count slots, every node of every
//     bucket, its key text with the NUL, its value bytes.
//   each set: the members array (member_count slots), each member's text.
//   each fp table: keys set; buckets array (bucket_count slots); each
//     bucket's entries (record, first byte of pattern_text, pattern, extra).
//   each compiled pattern: at least its 64-byte header; its magic number in
//     host byte order and the size it states inside the region; a character-tables
//     pointer of its own inside the region; extra block and study data.
//     (Its code is run as PCRE finds it and is not checked.)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rules/records.h"
#include "util/checked_range.h"
#include "vrn/dump.h"

namespace vrn {

// What pointer 0 of a rules region points to.
enum class RulesRootKind : uint8_t {
  rules_root,   // a rules_root (the global copy)
  rule_list,    // the first rule of a list (a script's rules)
  script_list,  // a stored map: script name -> base name text
};

// Why a restore kept no region: the first check that failed.
enum class RegionRefusal : uint8_t {
  none,           // a region was kept
  no_file,        // no dump could be restored (missing, foreign, not mapped)
  lock,           // the lock around the region dump read was not had
  region_header,  // the region header or its pointer table outside the bytes
  no_root,        // pointer 0 is null
  root,           // the root record outside the region
  record,         // a record of a list (rule, param_pattern, chain,
                  // rule_ref, false-positive entry) outside the region
  list_end,       // a list longer than the region could hold: it loops
  rule_ref,       // a rule_ref whose target is not a rule of the rules list
  pattern,        // a compiled pattern, its extra block or study data
  text,           // a text or a fixed-length byte field
  map,            // a map's bucket table, node, key or value
  set,            // a set's members array or a member text
  fp_table,       // a false-positive table's buckets array
  no_memory,      // the walk's own bookkeeping could not be allocated
};

const char* refusal_name(RegionRefusal r);

// The bytes a restored region may be reached in: its region_size, but no
// more than what holds it (the mapped length of a mapped dump, the heap
// block of a region dump). Empty when not even the header fits.
CheckedRange rules_region_range(void* region, bool mapped);

// Which files to restore from, in order.
struct RestorePlan {
  RulesRootKind kind = RulesRootKind::rules_root;
  const char* mapped_path = nullptr;  // tried first, when not null
  const char* dump_path = nullptr;    // tried when the mapped dump gave no usable region
  // A mapped dump without a root ends the restore (no_root) instead of
  // passing on to the region dump.
  bool rootless_mapped_is_final = false;
  // The region dump is tried only when the mapped dump was there (restored,
  // though not usable).
  bool dump_only_after_mapped = false;
  // Taken around the region dump read: returns a descriptor that closing
  // releases, or a negative value when the lock was not had.
  int (*lock)() = nullptr;
};

// Owns one restored rules region (or nothing) and releases it with the
// operation it came with: mmapdumpfile_free for a mapped dump, free for a
// region dump.
class RulesRegion {
 public:
  constexpr RulesRegion() = default;
  ~RulesRegion() { reset(); }
  RulesRegion(RulesRegion&& o) noexcept { *this = static_cast<RulesRegion&&>(o); }
  RulesRegion& operator=(RulesRegion&& o) noexcept;
  RulesRegion(const RulesRegion&) = delete;
  RulesRegion& operator=(const RulesRegion&) = delete;

  // Releases what is held, then restores as `plan` says. True when a region
  // was kept: its root found and its walk passed. Otherwise nothing is held
  // and refusal() says why the last file tried failed.
  bool restore(const RestorePlan& plan);

  void* region() const { return region_; }
  void* root() const { return root_; }
  bool mapped() const { return mapped_; }
  RegionRefusal refusal() const { return refusal_; }
  // The lock's negative result when refusal() is lock.
  int lock_result() const { return lock_result_; }
  // Whether the last restore found its mapped dump (it mapped, usable or not).
  bool mapped_found() const { return mapped_found_; }
  // The file of the plan that refusal() is about: the last one tried.
  const char* last_path() const { return last_path_; }

  // Releases the region, if any.
  void reset();
  // Gives the region up to the caller, who then releases it with *release.
  void* take(brp_region_release* release);

 private:
  RegionRefusal keep(void* region, brp_region_release release, RulesRootKind kind, bool mapped);

  void* region_ = nullptr;
  void* root_ = nullptr;
  brp_region_release release_ = nullptr;
  bool mapped_ = false;
  RegionRefusal refusal_ = RegionRefusal::none;
  int lock_result_ = 0;
  bool mapped_found_ = false;
  const char* last_path_ = nullptr;
};

// The walk alone, over a region already restored: finds the root and checks
// it. For tests and the restore above; converts the global copy's patterns.
RegionRefusal walk_rules_region(void* region, bool mapped, RulesRootKind kind, void** root_out);

}  // namespace vrn
