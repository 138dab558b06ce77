// The text behind vrn_last_load_error.
#include "pd/load_error.h"

#include <stdarg.h>
#include <stdio.h>

#include "util/paths.h"
#include "vrn.h"

namespace vrn::load_error {
namespace {
// Room for two full paths and the words around them.
char g_text[2 * kPathMax + 256];
}  // namespace

void set(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(g_text, sizeof g_text, fmt, ap) < 0) g_text[0] = '\0';
  va_end(ap);
}

void clear() { g_text[0] = '\0'; }

const char* text() { return g_text; }

}  // namespace vrn::load_error

extern "C" VRN_API const char* vrn_last_load_error(void) { return vrn::load_error::text(); }
