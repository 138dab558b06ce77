// Internal view of the current script, read by the checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/paths.h"
#include "vrn/map.h"

namespace vrn::context {

constexpr size_t kScriptNameMax = kPathMax;  // buffer size, terminator included

// The cleaned script name (empty text when none is set) and its length.
const char* cur_php_fname();
uint64_t cur_php_fname_len();
// The name exactly as the host passed it (not owned), or null.
const char* cur_php_fname_orig();
// The current script's whitelist entry (owned by the whitelist map it was
// found in), or null; set by the whitelist module whenever it looks the
// entry up, cleared with the name.
const void* cur_script_whitelist();
void set_cur_script_whitelist(const void* entry);

// The three above at once, for the view of a call.
struct ScriptState {
  const char* name;
  uint64_t name_len;
  const char* orig;
  const void* whitelist;
};
ScriptState cur_script_state();

// What set_script_name did with the name.
enum class NameSet {
  kept,     // nothing changed (same name without force, or a "[" name)
  cleared,  // the name was emptied (null name, or a "[" name with force)
  named,    // a new name was set and cleaned
};
// The name part of vrn_set_cur_php_fname: a null name clears; a name that
// begins with "[" is ignored unless force is set and a name is set, which
// it then clears; the same name again is kept unless force is set;
// otherwise the name is copied (cut to kScriptNameMax - 1 bytes) and
// cleaned as vrn_extract_correct_php_script_name does.
NameSet set_script_name(const char* name, int force);

}  // namespace vrn::context
