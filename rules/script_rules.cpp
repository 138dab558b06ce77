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

#include "context/settings.h"
#include "rules/rules_region.h"
#include "util/coding.h"
#include "util/data_dir.h"
#include "util/data_files.h"
#include "util/paths.h"
#include "vrn/dump.h"
#include "vrn/rules.h"
#include "vrn/storage.h"
#include "vrn/util.h"

namespace vrn {
namespace {

// Value of a negative entry in loaded_script_rules and in the caches.
script_rules_entry* const kNegative = reinterpret_cast<script_rules_entry*>(~uintptr_t{0});

struct Cache {
  script_rules_entry* value;
  const void* key;
};

struct State {
  RulesRegion list;  // the script list region; its root is the list map
  char list_path[kPathMax] = {};  // the file it came from
  string_map<script_rules_entry*> loaded{};  // name -> entry or kNegative
  Cache star_cache{};
  Cache script_cache{};
};
State g;

stored_map* script_list_map() { return static_cast<stored_map*>(g.list.root()); }

// data_dir + "/" + the script directory + "/" + base + suffix, appended into a
// zeroed buffer; false when it does not fit with its terminator (a cut path
// could name another file).
bool script_path(char* out, const char* base, const char* suffix) {
  char dir[kPathMax];
  if (!data_path(dir, sizeof dir, data_files::kScriptDir)) return false;
  memset(out, 0, kPathMax);
  size_t remaining = kPathMax;
  vrn_strnadd(out, dir, strlen(dir), kPathMax, &remaining);
  vrn_strnadd(out, "/", 1, kPathMax, &remaining);
  vrn_strnadd(out, base, strlen(base), kPathMax, &remaining);
  vrn_strnadd(out, suffix, strlen(suffix), kPathMax, &remaining);
  return remaining > 0;
}

script_rules_entry* answer(script_rules_entry* v) { return v == kNegative ? nullptr : v; }

// Restores the rules of one script from its files (the mapped dump first);
// null when there are none.
script_rules_entry* load_script(const char* base) {
  char mapped[kPathMax], dump[kPathMax];
  RestorePlan plan;
  plan.kind = RulesRootKind::rule_list;
  if (script_path(mapped, base, data_files::kScriptRulesDumpSuffix)) plan.mapped_path = mapped;
  if (script_path(dump, base, data_files::kScriptRulesSuffix)) plan.dump_path = dump;
  RulesRegion restored;
  bool ok = restored.restore(plan);
  if (!ok) return nullptr;
  auto* e = static_cast<script_rules_entry*>(malloc(sizeof(script_rules_entry)));
  if (e == nullptr) return nullptr;
  e->rules = restored.root();
  e->region = restored.take(&e->release);
  return e;
}

}  // namespace

namespace script_rules {

void release_script_list() {
  g.list.reset();
  g.list_path[0] = '\0';
}
const char* script_list_path() { return g.list_path; }

stored_map* script_list() { return script_list_map(); }
void* script_list_region() { return g.list.region(); }
}  // namespace script_rules
}  // namespace vrn

using namespace vrn;

extern "C" VRN_API void vrn_load_script_rules(void) {
  vrn::context::verdict_inputs_changed();
  char mapped[kPathMax], dump[kPathMax];
  RestorePlan plan;
  plan.kind = RulesRootKind::script_list;
  if (data_path(mapped, sizeof mapped, data_files::kScriptListDump))
    plan.mapped_path = mapped;
  if (data_path(dump, sizeof dump, data_files::kScriptList)) plan.dump_path = dump;
  // The list of an earlier load stays in use when no mapped list is there
  // (the region list is then not read); a mapped list that is there
  // replaces it, even when it is unusable and the region list is read
  // instead, or nothing.
  const bool earlier = g.list.root() != nullptr;
  plan.dump_only_after_mapped = earlier;
  RulesRegion restored;
  restored.restore(plan);
  if (earlier && !restored.mapped_found()) return;
  g.list = static_cast<RulesRegion&&>(restored);
  copy_path(g.list_path, g.list.region() != nullptr ? g.list.last_path() : nullptr);
}

extern "C" VRN_API script_rules_entry* vrn_get_script_rules(const char* name, const void* key) {
  stored_map* list = script_list_map();
  if (list == nullptr || key == nullptr || name == nullptr) return nullptr;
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
  void** slot = map_get(list, name);
  if (slot != nullptr) base = load_ptr(slot);
  script_rules_entry* e = base != nullptr ? load_script(static_cast<const char*>(base)) : nullptr;
  if (e != nullptr) {
    if (map_set(&g.loaded, name, e) != 0) {
      // Not remembered: release it again rather than lose it.
      rules_region_release(e->region, e->release);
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
  vrn::context::verdict_inputs_changed();
  string_map_iterator it = map_iter_();
  while (map_next_(&g.loaded.base, &it) != nullptr) {
    void* v = map_value_(&it);
    script_rules_entry* e = v ? static_cast<script_rules_entry*>(load_ptr(v)) : nullptr;
    if (e == nullptr || e == kNegative) continue;
    rules_region_release(e->region, e->release);
    free(e);
  }
  map_deinit_(&g.loaded.base);
  g.loaded.last_found = nullptr;
  g.star_cache = Cache{nullptr, nullptr};
  g.script_cache = Cache{nullptr, nullptr};
}

extern "C" VRN_API void vrn_free_queue(void) { vrn_reset_script_rules(); }
