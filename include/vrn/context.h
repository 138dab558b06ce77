#ifndef VRN_CONTEXT_H
#define VRN_CONTEXT_H

#include "common.h"
#include "map.h"
#include "whitelist.h"

VRN_BEGIN_DECLS

/* ---- Call parameters ------------------------------------------------------
 * The parameter table holds up to 10 values of the intercepted call, each at
 * most 1024 characters, laid out as "PHPFP_A=value" ... "PHPFP_J=value". It
 * is process-wide; the host clears and fills it for each call.
 */

/*
 * Records the next parameter: `value` holds `len` bytes (zero bytes
 * allowed). The table entry takes the table's form: a `len` of at most 1024
 * copies up to len + 1 bytes of `value` (stopping after its first zero byte,
 * zero-filling the rest) and records `len`; a longer one keeps 1024 bytes
 * and records 1023. The checks judge the whole value all the same: one the
 * table does not hold whole (longer than 1024 bytes or holding a zero byte)
 * is copied whole into a per-call store that the library reuses from call
 * to call, so the caller may free `value` as soon as this returns. Returns
 * 0, or -1 when 10 parameters are already recorded or the copy could not
 * be allocated (nothing is recorded then). The three forms are the same.
 */
VRN_API int vrn_add_func_param_new(const char *value, uint64_t len);
VRN_API int vrn_add_func_param_value_new(const char *value, uint64_t len);
VRN_API int vrn_add_func_param_value_add_new(const char *value, uint64_t len);
/*
 * As vrn_add_func_param_new, but the value is lent, not copied: the library
 * reads `value` in place until the table is cleared
 * (vrn_free_func_params_new), so the caller keeps its `len` bytes, and a
 * zero byte right after them, alive and unchanged until then (a PHP
 * string's buffer does both). Nothing is copied when it is added: the
 * checks read the value where it lies, and its table entry (the 1024-byte
 * form above) is written only when something reads the table
 * (vrn_get_params_new, vrn_get_params_index_new, vrn_get_params_new_raw,
 * vrn_print_params_new), with the same text and length an add of the copy
 * would have given. A hooked call whose check reads only what it scans
 * thus costs no table copy. Measured, recording a 1 MiB value costs about
 * 25 us copied and 20 ns lent; a null `value` is recorded as by
 * vrn_add_func_param_new.
 */
VRN_API int vrn_add_func_param_lent(const char *value, uint64_t len);
/*
 * Records the next parameter as the decimal text of `value` ("-12", "64"),
 * the text a host prints for an integer argument. The text is made only
 * when a check reads this parameter or something reads the table (as for
 * a lent value), so a check whose function entry never looks at it does not
 * format it. Returns 0, or -1 when 10 parameters are already recorded.
 */
VRN_API int vrn_add_func_param_int(int64_t value);
/* Empties the table (the count goes to 0; old texts stay until overwritten)
 * and releases the lent values; the per-call store is kept for the next
 * call unless it grew past 1 MiB. */
VRN_API void vrn_free_func_params_new(void);
/*
 * Walks the table: the value of parameter *iter with its recorded length in
 * *len_out, advancing *iter; past the end (or for a negative *iter) sets
 * *iter to -1 and *len_out to 0 and returns null. The text belongs to the
 * library and is valid until the next add.
 */
VRN_API const char *vrn_get_params_new(int *iter, int *len_out);
/* As vrn_get_params_new without advancing *index. */
VRN_API const char *vrn_get_params_index_new(int *index, int *len_out);
/* Number of recorded parameters, 0 to 10. */
VRN_API int vrn_get_params_new_numb(void);
/* Whole entry i, prefix and value ("PHPFP_C=..." for 2), or null. */
VRN_API const char *vrn_get_params_new_raw(int i);
/* Writes "FUNC PARAMS name:v1,v2,...," as one line to the debug log of
 * `log_path`; nothing when log_path is null or the table is empty. */
VRN_API void vrn_print_params_new(const char *func_name, const char *log_path);

/* A caller-owned list of heap copies of values; all zero is an empty list. */
typedef struct func_param_node {
  char *value;                  /* owned copy, cut to `limit` characters */
  char *extra;                  /* owned copy of a second text, or null */
  int position;                 /* 1 for the first node, then one more each */
  struct func_param_node *next; /* following node, or null */
  int limit;                    /* the cut length used for `value` */
} func_param_node;

typedef struct func_param_list {
  func_param_node *head;
  func_param_node *tail;
  int count;
  int failed; /* set to 1 when an add ran out of memory; never cleared here */
} func_param_list;

/*
 * Appends a copy of the first `max` (at most 1024) characters of `value` (a
 * null value counts as empty; a negative max as 0). Returns 0, or -1 when
 * memory ran out (then `failed` is set) or `list` is null.
 */
VRN_API int vrn_add_func_param(func_param_list *list, const char *value, int max);
/* The same; `unused` is not read. */
VRN_API int vrn_add_func_param_value(func_param_list *list, const char *value, int64_t unused,
                                     int max);
/* The same, also keeping a whole copy of `extra` when it is not null. */
VRN_API int vrn_add_func_param_value_add(func_param_list *list, const char *value,
                                         const char *extra, int max);
/* Releases every node; the list is then empty (`failed` is left as it was). */
VRN_API void vrn_free_func_params(func_param_list *list);
/* Writes the list as vrn_print_params_new writes the table. */
VRN_API void vrn_print_params(const func_param_list *list, const char *func_name,
                              const char *log_path);

/* ---- Server variables and environment ------------------------------------ */

/* Refills the server-variable list with the environment entries whose names
 * are in the saved-name set, from the environment vector or, when the
 * process has none, from "/proc/self/environ". */
