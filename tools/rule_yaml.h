// Reading a rule source written in YAML into the compiler's model. Every
// problem of the text (YAML syntax, unknown or repeated fields, wrong types)
// becomes a diagnostic at its line and column; reading goes on after a
// problem so that one run reports all of them.
#pragma once

#include <string>
#include <vector>

#include "builder/rule_source.h"

namespace vrn::tools {

// Reads `text` (the content of a source file). Returns true when the text
// had no problem; the model holds what could be read either way.
bool read_rule_source(const std::string& text, builder::RuleSource* out,
                      std::vector<builder::Diagnostic>* diags);

}  // namespace vrn::tools
