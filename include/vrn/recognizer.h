/* The rules copy's recognizer: rule matching, the rules-copy check, target
 * detection, false-positive checks, the function dictionaries and the
 * parameter check. Every operation reads the loaded rules copy and the
 * request context (parameters, current script) in place. */
#ifndef VRN_RECOGNIZER_H
#define VRN_RECOGNIZER_H

#include "common.h"
#include "check.h"
#include "set.h"

VRN_BEGIN_DECLS

/* Records of a loaded rules copy, read in place (opaque here). */
typedef struct rule rule;
typedef struct param_matcher param_matcher;
typedef struct fp_table fp_table;
typedef struct rules_root rules_root;

/* ---- Default recognizer --------------------------------------------------- */

/* Applies one rule to the current call: 1 on a match, 0 not. `value` holds
 * `len` bytes; its first byte may be upper-cased (marking). A null func_name
 * fails the rule's function filter. */
VRN_API int vrn_default_recognizer_rule_match(const rule *r, char *value, size_t len,
                                              const char *func_name);
/* The first rule of the current script's rules (then of the rules for every
 * script) that matches, or null. */
VRN_API const rule *vrn_script_default_recognizer(const char *func_name, char *value, size_t len);
/* Judges the current call against the chains of the rules copy, then the
 * script rules; fills `res`. `context` is not read. */
VRN_API void vrn_check_chain(void *context, check_result *res, int log_fallback,
                             const char *func_name, char *value, size_t len, int min_level,
                             int chain_id);
/* 1 when parameter `index` of the current call meets the matcher's
 * condition (or the matcher has none), else 0. */
VRN_API int vrn_precheck_param_fop(const param_matcher *matcher, int index);
/* 1 when the current script meets the rule's script condition (or the rule
 * has none), else 0. */
VRN_API int vrn_precheck_script_ext(const rule *r);

/* ---- Target detection and false positives --------------------------------- */

/* 1 when `path`, resolved against the current script's directory, or its
 * directory ends with a member of `set`; 0 otherwise or for a null argument. */
VRN_API int vrn_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set);
/* 1 when a parameter of the current call (longer than 4 bytes) is a target
 * of the rules copy's target set, else 0. */
VRN_API int vrn_target_fpa_postivie_detection_by_map_reverse(void);
/* 1 when `value` (`len` bytes, may be null) is a known false positive for
 * the current script in `table`; `use_wildcard` lets the "***" bucket
 * answer for a script without a bucket of its own. */
VRN_API int vrn_check_fp_inner(const char *value, int len, int use_wildcard, const fp_table *table);
/* vrn_check_fp_inner against the rules copy's global table; 0 without one. */
VRN_API int vrn_check_fp(const char *value, int len, int use_wildcard);

/* ---- Function dictionaries and the parameter check ------------------------ */

/* Copies the 3-byte descriptor of function `name` into out[0..2] (no
 * terminator) and returns out; null (out untouched) when the function is
 * not hooked or no dictionary is loaded. */
VRN_API char *vrn_is_function_hooked(const char *name, char *out);
/* Byte 2 of a descriptor, as a signed char, minus '0'. */
VRN_API int vrn_get_params_flags(const char *descriptor);
/* 1 when no function dictionary is loaded or "eval" is in it, else 0. */
VRN_API int vrn_is_eval_in_func_list(void);
/* The root record of the loaded rules copy, or null. */
VRN_API rules_root *vrn_get_global_data(void);
/* Bit 0 set, the low 8 bits of a in bits 16-23, of b in bits 24-31. */
VRN_API uint32_t vrn_make_anyop_old(int a, int b);
/* Listings of the dictionaries and chains on standard output. */
VRN_API void vrn_print_func_dict_letter(void);
VRN_API void vrn_print_func_dict(void);
VRN_API void vrn_print_groups_dict(void);
/* Tests the current call's parameters against the rules copy's parameter
 * patterns (flags bit 0x4) and domain map (bit 0x2); on a hit upper-cases
 * *letter. The second argument is not read. */
VRN_API void vrn_param_check(char *letter, int64_t unused, int flags);

VRN_END_DECLS

#endif
