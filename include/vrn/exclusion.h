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
 * status 255. A null pattern fails as one that does not compile ("Can't
 * compile"), a null output path as a file that cannot be written ("Can't
 * write data").
 */
VRN_API void vrn_compile_abs_regex(const char *joined_pattern, const char *output_path, int anchored);

/* Stores the exclusion option (1 at start); the check answers 0 while it is 0. */
VRN_API void vrn_set_exclude_list_opt(int enabled);

/* Records `root` (null: "/"), then loads the compiled exclusion file
 * "pd-combined-compiled" of the data directory when its modification time is
 * newer than that of the file taken up last. An unchanged file costs one
 * stat. A file that cannot be read, or whose content is not a whole compiled
 * pattern, leaves nothing loaded until the file changes again. */
VRN_API void vrn_load_exclude_list(const char *root);

/* Frees the loaded pattern; the stored modification time stays. */
VRN_API void vrn_free_exclude_list(void);

/* 1 when a parameter of the current call (the first ten, resolved against
 * the current script's directory) matches the loaded pattern, else 0. */
VRN_API int vrn_check_exclude_list(void);

VRN_END_DECLS

#endif
