/* Verdicts: the check result record, the signature checks of the pd
 * database, the request-init check and the enumeration of inspected
 * functions. */
#ifndef VRN_CHECK_H
#define VRN_CHECK_H

#include "common.h"
#include "pd.h"

VRN_BEGIN_DECLS

/* Verdict codes of check_result.verdict. */
enum {
  VRN_VERDICT_NONE = 0,
  VRN_VERDICT_LOG = 2,      /* no rule matched; the log fallback was asked for */
  VRN_VERDICT_COMMON = 4,   /* a rule matched */
  VRN_VERDICT_INTERNAL = 5  /* a rule matched that the host must not act on */
};

/* The verdict record every check fills. Owned by the caller; every check but
 * vrn_pd_database_check_rinit zeroes it first. */
typedef struct check_result {
  uint32_t found;          /* 1 when the record carries a verdict */
  uint32_t verdict;        /* VRN_VERDICT_* */
  uint32_t rule_id;        /* low 32 bits of the matched rule's id, else 0 */
  uint32_t reserved;       /* 0 on return */
  const void *rule_info;   /* the matched rule's info (into the loaded rules), or null */
  const char *recognizer;  /* "Common recognizer", "Internal recognizer",
                              "Log recognizer", or null */
  uint32_t mode;           /* VRN_MODE_* */
} check_result;

/* 1 when a pattern run of the last check (vrn_pd_database_check,
 * vrn_pd_database_check_rinit, vrn_check_chain, vrn_check_chain_rinit) hit
 * the library's match or recursion limit, else 0; reset when each check
 * starts. Such a run decides its condition the way that refuses (see
 * vrn_pcre_limit_hits), so a host logs the verdict as one taken on an input
 * too costly to judge exactly. */
VRN_API int vrn_last_check_limit_hit(void);

/* Mode values of check_result.mode. */
enum {
  VRN_MODE_DEFAULT = 0,    /* no mode of its own */
  VRN_MODE_FILE = 1,       /* a rule of kind 1 or of id 80000..119999 */
  VRN_MODE_FILE_TEST = 2   /* the rule depends on the file test (not kind 4) */
};

/* Ids of the rule counters (vrn_counter_saver_*) the checks add to besides
 * the rules' own: the request-init check, and a call's check under 400 plus
 * the signed letter of its function entry. */
enum {
  VRN_COUNTER_REQUEST_INIT = 301,
  VRN_COUNTER_CALL_BASE = 400
};

/* 0 when res->verdict is VRN_VERDICT_INTERNAL, otherwise `action`. */
VRN_API int vrn_result_action(const check_result *res, int action);

/* Judges the current call (parameters and current script set) against a
 * function entry of the loaded pd database (one handed out by the
 * enumerations below). `data` is the call's data buffer of `length` bytes;
 * when the script rules are consulted its first byte may be upper-cased.
 * Rules below min_level are skipped; chain_id 0 selects only the chains
 * that take part in every search. Fills `res`. */
VRN_API void vrn_pd_database_check(check_result *res, const pd_func_entry *entry, char *data,
                                   uint64_t length, int log_fallback, int32_t min_level,
                                   uint32_t chain_id);

/* The pd database half of the request-init check: 0 when no pd database is
 * mapped, else 1 (with a match written into `res`, which is neither zeroed
 * nor finished here). */
VRN_API int vrn_pd_database_check_rinit(check_result *res, int32_t min_level, uint32_t chain_id,
                                        const char *data, uint64_t length);

/* Judges the request at its start: the pd database's request-init entry
 * when a pd database is mapped, else the request-init rules of the rules
 * copy, with `target_text` handed to target detection. Fills `res`. */
VRN_API void vrn_check_chain_rinit(check_result *res, int log_fallback, int32_t min_level,
                                   uint32_t chain_id, const char *target_text);

/* Callback of the enumerations: function name (null for a pd entry without
 * one), dictionary descriptor or null, hooked flag, second-dictionary flag,
 * and the pd entry (null when the name came from the dictionaries). Entry
 * pointers stay valid until the pd database is loaded again or released. */
typedef void (*vrn_func_callback)(const char *name, const char *descriptor, int hooked,
                                  int second, const pd_func_entry *entry);

/* Reports the open entry and then every entry of the pd database. Returns 0
 * when no pd database is mapped, else 1. */
VRN_API int vrn_pd_database_func_foreach(vrn_func_callback callback);

/* The pd database's entries when one is mapped (returns 1), else the
 * functions of the rules copy's dictionaries (returns 0). */
VRN_API int vrn_func_foreach(vrn_func_callback callback);

VRN_END_DECLS

#endif
