/*
 * Supplies the build functions for two kinds of region, a map of script names and a bare rule
 * list, and hands them to RegionWriter for dumping to a path or to bytes. The build functions hold
 * their input by reference, so it must live until the dump call returns.
 */
#include "builder/script_writer.h"

#include <string.h>

namespace vrn::builder {

namespace {

RegionWriter::Build script_list_build(const std::vector<ScriptListEntry>& entries) {
  return [&entries](RegionWriter& w, std::string*) -> void* {
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& e : entries) {
      // The base name goes into the region, and its address becomes the map value as eight raw
      // bytes. For a repeated script, fill_map keeps the last value.
      void* base = e.base_name ? w.str(*e.base_name) : nullptr;
      std::string v(8, '\0');
      memcpy(v.data(), &base, 8);
      values.emplace_back(e.script, v);
    }
    auto* map = static_cast<stored_map*>(w.alloc(sizeof(stored_map)));
    if (map == nullptr || !w.fill_map(map, values)) return nullptr;
    return map;
  };
}

RegionWriter::Build script_rules_build(const std::vector<RuleSpec>& rules) {
  return [&rules](RegionWriter& w, std::string* e) -> void* {
    bool ok = true;
    rule* head = write_rule_list(w, rules, &ok, e);
    // An empty list also gives null but sets no message, so dump takes it as success.
    return ok ? head : nullptr;
  };
}

}  // namespace

bool write_script_list_dump(const std::vector<ScriptListEntry>& entries, const std::string& path,
                            std::string* err) {
  return RegionWriter::dump(script_list_build(entries), path, err);
}

bool write_script_rules_dump(const std::vector<RuleSpec>& rules, const std::string& path,
                             std::string* err) {
  return RegionWriter::dump(script_rules_build(rules), path, err);
}

bool script_list_dump_bytes(const std::vector<ScriptListEntry>& entries, std::string* out,
                            std::string* err) {
  return RegionWriter::dump_bytes(script_list_build(entries), out, err);
}

bool script_rules_dump_bytes(const std::vector<RuleSpec>& rules, std::string* out, std::string* err) {
  return RegionWriter::dump_bytes(script_rules_build(rules), out, err);
}

}  // namespace vrn::builder
