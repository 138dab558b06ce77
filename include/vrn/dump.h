/*
 * Region dump files and mapped dump files: writing a region to a file that
 * can be restored at any address, restoring it, converting it into a file
 * that maps at one fixed address, and mapping that file.
 */
#ifndef VRN_DUMP_H
#define VRN_DUMP_H

#include "common.h"

struct stat;

VRN_BEGIN_DECLS

/* Releases a region restored by brp_restore_mmap_dump. */
typedef void (*brp_region_release)(void* region);

/* Writes `region` to a region dump file at `path` (created or truncated).
 * `twin` is a second region built by the same operations at another address,
 * at least as large; the bytes where the two differ locate the pointer words.
 * The low byte of `key` scrambles the stored bytes. Neither region is changed.
 * Returns 0 when written, and 0 without creating a file when the region is
 * not ready; -1 when the file cannot be opened or a write fails. */
VRN_API int brp_dump_area(void* region, void* twin, const char* path, int key);

/* Restores the region dump file at `path`, unscrambled with the low byte of
 * `key` and relocated to a new heap block. The caller owns the result and
 * releases it with free(). Null for a missing, foreign or damaged file, with
 * nothing left open or allocated. */
VRN_API void* brp_restore_dump(const char* path, unsigned int key);

/* Converts the region dump file at `dump_path` into a mapped dump file at
 * `mapped_path`, relocated for the address the converter's own mapping got.
 * The new file replaces `mapped_path` only when the conversion succeeded.
 * Returns 0, or -1 (system errors are reported with perror). */
VRN_API int brp_create_mmap_dump(const char* dump_path, const char* mapped_path);

/* Maps the mapped dump file at `path` privately at the address recorded in
 * it (asked for, never forced). Returns the region and stores its release
 * operation (mmapdumpfile_free) in *release_out (if not null); null for an unreadable or
 * foreign file, or when that address is taken in this process. */
VRN_API void* brp_restore_mmap_dump(const char* path, brp_region_release* release_out);

/* Unmaps a region returned by brp_restore_mmap_dump. Null does nothing. */
VRN_API void mmapdumpfile_free(void* region);

/* stat() on `path`, symbolic links followed; its result. */
VRN_API int stat_wrap(const char* path, struct stat* st);

VRN_END_DECLS

#endif
