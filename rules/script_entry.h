// The current script's whitelist entry: found under the current script's
// name (context/script.h) in the map the host named, or in the loaded rules
// copy's whitelist, whenever the name is set; looked up again whenever that
// map's entries change.
#pragma once

namespace vrn::script_entry {

// The entry (owned by the whitelist map it was found in), or null.
const void* cur_script_whitelist();

}  // namespace vrn::script_entry
