/*
 * Log lines: one line in PHP's log for what an administrator must see (a
 * refusal logged but not enforced, inspection switched off or on, a bad
 * setting), copied into the library's debug log when one is set.
 */
#include "vrn_host.h"

#include <stdarg.h>

/* One line in PHP's log (and in the debug log when one is set). */
void vrn_log(const char *fmt, ...) {
  char *msg = NULL;
  va_list ap;
  va_start(ap, fmt);
  vspprintf(&msg, 0, fmt, ap);
  va_end(ap);
  if (msg == NULL) return;
  php_log_err(msg);
  if (VRN_G(debug_log) != NULL && VRN_G(debug_log)[0] != '\0')
    vrn_write_debug_log(VRN_G(debug_log), 1, "%s", msg);
  efree(msg);
}
