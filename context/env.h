// Internal parts of the server-variable collection, for the host-facing
// operations and the tests.
#pragma once

#include <stddef.h>

namespace vrn::context {

// Empties the server-variable list and fills it from an environment file in
// the "/proc/self/environ" format (entries ended by zero bytes) at `path`.
// vrn_init_global_server uses it with "/proc/self/environ" when the process
// has no environment vector; the path is never taken from the environment.
void fill_global_server_from_file(const char* path);

}  // namespace vrn::context
