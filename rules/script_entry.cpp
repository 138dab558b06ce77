// The current script's whitelist entry and vrn_set_cur_php_fname, which sets
// the name (the request context's), looks the entry up and hands it to the
// request context, where the view of each call reads it.
#include "containers/string_map.h"
#include "context/script.h"
#include "rules/global_copy.h"
#include "rules/whitelist.h"
#include "vrn.h"

namespace {

// The map the host named for the lookup, or null when the entry comes from
// the loaded rules copy's whitelist. Only compared with, never read, unless
// the whitelist module reports that very map as changed.
rules_whitelist_map* cur_whitelist_map = nullptr;

// The map the current entry is looked up in: `map`, or the loaded rules
// copy's whitelist when `map` is null (none when no copy is loaded).
vrn::whitelist_map* entry_map(rules_whitelist_map* map) {
  if (map != nullptr) return vrn::internal_map(map);
  vrn::rules_root* root = vrn::global_copy::root();
  return root != nullptr ? &root->whitelist : nullptr;
}

// The whitelist entry stored under the current name, or null.
const void* find_script_whitelist(rules_whitelist_map* map) {
  vrn::whitelist_map* typed = entry_map(map);
  if (typed == nullptr) return nullptr;
  // The value may lie unaligned in a restored region, so it is copied out.
  void* entry = nullptr;
  if (!vrn::map_load_value(typed, vrn::context::cur_php_fname(), &entry)) return nullptr;
  return entry;
}

// A whitelist map's entries were replaced or released. When it is the map
// the current entry came from, the entry is looked up again, so that it
// never points at bytes that were freed or now hold another record; with
// no name set there is nothing to look up and the entry goes.
void on_whitelist_change(const vrn::whitelist_map* changed) {
  if (changed == nullptr || changed != entry_map(cur_whitelist_map)) return;
  vrn::context::set_cur_script_whitelist(
      vrn::context::cur_php_fname_len() != 0 ? find_script_whitelist(cur_whitelist_map) : nullptr);
}

}  // namespace

extern "C" VRN_API void vrn_set_cur_php_fname(const char* name, rules_whitelist_map* map,
                                              int force) {
  vrn::set_whitelist_change_hook(&on_whitelist_change);
  switch (vrn::context::set_script_name(name, force)) {
    case vrn::context::NameSet::kept:
      return;
    case vrn::context::NameSet::cleared:
      vrn::context::set_cur_script_whitelist(nullptr);
      cur_whitelist_map = nullptr;
      return;
    case vrn::context::NameSet::named:
      cur_whitelist_map = map;
      vrn::context::set_cur_script_whitelist(find_script_whitelist(map));
      return;
  }
}

// The one whitelist test for the current script; the matcher and the
// recognizer apply the same to the view of their call.
extern "C" VRN_API int vrn_is_file_white_listed(uint32_t rule_id) {
  return vrn::whitelist_exempts(vrn::context::cur_script_whitelist(), rule_id) ? 1 : 0;
}
