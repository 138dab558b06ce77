// Printing what an installed rule file holds, for people: a pd database
// (header, template, entries with their exceptions and rules, masks with
// the names of their bits where the file's names block or the matcher's
// fixed condition bits give them, confirmation records), a rules whitelist,
// or a rules region (region dump or mapped dump: the rules and chains of a
// rules copy, a script rule list, or a script list).
#pragma once

#include <stdio.h>

#include <string>

namespace vrn::tools {

// Prints the file at `path` to `out`. Returns false with a message in *err
// when the file cannot be read, is of no kind it knows, or is a pd database
// the library's loader refuses (the message names the reason); a damaged
// file is printed as far as it is sound, with a line saying where it stops.
bool dump_rule_file(const std::string& path, FILE* out, std::string* err);

}  // namespace vrn::tools
