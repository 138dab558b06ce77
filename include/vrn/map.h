#ifndef VRN_MAP_H
#define VRN_MAP_H

#include "common.h"

VRN_BEGIN_DECLS

/*
 * String-keyed hash map with values of one size copied into its nodes.
 * Its 16 bytes are also the stored form inside rule dumps, where they may
 * lie at any address, hence the packing. All-zero bytes are an empty map.
 */
typedef struct __attribute__((packed)) string_map_base {
  void *bucket_table;    /* array of bucket_count node pointers, or null */
  uint32_t bucket_count; /* 0 or a power of two */
  uint32_t entry_count;  /* number of nodes */
} string_map_base;

/* Iteration state the caller keeps; start it with map_iter_(). */
typedef struct string_map_iterator {
  uint32_t bucket_pos; /* bucket being walked; 0xFFFFFFFF before the first step */
  void *cursor;        /* current node, or null */
} string_map_iterator;

/* Pointer to the value bytes stored under key, or null. */
VRN_API void *map_get_(string_map_base *map, const char *key);
/* Copies value_size bytes under key (over the old value when present).
   Returns 0, or -1 when memory ran out (the map keeps its entries). */
VRN_API int map_set_(string_map_base *map, const char *key, const void *value, int value_size);
/* Adds 1 to the 32-bit integer under key. A new key gets value_size bytes
   (at least 4) holding the integer 1. Returns 0, or -1 when memory ran out. */
VRN_API int map_increment_int_(string_map_base *map, const char *key, int value_size);
/* Removes key and frees its node; a missing key is no error. */
VRN_API void map_remove_(string_map_base *map, const char *key);
/* Frees every node and the table, leaving a valid empty map. */
VRN_API void map_deinit_(string_map_base *map);
/* A fresh iterator. */
VRN_API string_map_iterator map_iter_(void);
/* Key text of the next node (pointer into the node), or null at the end.
   The map must not change during an iteration. */
VRN_API const char *map_next_(string_map_base *map, string_map_iterator *iter);
/* Value bytes of the iterator's current node, or null. */
VRN_API void *map_value_(string_map_iterator *iter);

VRN_END_DECLS

#endif
