// Records of a rules region. The tree is built by the rule builder inside a
// region, dumped, and read here in place after a restore, so every layout
// below is a file format: packed, little-endian, 8-byte pointers.
//
// rules_root (2392 bytes)
//   OFFSET  SIZE  FIELD
//        0     8  param_patterns   head of the param_pattern list
//        8    32  func_dict        map: function name -> 3-byte descriptor
//       40    32  domain_map       map: domain names (presence only)
//       72    24  (reserved)
//       96     8  rules            head of the list of every rule
//      104     8  chains           head of the rule_chain list
//      112    32  letter_names     map: one-letter key -> inline NUL-terminated name
//      144    32  whitelist        map: script path -> whitelist entry (filled at load)
//      176    64  (reserved)
//      240    32  aux_func_dict    map: second function dictionary (keys only)
//      272    40  fp_table         global false-positive table
//      312  2048  (reserved)
//     2360     8  db_signature     signature number of the rules copy
//     2368    24  target_map       reverse-ordered set of target paths
//
// rule (464 bytes): see the static_asserts below for every field offset.
// param_matcher (56), fp_table (40), param_pattern (56), rule_chain (40),
// rule_ref (16) likewise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "containers/string_map.h"
#include "vrn/set.h"

namespace vrn {

// A stored string map with 8-byte values: the 16-byte map, last_found and an
// 8-byte staging value.
using stored_map = string_map<void*>;
static_assert(sizeof(stored_map) == 32);

// The stored reverse-ordered string set (24 bytes, packed).
static_assert(sizeof(rev_ordered_set) == 24);
static_assert(offsetof(rev_ordered_set, members) == 0);
static_assert(offsetof(rev_ordered_set, member_count) == 8);
static_assert(offsetof(rev_ordered_set, capacity) == 12);
static_assert(offsetof(rev_ordered_set, region) == 16);

}  // namespace vrn

// The records lie at global scope: the public header names them as opaque
// C types.
struct __attribute__((packed)) param_matcher {
  uint32_t kind;         // ParamMatchKind
  int32_t text_len;
  const char* text;
  int32_t pattern_size;  // > 0 when pattern is present
  uint8_t reserved20[4];
  void* pattern;
  uint8_t reserved32[8];
  void* pattern_extra;
  uint8_t reserved48[8];
};
static_assert(sizeof(param_matcher) == 56);
static_assert(offsetof(param_matcher, kind) == 0);
static_assert(offsetof(param_matcher, text_len) == 4);
static_assert(offsetof(param_matcher, text) == 8);
static_assert(offsetof(param_matcher, pattern_size) == 16);
static_assert(offsetof(param_matcher, reserved20) == 20);
static_assert(offsetof(param_matcher, pattern) == 24);
static_assert(offsetof(param_matcher, reserved32) == 32);
static_assert(offsetof(param_matcher, pattern_extra) == 40);
static_assert(offsetof(param_matcher, reserved48) == 48);

struct rule;

struct __attribute__((packed)) fp_table {
  rev_ordered_set keys;  // script path endings; "***" is the wildcard key
  rule** buckets;        // bucket_count list heads, or null
  int32_t bucket_count;
  uint8_t reserved36[4];
};
static_assert(sizeof(fp_table) == 40);
static_assert(offsetof(fp_table, keys) == 0);
static_assert(offsetof(fp_table, buckets) == 24);
static_assert(offsetof(fp_table, bucket_count) == 32);
static_assert(offsetof(fp_table, reserved36) == 36);

