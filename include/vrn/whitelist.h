#ifndef VRN_WHITELIST_H
#define VRN_WHITELIST_H

#include "common.h"

VRN_BEGIN_DECLS

/*
 * Rules whitelists. `map` is a 32-byte typed string map (vrn/map.h) whose
 * values are 8-byte whitelist entries pointing into the library's whitelist
 * buffer; start from an all-zero map. Entries stay valid until the next
 * whitelist read or vrn_free_wl_buffer.
 */

/* Reads the whitelist file `path` into `map`; when fd >= 0 writes a YAML
   dump of what it reads to descriptor fd. A missing or unreadable file
   leaves the map as it is. */
VRN_API void vrn_read_whitelist_from_file2(void *map, const char *path, int fd);

/* Same reading without the dump. Returns 0 when the file cannot be opened,
   otherwise the result of closing it (0). */
VRN_API int vrn_read_whitelist_from_file(void *map, const char *path);

/* Empties and releases `map` and clears the default entry. A null or
   all-zero map is left alone. */
VRN_API void vrn_free_rules_whitelist(void *map);

/* Releases a whitelist buffer allocated for a large file and returns to the
   static 100000-byte buffer. */
VRN_API void vrn_free_wl_buffer(void);

/* qsort comparator over two uint32_t numbers sorting in descending order:
   1 when *a < *b, -1 when *a > *b, 0 when equal. */
VRN_API int vrn_wl_item_comp(const void *a, const void *b);

VRN_END_DECLS

#endif
