// The call heuristics as the recognizers use them, on the view of the call.
#pragma once

#include "context/call_view.h"

namespace vrn {

// vrn_check_mail_heuristic on the view of the call.
int mail_heuristic(const context::CallView& call, const char* func_name);

// 1 when the call connects to port 25, read exactly as the mail heuristic
// reads the port (fsockopen, pfsockopen, socket_connect and
// stream_socket_client); 0 otherwise, and for mail() itself. Which host it
// connects to is left to the rules.
int smtp_port_heuristic(const context::CallView& call, const char* func_name);

}  // namespace vrn
