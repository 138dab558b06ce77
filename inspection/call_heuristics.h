// The call heuristics as the recognizers use them, on the view of the call.
#pragma once

#include "context/call_view.h"

namespace vrn {

// vrn_check_mail_heuristic on the view of the call.
int mail_heuristic(const context::CallView& call, const char* func_name);

}  // namespace vrn
