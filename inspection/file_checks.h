// The file checks as the recognizers use them, on the view of the call.
#pragma once

#include "context/call_view.h"

namespace vrn {

// The danger-mark test of a call: a malware directory is configured, a
// script is set, and some parameter of at least one byte names a file
// marked as dangerous (tested in parameter order, up to the first mark).
bool some_param_marked_dangerous(const context::CallView& call);

}  // namespace vrn
