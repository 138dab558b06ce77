// Rule builder: the script list and per-script rule files.
//
// The script list region's pointer 0 is a map from script name (a full
// script path, or "*" for rules that apply to every script) to an 8-byte
// pointer to the NUL-terminated base name of the script's rule files, kept in
// the same region. A script rules region's pointer 0 is the first rule of the
// script's list.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builder/rules_writer.h"

namespace vrn::builder {

struct ScriptListEntry {
  std::string script;                   // script path, or "*"
  std::optional<std::string> base_name; // null stores a null pointer
};

// Region dump of the script list.
bool write_script_list_dump(const std::vector<ScriptListEntry>& entries, const std::string& path,
                            std::string* err = nullptr);

// Region dump of one script's rules (an empty list leaves pointer 0 null).
bool write_script_rules_dump(const std::vector<RuleSpec>& rules, const std::string& path,
                             std::string* err = nullptr);

// The same two region dumps as bytes.
bool script_list_dump_bytes(const std::vector<ScriptListEntry>& entries, std::string* out,
                            std::string* err = nullptr);
bool script_rules_dump_bytes(const std::vector<RuleSpec>& rules, std::string* out,
                             std::string* err = nullptr);

}  // namespace vrn::builder
