#ifndef VRN_PD_H
#define VRN_PD_H

#include "common.h"

VRN_BEGIN_DECLS

/* A function entry of the mapped pd database (read in place, opaque here). */
typedef struct pd_func_entry pd_func_entry;

/*
 * Replaces the candidate paths of the pd database: the versioned path and the
 * plain path. A null argument leaves that path as it is. Only the pointers are
 * kept: the strings must stay alive while the library may use them. The
 * defaults are "sigs/PA_RULES_VERSION/.rules.v2" and ".rules.v2" in the data
 * directory. Takes effect at the next vrn_pd_database_init.
 */
VRN_API void vrn_pd_set_v2_database_paths(char *versioned_path, char *plain_path);

/*
 * Chooses the newer candidate file (equal seconds: the versioned one), maps it
 * and checks it, then allocates one Hyperscan scratch space for its databases.
 * Returns 1 when a valid file is mapped (also when the scratch could not be
 * allocated for lack of memory: then every scan finds nothing), 0 otherwise.
 * No candidate, or a processor Hyperscan cannot use: 0 with the previous
 * mapping kept. Any other failure: 0 with nothing mapped.
 */
VRN_API int vrn_pd_database_init(void);

/* Frees the scratch, unmaps the file and closes it. Safe to call at any time. */
VRN_API void vrn_pd_database_deinit(void);

/* The 4096-byte buffer holding the path of the rules file chosen last. */
VRN_API const char *vrn_get_current_db_path(void);

/*
 * Writes the three-character info tag of a function entry into out (at least
 * 3 bytes; no terminator is written): the entry's letter, 'd' or '0', and
 * '0', '@' or 'P'. A null argument writes nothing.
 */
VRN_API void vrn_pd_database_make_info(const pd_func_entry *entry, char *out);

/* Stores and returns the database version word (1: pd database mode). */
VRN_API void vrn_set_database_version(int version);
VRN_API int vrn_get_database_version(void);

VRN_END_DECLS

#endif
