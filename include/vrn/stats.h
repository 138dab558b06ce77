#ifndef VRN_STATS_H
#define VRN_STATS_H

#include "common.h"

VRN_BEGIN_DECLS

/*
 * Timing counters and event counters. All state is process-wide, starts at
 * zero and takes no lock. Time stamps are nanoseconds of the monotonic clock.
 * Timing is active only while both activation switches are non-zero; while it
 * is not, the timing operations change nothing.
 */

/* One slot of a counter table: id 0 marks an empty slot; total in ns. */
typedef struct counter_slot {
  uint32_t id;
  uint64_t total;
} counter_slot;

/* Sets the two activation switches. */
VRN_API void vrn_counter_saver_set_active(int first, int second);
/* 1 when both switches are non-zero, else 0. */
VRN_API int vrn_counter_saver_is_active(void);
/* When active: zeroes both totals, both tables and their item lists. */
VRN_API void vrn_counter_saver_reset(void);
/* When active: writes the current time into *stamp; otherwise leaves it. */
VRN_API void vrn_counter_saver_savetimer(uint64_t *stamp);
/*
 * Adds (now - start) to the rule counter of `id`, claiming a slot on its first
 * count. Returns 1 (also when inactive, counting nothing), or 0 when the
 * table already holds 1024 ids (nothing counted) or for id 0, which is not
 * a valid id.
 */
VRN_API int vrn_counter_saver_add_rule(uint32_t id, uint64_t start);
/* The same on the debug counters. */
VRN_API int vrn_dbgcounter_saver_add_rule(uint32_t id, uint64_t start);
/* When active: adds now - *stamp to the pd total, then *stamp = now. */
VRN_API void vrn_counter_saver_add_pd(uint64_t *stamp);
/* When active: adds now - *stamp to the script total, then *stamp = now. */
VRN_API void vrn_counter_saver_add_script(uint64_t *stamp);
/*
 * When active and 0 <= *position < item count: the slot at that position of
 * the rule item list (first-count order), advancing *position; otherwise
 * null. The slot belongs to the library.
 */
VRN_API counter_slot *vrn_counter_saver_iterate(int *position);
/* When active and 0 <= position < item count: that slot, otherwise null. */
VRN_API counter_slot *vrn_counter_saver_index(int position);
/* As the two above, on the debug counters. */
VRN_API counter_slot *vrn_dbgcounter_saver_iterate(int *position);
VRN_API counter_slot *vrn_dbgcounter_saver_index(int position);
/* Number of rule (debug) counter items, active or not. */
VRN_API int vrn_counter_saver_get_items(void);
VRN_API int vrn_dbgcounter_saver_get_items(void);
/* The script total and the pd total, in ns. */
VRN_API uint64_t vrn_counter_saver_global_counter_get(void);
VRN_API uint64_t vrn_counter_saver_global_counter_in_pd_get(void);
/* Always: writes the current time to *out (when not null) and returns it. */
VRN_API uint64_t vrn_counter_saver_savetimer_alltime(uint64_t *out);
/* Always: now - start, or 0 when start is later than now. */
VRN_API uint64_t vrn_counter_saver_get_differ(uint64_t start);

/* Request start: request starts += 1, packet counter 0 back to 0. */
VRN_API void vrn_packets_stats_rinit(void);
/* One packet sent: packet counters 0 and 1 each += 1. */
VRN_API void vrn_packets_stats_new_sent(void);
/* Number of request starts. */
VRN_API uint64_t vrn_packets_stats_get_rinit_cnt(void);
/* Packet counter 0 (this request) or 1 (since process start); 0 otherwise. */
VRN_API uint64_t vrn_packets_stats_by_id(int index);
/* One connection made: connections += 1. */
VRN_API void vrn_connections_stats_new_conn(void);
/* Number of connections. */
VRN_API uint64_t vrn_connections_stats_get_total(void);

/* Number of inputs the checks could not judge exactly since the process
 * started: pattern runs (pcre_exec) that hit the library's match or
 * recursion limit (the match limit is at least 1,000,000 and grows with the
 * subject, 16 per byte) or whose subject is longer than PCRE takes (2 GiB),
 * and inputs longer than one Hyperscan scan takes (4 GiB). Each takes the
 * answer that refuses, per use:
 * - a signature confirmation, a domain-list confirmation, a rule's main
 *   pattern (a script data pattern included), a parameter or script
 *   pattern of a rule, and a parameter pattern of vrn_param_check: matched,
 *   so padding cannot carry a payload past its signature;
 * - a false-positive pattern: not matched, so it vetoes nothing;
 * - the exclusion-list conditions (a parameter in the exclusion database:
 *   both "excluded" and "not excluded" hold; the script: "not excluded"
 *   holds; the administrator's list, vrn_check_exclude_list: listed): each
 *   condition holds, the way rules that require them refuse;
 * - a parameter or data buffer too long to scan whole: it matches every
 *   signature of the scan (never scanned in part).
 * vrn_last_check_limit_hit tells the host whether the last check met one. */
VRN_API uint64_t vrn_pcre_limit_hits(void);

VRN_END_DECLS

#endif
