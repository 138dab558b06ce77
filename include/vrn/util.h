#ifndef VRN_UTIL_H
#define VRN_UTIL_H

#include "common.h"

VRN_BEGIN_DECLS

/*
 * Replaces the data directory ("/usr/share/vrn-php-opts" by default) from
 * which every installed rule file path is formed. Null restores the default.
 * Returns 0, or -1 (setting unchanged) for an empty or over-long path.
 * Takes effect for files opened after the call.
 */
VRN_API int vrn_set_data_directory(const char *path);

/*
 * Lexical normalisation of a path; the file system is not consulted. Runs of
 * slashes become one, "/./" components go, "/../" removes the component
 * before it, and a final slash is dropped (but for "/" alone). `resolved`
 * must hold 4096 bytes. Returns `resolved`, or null when the result would
 * reach 4096 characters at any point, or when either argument is null.
 */
VRN_API char *vrn_resolve_path(const char *path, char *resolved);

/*
 * Resolves `path` against the directory `base_dir` lexically (file system
 * untouched). An absolute `path` is only normalised (or copied as it is when
 * it cannot be). Writes at most out_size - 1 characters and a terminator.
 * Returns `out`, or null when the base or the joined path cannot be
 * normalised within 4096 bytes, or on a null argument or out_size below 1.
 */
VRN_API char *vrn_realpath_local(const char *path, const char *base_dir,
                                 char *out, int out_size);

/*
 * As vrn_realpath_local, then asks realpath(3) about the result: every
 * component must exist; links and dot components are resolved. Returns 0
 * with the resolved path in `out`; 1 on failure, `out` then holding the
 * lexical result (or untouched when there is none).
 */
VRN_API int vrn_translate_to_real_path(const char *path, const char *base_dir,
                                       char *out, int out_size);

/*
 * Writes the SHA-256 digest of `len` bytes at `data` as 64 lower-case hex
 * digits into `hex_out`. Exactly 64 bytes are written, no terminator.
 */
VRN_API void vrn_make_sha256_ex(const void *data, size_t len, char *hex_out);

/*
 * Returns a new heap copy of `text` without leading and trailing white space
 * (isspace); the caller releases it with free. Null when memory ran out or
 * `text` is null.
 */
VRN_API char *vrn_my_strtrim(const char *text);

/*
 * Write `value` in `base` (2 to 36, lower-case letters above 9) into `buf`,
 * terminated; a value of 0 or below is written as "0" whatever the base.
 * Return the number of digits (a positive value in a base outside 2 to 36
 * gives the empty text and 0).
 */
VRN_API int vrn_itoa(int value, char *buf, int base);
VRN_API int vrn_ltoa(int64_t value, char *buf, int64_t base);
VRN_API int vrn_lltoa(long long value, char *buf, int64_t base);

/*
 * Writes `value` in lower-case hex without leading zeros or prefix into
 * `out` (17 bytes), terminated; 0 gives the empty text. Returns the digits.
 */
VRN_API int vrn_hex(uint64_t value, char *out);

/*
 * Appends up to `src_len` bytes of `src` to a buffer of `buf_size` bytes of
 * which `*remaining` are free at the end, and lowers `*remaining` by the
 * bytes copied. A terminator follows them while room is left (it does not
 * count as used). Does nothing when `*remaining` exceeds `buf_size`.
 */
VRN_API void vrn_strnadd(char *buf, const char *src, size_t src_len,
                         size_t buf_size, size_t *remaining);

/*
 * 1 when the page holding `addr` is mapped, 0 when not (or in the first
 * page). Pages between the lowest and highest found mapped count as mapped
 * without a system call.
 */
VRN_API int vrn_is_valid_ptr(uint64_t addr);

/* 1 when `text` begins with `prefix` (an empty prefix always does), 0 when
 * not, -1 when either is null. */
VRN_API int vrn_has_prefix(const char *text, const char *prefix);

/* ---- File checks ----------------------------------------------------------- */

/* 1 when the file `path` (resolved lexically against the directory of
 * `script_name`), or the direct target of it when it is a symbolic link, has
 * a marker in the malware directory open as `dir_fd`: an entry named by the
 * SHA-256 of the absolute path. 0 otherwise, and when dir_fd is below 0. */
VRN_API int vrn_check_if_file_marked_as_danger(const char *path, const char *script_name,
                                               int dir_fd);
/* Danger mark of a file about to be included (its own directory as base);
 * 0 without a malware directory, for null, and for any path holding
 * "index.php". */
VRN_API int vrn_precheck_params_for_inclusion_rinit(const char *path);
/* 1 when rule `rule_id` is white-listed for the current script or for every
 * script, else 0. */
VRN_API int vrn_is_file_white_listed(uint32_t rule_id);
/* 1 when `path` (resolved against the current script's directory) is
 * missing, empty, or names nothing (null or empty text); 0 for a file with
 * content. */
VRN_API int vrn_check_null_file_size(const char *path);
/* 1 when a hit of a file-access rule (kind 4, id 80000 to 119999) concerns a
 * call that only reads: file_get_contents, or fopen with a read mode. The
 * second argument is not read. */
VRN_API int vrn_check_open_read(const char *func_name, int64_t unused, int kind,
                                uint32_t rule_id);

/* ---- Call heuristics -------------------------------------------------------- */

/* 1 when the call sends mail ("mail") or connects to a mail port (25, 465,
 * 587) through fsockopen, pfsockopen, stream_socket_client or
 * socket_connect, judged from the current call's parameters as PHP reads
 * them: a port text converted as PHP converts an int argument, the address's
 * transport prefix skipped, a bracketed IPv6 address, "host:port" in
 * fsockopen's host when no port above 0 is given, the port modulo 65536.
 * Else 0, and 0 for a null name. */
VRN_API int vrn_check_mail_heuristic(const char *func_name);
/* Writes the host name of a URL-like text into `out` (256 bytes): after a
 * "://" when there is one, without a leading "www.", up to the first ":" or
 * "/", at most 255 characters and a terminator. */
VRN_API void vrn_extract_domain_name(const char *url, char *out);

VRN_END_DECLS

#endif
