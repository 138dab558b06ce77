#ifndef VRN_WHITELIST_H
#define VRN_WHITELIST_H

#include "common.h"
#include "map.h"

VRN_BEGIN_DECLS

/*
 * A rules whitelist map: the 16-byte string map (vrn/map.h) from script path
 * to an 8-byte whitelist entry, followed by the typed front's last-found
 * pointer and staging value; 32 bytes in all, the form the rules copy
 * stores. Start from an all-zero map. Entries point into a buffer that the
 * library keeps for the map they were read into: they stay valid until that
 * map is released with vrn_free_rules_whitelist.
 */
typedef struct __attribute__((packed)) rules_whitelist_map {
  string_map_base base; /* script path -> whitelist entry */
  void **last_found;    /* value found by the last lookup, or null */
  void *staging_value;  /* copy of the value handed to the last store */
} rules_whitelist_map;

/* Reads the whitelist file `path` into `map`; when fd >= 0 writes a YAML
   dump of what it reads to descriptor fd. A missing or unreadable file
   leaves the map as it is. */
VRN_API void vrn_read_whitelist_from_file2(rules_whitelist_map *map, const char *path, int fd);

/* Same reading without the dump. Returns 0 when the file cannot be opened,
   otherwise the result of closing it (0). */
VRN_API int vrn_read_whitelist_from_file(rules_whitelist_map *map, const char *path);

/* Empties and releases `map`, the buffer its entries point into, and the
   default entry. A null or all-zero map is left alone. */
VRN_API void vrn_free_rules_whitelist(rules_whitelist_map *map);

/* Whitelist buffers belong to the map they were read into and are released
   with it, so no buffer that a map still uses is released here; kept for
   hosts that call it on release. */
VRN_API void vrn_free_wl_buffer(void);

/* qsort comparator over two uint32_t numbers sorting in descending order:
   1 when *a < *b, -1 when *a > *b, 0 when equal. */
VRN_API int vrn_wl_item_comp(const void *a, const void *b);

VRN_END_DECLS

#endif