VRN_API void vrn_init_global_server(void);
/* Empties the server-variable list. */
VRN_API void vrn_init_global_server_no_env(void);
VRN_API void vrn_clean_global_server(void);
/* Appends `text` to the list as vrn_add_func_param does. */
VRN_API void vrn_add_value_to_global_server(const char *text, int max);
/* The server-variable list; it belongs to the library. */
VRN_API func_param_list *vrn_get_global_server(void);
/* The member of the saved-name set equal to the `len` bytes at `name`, or
 * null. The text belongs to the library. */
VRN_API const char *vrn_env_filter_check(const char *name, uint32_t len);
/* 1 when the name of the environment entry (up to its first "=" within
 * `len` bytes) is in the saved-name set, else 0. */
VRN_API int vrn_need_save_env_variable(const char *entry, int len);
/* CRC-8 (polynomial 0x31, initial 0xFF, no reflection, no final XOR). */
VRN_API uint8_t vrn_env_gencrc(const char *text);
/* A heap copy (caller frees) of the variable `name` when it is set, not empty
 * and made only of letters, digits, "-" and "_"; otherwise a copy of a
 * non-empty `fallback`; otherwise null. */
VRN_API char *vrn_getenv(const char *name, const char *fallback);

/* ---- Current script, prepared buffer, call queue ------------------------- */

/*
 * Sets the running script. `name` is kept by pointer (the host keeps it alive
 * while set) and copied, at most 4095 characters, then cleaned as
 * vrn_extract_correct_php_script_name does. Null clears the script; a name
 * beginning with "[" clears it only with `force` set, otherwise it is
 * ignored; without `force` the same cleaned name is not set again. The
 * script's whitelist entry is looked up in `map` (vrn/whitelist.h) or, when
 * `map` is null, in the loaded rules copy's whitelist; it is looked up again
 * whenever that map is read into or released, so it never outlives it.
 */
VRN_API void vrn_set_cur_php_fname(const char *name, rules_whitelist_map *map, int force);
/* Empties the script name (the whitelist entry stays). */
VRN_API void vrn_free_cur_php_fname(void);
/* The cleaned script name; the empty text when none is set. */
VRN_API const char *vrn_get_cur_php_fname(void);
/* Cuts a "(line) : description" suffix from `name` in place. */
VRN_API void vrn_extract_correct_php_script_name(char *name);

/* Empties the prepared buffer (100 slots of up to 4095 characters). */
VRN_API void vrn_clear_prepared_buffer(void);
/* Adds a request text (up to 80 texts): 1 added, 0 null text, -1 full. */
VRN_API int vrn_add_prepared_buffer_req_data(const char *text);
/* Records the current count as the fixed part. */
VRN_API void vrn_fix_prepared_buffer(void);
/* Adds a dynamic text (up to 100 texts): 1 added, 0 null text, -1 full. */
VRN_API int vrn_add_prepared_buffer_dyn_data(const char *text);
/* Drops every text added since the last fix. */
VRN_API void vrn_restore_buffer_for_dynamic(void);
/* The count recorded by the last fix (0 when none). */
VRN_API int vrn_is_prepared_buffer_fixed(void);
/* Number of texts held. */
VRN_API int vrn_prepared_buffer_length(void);
/* Text i (owned by the library), or null when i is out of range. */
VRN_API const char *vrn_prepared_buffer_get(int i);

/*
 * The call queue: the one-character codes of recent calls, newest first,
 * each followed by "|", at most 512 entries. Initialise it before any other
 * queue operation; a repeat of the newest code is added only when at least
 * `repeat_limit` other operations passed since the last add.
 */
VRN_API void vrn_queue_buffer_init(uint64_t repeat_limit);
/* Counts one other operation. */
VRN_API void vrn_queue_buffer_anyop(void);
/* Adds a code in front (ignored before vrn_queue_buffer_init). */
VRN_API void vrn_queue_buffer_add(char code);
/* The queue text (owned by the library); null before initialisation. */
VRN_API const char *vrn_queue_buffer_string(void);
/* Upper-cases the newest code. */
VRN_API void vrn_queue_buffer_uppercase_last(void);
/* Length of the queue text. */
VRN_API uint64_t vrn_queue_buffer_string_len(void);

/* ---- Settings and debug log ---------------------------------------------- */

/* Sets the malware directory; the host keeps `path` alive while it is set.
 * Closes the previous descriptor; null or empty configures none. */
VRN_API void vrn_set_malware_directory_config(const char *path);
/* Reads the key=value file `path` into the internal configuration, which is
 * emptied first (a file that cannot be opened leaves it empty). */
VRN_API void vrn_read_internal_config(const char *path);
/* Releases the internal configuration. */
VRN_API void vrn_free_internal_config(void);
/* The value stored for `key`, or null. Valid until the next read or free. */
VRN_API const char *vrn_get_config_key(const char *key);
/* Sets the test flag to 0; vrn_is_test_env_enabled returns it. */
VRN_API void vrn_check_test_enabled(void);
VRN_API int vrn_is_test_env_enabled(void);
/* The calling thread's RCE logger log mode: reset to 0, set to 1, read. */
VRN_API void vrn_reset_logger_rce(void);
VRN_API void vrn_set_logger_rce(void);
VRN_API int vrn_is_rce_logger_log_mode(void);
/*
 * Appends one record to the file "<log_path>.<pid>": kind 1 "[sec.ms] msg\n",
 * kind 2 "[sec.ms] msg", kind 0 the message alone, any other kind the message
 * and a line end. The message is cut to 15999 bytes. Returns 0; a file that
 * cannot be opened loses the record.
 */
VRN_API int vrn_write_debug_log(const char *log_path, int record_kind, const char *message_format,
                                ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

VRN_END_DECLS

#endif