struct __attribute__((packed)) rule {
  uint64_t id;
  uint64_t info;             // opaque, handed to the caller on a match
  const char* pattern_text;
  int32_t pattern_size;      // > 0 when pattern holds a compiled pattern
  uint8_t reserved28[4];
  void* pattern;
  uint8_t reserved40[8];
  void* pattern_extra;
  uint8_t reserved56[8];
  int32_t fp_mode;
  uint8_t reserved68[4];
  param_matcher param_any;
  param_matcher param0;
  param_matcher param1;
  const char* param_suffix;
  uint64_t param_suffix_len;
  uint32_t script_match;     // ScriptMatchKind
  uint8_t reserved260[4];
  const char* script_suffix;
  uint64_t script_suffix_len;
  int32_t script_pattern_size;
  uint8_t reserved284[4];
  void* script_pattern;
  uint8_t reserved296[24];
  uint32_t mail_check;       // MailCheckKind
  int32_t level;
  uint8_t reserved328[8];
  vrn::stored_map* func_filter;
  uint32_t use_func_filter;
  uint32_t kind;
  uint32_t file_check;       // FileCheckKind
  uint32_t use_suffix_set;
  rev_ordered_set suffix_set;
  fp_table fp;               // the rule's own false-positive table
  rule* next;
  int32_t flags;
  uint8_t first_char;
  uint8_t reserved437[3];
  const char* prefix;
  uint64_t prefix_len;
  uint32_t match_kind;       // MainMatchKind
  uint8_t reserved460[4];
};
static_assert(sizeof(rule) == 464);
static_assert(offsetof(rule, id) == 0);
static_assert(offsetof(rule, info) == 8);
static_assert(offsetof(rule, pattern_text) == 16);
static_assert(offsetof(rule, pattern_size) == 24);
static_assert(offsetof(rule, reserved28) == 28);
static_assert(offsetof(rule, pattern) == 32);
static_assert(offsetof(rule, reserved40) == 40);
static_assert(offsetof(rule, pattern_extra) == 48);
static_assert(offsetof(rule, reserved56) == 56);
static_assert(offsetof(rule, fp_mode) == 64);
static_assert(offsetof(rule, reserved68) == 68);
static_assert(offsetof(rule, param_any) == 72);
static_assert(offsetof(rule, param0) == 128);
static_assert(offsetof(rule, param1) == 184);
static_assert(offsetof(rule, param_suffix) == 240);
static_assert(offsetof(rule, param_suffix_len) == 248);
static_assert(offsetof(rule, script_match) == 256);
static_assert(offsetof(rule, reserved260) == 260);
static_assert(offsetof(rule, script_suffix) == 264);
static_assert(offsetof(rule, script_suffix_len) == 272);
static_assert(offsetof(rule, script_pattern_size) == 280);
static_assert(offsetof(rule, reserved284) == 284);
static_assert(offsetof(rule, script_pattern) == 288);
static_assert(offsetof(rule, reserved296) == 296);
static_assert(offsetof(rule, mail_check) == 320);
static_assert(offsetof(rule, level) == 324);
static_assert(offsetof(rule, reserved328) == 328);
static_assert(offsetof(rule, func_filter) == 336);
static_assert(offsetof(rule, use_func_filter) == 344);
static_assert(offsetof(rule, kind) == 348);
static_assert(offsetof(rule, file_check) == 352);
static_assert(offsetof(rule, use_suffix_set) == 356);
static_assert(offsetof(rule, suffix_set) == 360);
static_assert(offsetof(rule, fp) == 384);
static_assert(offsetof(rule, next) == 424);
static_assert(offsetof(rule, flags) == 432);
static_assert(offsetof(rule, first_char) == 436);
static_assert(offsetof(rule, reserved437) == 437);
static_assert(offsetof(rule, prefix) == 440);
static_assert(offsetof(rule, prefix_len) == 448);
static_assert(offsetof(rule, match_kind) == 456);
static_assert(offsetof(rule, reserved460) == 460);


struct __attribute__((packed)) param_pattern {
  uint8_t reserved0[8];
  void* pattern;
  uint8_t reserved16[8];
  void* pattern_extra;
  uint8_t reserved32[8];
  int32_t pattern_size;
  uint32_t log_mode;  // 1: a match switches the logger to log mode
  param_pattern* next;
};
static_assert(sizeof(param_pattern) == 56);
static_assert(offsetof(param_pattern, reserved0) == 0);
static_assert(offsetof(param_pattern, pattern) == 8);
static_assert(offsetof(param_pattern, reserved16) == 16);
static_assert(offsetof(param_pattern, pattern_extra) == 24);
static_assert(offsetof(param_pattern, reserved32) == 32);
static_assert(offsetof(param_pattern, pattern_size) == 40);
static_assert(offsetof(param_pattern, log_mode) == 44);
static_assert(offsetof(param_pattern, next) == 48);

struct rule_ref;

struct __attribute__((packed)) rule_chain {
  uint32_t chain_id;
  uint8_t reserved4[4];
  const char* name;
  uint8_t reserved16[4];
  uint32_t any_chain;
  rule_ref* rule_refs;
  rule_chain* next;
};
static_assert(sizeof(rule_chain) == 40);
static_assert(offsetof(rule_chain, chain_id) == 0);
static_assert(offsetof(rule_chain, reserved4) == 4);
static_assert(offsetof(rule_chain, name) == 8);
static_assert(offsetof(rule_chain, reserved16) == 16);
static_assert(offsetof(rule_chain, any_chain) == 20);
static_assert(offsetof(rule_chain, rule_refs) == 24);
static_assert(offsetof(rule_chain, next) == 32);

