// Script list and lazily loaded per-script rules.
//
// The script list maps a script name to the base name of its rule files in
// "phpvarnoth.compiled.rules/": base + ".sruledump" (mapped dump, tried
// first) and base + ".srule" (region dump). Each script's rules are restored
// the first time it is asked for and kept until vrn_reset_script_rules; a
// script without usable rules gets a negative entry (-1) that stands until
// then as well. Two one-entry caches keyed by the caller's current-script
// pointer answer repeated lookups without touching the maps.
#include "rules/script_rules.h"

#include <stdlib.h>
#include <string.h>

#include "rules/region_bounds.h"
#include "shared-storage/dumper/dump_key.h"
#include "util/coding.h"
#include "util/data_dir.h"
#include "vrn/dump.h"
#include "vrn/rules.h"
#include "vrn/storage.h"
#include "vrn/util.h"

namespace vrn {
namespace {

constexpr size_t kPathMax = 4096;
const char kScriptDir[] = "phpvarnoth.compiled.rules/";

// Value of a negative entry in loaded_script_rules and in the caches.
script_rules_entry* const kNegative = reinterpret_cast<script_rules_entry*>(~uintptr_t{0});

struct Cache {
  script_rules_entry* value;
  const void* key;
};

struct State {
  stored_map* script_list;
  void* script_list_region;
  brp_region_release script_list_release;
  string_map<script_rules_entry*> loaded;  // name -> entry or kNegative
  Cache star_cache;
  Cache script_cache;
};
State g;

void release_free(void* region) { free(region); }

// data_dir + "/phpvarnoth.compiled.rules/" + base + suffix, appended into a
// zeroed buffer; false when it does not fit with its terminator (a cut path
// could name another file).
bool script_path(char* out, const char* base, const char* suffix) {
  char dir[kPathMax];
  if (!data_path(dir, sizeof dir, kScriptDir)) return false;
  memset(out, 0, kPathMax);
  size_t remaining = kPathMax;
  vrn_strnadd(out, dir, strlen(dir), kPathMax, &remaining);
  vrn_strnadd(out, base, strlen(base), kPathMax, &remaining);
  vrn_strnadd(out, suffix, strlen(suffix), kPathMax, &remaining);
  return remaining > 0;
}

script_rules_entry* answer(script_rules_entry* v) { return v == kNegative ? nullptr : v; }

script_rules_entry* make_entry(void* rules, void* region, brp_region_release release) {
  auto* e = static_cast<script_rules_entry*>(malloc(sizeof(script_rules_entry)));
  if (e == nullptr) return nullptr;
  e->rules = rules;
  e->region = region;
  e->release = release;
  return e;
}

// Pointer 0 of a restored script rules region when it heads a list of rules
// that lie inside the region and that ends; null when there is none or the
// list is damaged (a mapped dump carries no checksum). The recognizer walks
// this list on every check.
void* rule_list_root(void* region, bool mapped) {
  RegionBounds b = region_bounds(region, mapped);
  void* first = region_root(region, b);
  const size_t max = (b.hi - b.lo) / sizeof(rule) + 1;
  size_t n = 0;
  for (const rule* r = static_cast<const rule*>(first); r != nullptr; r = r->next) {
    if (!b.holds(r, sizeof *r) || ++n > max) return nullptr;
  }
  return first;
}

// Restores the rules of one script from its files; null when there are none.
script_rules_entry* load_script(const char* base) {
  char path[kPathMax];
  if (script_path(path, base, ".sruledump")) {
    brp_region_release release = nullptr;
    void* region = brp_restore_mmap_dump(path, &release);
    void* first = region ? rule_list_root(region, true) : nullptr;
    if (first != nullptr) {
      script_rules_entry* e = make_entry(first, region, release);
      if (e != nullptr) return e;
    }
    if (region != nullptr && release != nullptr) release(region);
  }
  if (script_path(path, base, ".srule")) {
    void* region = brp_restore_dump(path, rules_dump_key);
    void* first = region ? rule_list_root(region, false) : nullptr;
    if (first != nullptr) {
      script_rules_entry* e = make_entry(first, region, release_free);
      if (e != nullptr) return e;
    }
    free(region);
  }
  return nullptr;
}

}  // namespace

namespace script_rules {

void release_script_list() {
  if (g.script_list_region != nullptr && g.script_list_release != nullptr)
    g.script_list_release(g.script_list_region);
  g.script_list_region = nullptr;
  g.script_list_release = nullptr;
  g.script_list = nullptr;
}

stored_map* script_list() { return g.script_list; }

}  // namespace script_rules
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API void vrn_load_script_rules(void) {
  char path[kPathMax];
  brp_region_release release = nullptr;
  void* region = nullptr;
  if (data_path(path, sizeof path, "phpvarnoth.compiled.rules/autorules.slistdump"))
    region = brp_restore_mmap_dump(path, &release);
  if (region == nullptr) {
    if (g.script_list != nullptr) return;  // keep the list of the earlier load
  } else {
    // A mapped list replaces the list of an earlier load, its region with it,
    // even when it has no root and the region list is tried instead.
    script_rules::release_script_list();
    auto* list = static_cast<stored_map*>(region_root(region, region_bounds(region, true)));
    if (list != nullptr) {
      g.script_list_region = region;
      g.script_list_release = release;
      g.script_list = list;
      return;
    }
    if (release != nullptr) release(region);
  }
  if (!data_path(path, sizeof path, "phpvarnoth.compiled.rules/autorules.slist")) return;
  region = brp_restore_dump(path, rules_dump_key);
  if (region == nullptr) return;
  auto* list = static_cast<stored_map*>(region_root(region, region_bounds(region, false)));
  if (list == nullptr) {
    free(region);
    return;
  }
  g.script_list_region = region;
  g.script_list_release = release_free;
  g.script_list = list;
}

extern "C" VRN_API script_rules_entry* vrn_get_script_rules(const char* name, const void* key) {
  if (g.script_list == nullptr || key == nullptr || name == nullptr) return nullptr;
  Cache& cache = strcmp(name, "*") == 0 ? g.star_cache : g.script_cache;
  if (cache.key != nullptr && cache.key == key) return answer(cache.value);
  cache.key = key;

  script_rules_entry* known = nullptr;
  if (map_load_value(&g.loaded, name, &known)) {
    cache.value = known;
    if (known != nullptr) return answer(known);
  } else {
    cache.value = nullptr;
  }

  void* base = nullptr;
  void** slot = map_get(g.script_list, name);
  if (slot != nullptr) base = load_ptr(slot);
  script_rules_entry* e = base != nullptr ? load_script(static_cast<const char*>(base)) : nullptr;
  if (e != nullptr) {
    if (map_set(&g.loaded, name, e) != 0) {
      // Not remembered: release it again rather than lose it.
      if (e->region != nullptr && e->release != nullptr) e->release(e->region);
      free(e);
      cache.value = nullptr;
      return nullptr;
    }
    cache.value = e;
    return e;
  }
  cache.value = kNegative;
  map_set(&g.loaded, name, kNegative);
  return nullptr;
}

extern "C" VRN_API void vrn_reset_script_rules(void) {
  string_map_iterator it = map_iter_();
  while (map_next_(&g.loaded.base, &it) != nullptr) {
    void* v = map_value_(&it);
    script_rules_entry* e = v ? static_cast<script_rules_entry*>(load_ptr(v)) : nullptr;
    if (e == nullptr || e == kNegative) continue;
    if (e->region != nullptr && e->release != nullptr) e->release(e->region);
    free(e);
  }
  map_deinit_(&g.loaded.base);
  g.loaded.last_found = nullptr;
  g.star_cache = Cache{nullptr, nullptr};
  g.script_cache = Cache{nullptr, nullptr};
}

extern "C" VRN_API void vrn_free_queue(void) { vrn_reset_script_rules(); }
