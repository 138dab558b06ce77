#ifndef VRN_EXCLUSION_H
#define VRN_EXCLUSION_H

#include "common.h"

VRN_BEGIN_DECLS

/*
 * Compiles joined_pattern with PCRE (no options, default tables) and writes
 * the compiled block to output_path with mode 0644, replacing the old file
 * atomically. When the command set a test subject, also tries it against the
 * pattern (anchored when `anchored` is nonzero) and prints "<subject> match"
 * or "<subject> no match" on standard output. Returns only on success; on any
 * failure it prints its message on standard error and ends the process with
 * status 255.
 */
VRN_API void vrn_compile_abs_regex(const char *joined_pattern, const char *output_path, int anchored);

VRN_END_DECLS

#endif