struct __attribute__((packed)) rule_ref {
  rule* target;  // the referenced rule of the copy
  rule_ref* next;
};
static_assert(sizeof(rule_ref) == 16);
static_assert(offsetof(rule_ref, target) == 0);
static_assert(offsetof(rule_ref, next) == 8);

struct __attribute__((packed)) rules_root {
  param_pattern* param_patterns;
  vrn::stored_map func_dict;
  vrn::stored_map domain_map;
  uint8_t reserved72[24];
  rule* rules;
  rule_chain* chains;
  vrn::stored_map letter_names;
  vrn::stored_map whitelist;
  uint8_t reserved176[64];
  vrn::stored_map aux_func_dict;
  fp_table fp;
  uint8_t reserved312[2048];
  uint64_t db_signature;
  rev_ordered_set target_map;
};
static_assert(sizeof(rules_root) == 2392);
static_assert(offsetof(rules_root, param_patterns) == 0);
static_assert(offsetof(rules_root, func_dict) == 8);
static_assert(offsetof(rules_root, domain_map) == 40);
static_assert(offsetof(rules_root, reserved72) == 72);
static_assert(offsetof(rules_root, rules) == 96);
static_assert(offsetof(rules_root, chains) == 104);
static_assert(offsetof(rules_root, letter_names) == 112);
static_assert(offsetof(rules_root, whitelist) == 144);
static_assert(offsetof(rules_root, reserved176) == 176);
static_assert(offsetof(rules_root, aux_func_dict) == 240);
static_assert(offsetof(rules_root, fp) == 272);
static_assert(offsetof(rules_root, reserved312) == 312);
static_assert(offsetof(rules_root, db_signature) == 2360);
static_assert(offsetof(rules_root, target_map) == 2368);

namespace vrn {

using ::fp_table;
using ::param_matcher;
using ::param_pattern;
using ::rule;
using ::rule_chain;
using ::rule_ref;
using ::rules_root;

// Stored kinds. The record fields stay plain 32-bit words: a stored value
// outside these names is read as "no condition" (or, for match_kind, as
// the first-character test), never refused, so the fields are not typed
// with the enums.

// param_matcher::kind.
enum ParamMatchKind : uint32_t {
  kParamNone = 0,
  kParamPrefix = 1,   // the parameter begins with text
  kParamPattern = 2,  // the compiled pattern matches the parameter
};

// rule::script_match.
enum ScriptMatchKind : uint32_t {
  kScriptNone = 0,
  kScriptSuffix = 1,   // the script path ends with script_suffix
  kScriptPattern = 2,  // script_pattern matches the script path
};

// rule::file_check: a rule decided by the file test alone.
enum FileCheckKind : uint32_t {
  kFileCheckNone = 0,
  kFileCheckDanger = 1,            // the danger mark alone
  kFileCheckDangerOrExcluded = 2,  // the danger mark or the exclusion list
};

// rule::match_kind: the rule's main condition on the checked value. Any
// other value compares the value's first byte with first_char.
enum MainMatchKind : uint32_t {
  kMatchPattern = 0,    // the anchored main pattern
  kMatchPrefix = 1,     // the value begins with prefix
  kMatchFirstChar = 2,  // the value's first byte is first_char
};

// rule::mail_check.
enum MailCheckKind : uint32_t {
  kMailCheckNone = 0,
  kMailCheckHeuristic = 1,  // the mail heuristic decides the rule
};

// Bits of rule::flags.
inline constexpr int32_t kRuleFlagTargetMask = 1 | 2 | 4;
inline constexpr int32_t kRuleFlagRequestInit = 8;

// Function descriptor: the 3-byte value of func_dict.
inline constexpr int kFuncDescriptorSize = 3;
inline constexpr int kDescriptorLetter = 0;
inline constexpr int kDescriptorCode = 1;
inline constexpr int kDescriptorParamFlags = 2;

// A rule's own false-positive table counts only when it has buckets.
inline const fp_table* effective_fp_table(const rule* r, const fp_table* global) {
  return r->fp.bucket_count > 0 ? &r->fp : global;
}

// Head of the list of false-positive entries of bucket i, or null.
inline rule* fp_bucket(const fp_table* t, int32_t i) {
  if (t->buckets == nullptr || i < 0 || i >= t->bucket_count) return nullptr;
  rule* head;
  __builtin_memcpy(&head, reinterpret_cast<const char*>(t->buckets) + 8 * static_cast<size_t>(i),
                   sizeof head);
  return head;
}

}  // namespace vrn
