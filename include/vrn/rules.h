/* Rules loading: the global rules copy (or pd database mode), its release,
 * the signature number of the rules in use, and the per-script rules. */
#ifndef VRN_RULES_H
#define VRN_RULES_H

#include "common.h"

VRN_BEGIN_DECLS

/* Arguments of vrn_make_global_copy. */
typedef struct global_copy_options {
  /* When not null: restore the rules from this region dump file, under the
   * shared lock; no pd database and no choice of files. */
  const char *dump_path;
  /* When not null and not beginning with "-1": the application whose own
   * whitelist file "applications/<name>_rules_whitelist" is read. */
  const char *app_name;
} global_copy_options;

/* Results of vrn_make_global_copy. */
enum {
  VRN_COPY_LOADED = 0,
  VRN_COPY_NO_LOCK_FILE = 1,
  VRN_COPY_NOTHING_RESTORED = 2,
  VRN_COPY_NO_ROOT = 3,
  VRN_COPY_LOCK_FAILED = 4
};

/* Loads the rules: the pd database when one maps, else the global rules copy
 * from the newer installed ".rules" (or its ".rulesdump" when at least as
 * new); then the whitelist and the script list. options may be null.
 * Returns 0 loaded; 1 dump_path given and the lock file does not open;
 * 2 nothing restored (everything is released); 3 the restored rules have no
 * root (everything is released); 4 dump_path given and the lock failed.
 * A copy loaded earlier is not released: call vrn_free_global_copy first. */
VRN_API int vrn_make_global_copy(const global_copy_options *options);

/* Why the last vrn_make_global_copy, or the last vrn_pd_database_init called
 * on its own, loaded nothing or fell back: one line for the host's log that
 * names the file and the cause, for example "data directory D: No such file
 * or directory", "data directory D is empty", "rules F: cannot open:
 * Permission denied", "rules F: damaged: checksum mismatch", "pd database F:
 * damaged: shorter than the header", "lock file F: cannot open: ...". The
 * empty text after a load that succeeded (and before any load). The text is
 * owned by the library and stays valid until the next load; never null. */
VRN_API const char *vrn_last_load_error(void);

/* The files the rules in use were loaded from, for a host that watches them
 * for a reload: how many (0 when nothing is loaded), and the path of file i
 * (0 <= i < count; null otherwise), in this order: the rules themselves
 * (the pd database, or the rules copy's mapped dump or region dump, the one
 * that was restored), the whitelist file when one was read, the script
 * list (its mapped or region dump) when one is loaded. Per-script rule
 * files, read on first use, are not listed. Paths are absolute when the
 * data directory is, and owned by the library until the next load or
 * vrn_free_global_copy. */
VRN_API int vrn_rule_file_count(void);
VRN_API const char *vrn_rule_file_path(int i);

/* Releases the whitelist map, the rules copy, the script rules, the script
 * list and the pd database. Safe to call at any time. */
VRN_API void vrn_free_global_copy(void);

/* Signature number of the rules in use: the pd database header's sig
 * (sign-extended) when one is mapped, else the rules copy's db_signature,
 * else 0. */
VRN_API int64_t vrn_get_current_db_sig(void);

/* Number of rules in use: the rule records of every function entry of the
 * mapped pd database (the request-start and open entries included), else
 * the rules of the loaded rules copy's list, else 0. Per-script rules are
 * not counted. */
VRN_API size_t vrn_get_rule_count(void);

/* Rules of one script, restored from its rule files on first use: the first
 * rule of its list, the region that holds it and the region's release
 * operation. Owned by the library until vrn_reset_script_rules. */
typedef struct script_rules_entry {
  void *rules;
  void *region;
  void (*release)(void *region);
} script_rules_entry;

/* (Re)loads the script list "autorules.slistdump" (or "autorules.slist").
 * Called by vrn_make_global_copy after every successful load. */
VRN_API void vrn_load_script_rules(void);

/* The rules of script `name` ("*": the rules for every script), loaded on
 * first use, or null when it has none (remembered until the next reset).
 * `key` identifies the caller's current script: while it stays the same,
 * the last answer for "*" and for any other name is returned from a
 * one-entry cache, whatever the name. Null name or key: null. */
VRN_API script_rules_entry *vrn_get_script_rules(const char *name, const void *key);

/* Releases every loaded script rules region and entry, forgets the negative
 * answers and clears both caches. The script list stays. */
VRN_API void vrn_reset_script_rules(void);
/* The same as vrn_reset_script_rules. */
VRN_API void vrn_free_queue(void);

VRN_END_DECLS

#endif
