/* Reverse-ordered string set: a sorted array of texts stored back to front,
 * so that one binary search tells whether a text ends with a member.
 *
 * The record is 24 bytes and may lie anywhere inside a region (rule dumps
 * hold it unaligned), so it is packed:
 *   offset 0  members       array of capacity member pointers
 *   offset 8  member_count  number of members
 *   offset 12 capacity      number of slots, fixed when the set is made
 *   offset 16 region        region the memory comes from, or null for the heap
 * Members are stored reversed and NUL-terminated, in ascending order of their
 * bytes taken as signed values (a prefix sorts first). Texts handed in are a
 * pointer and a length and need no NUL. */
#ifndef VRN_SET_H
#define VRN_SET_H

#include "common.h"

VRN_BEGIN_DECLS

#if defined(__GNUC__)
#define VRN_SET_PACKED __attribute__((packed))
#else
#define VRN_SET_PACKED
#endif

typedef struct VRN_SET_PACKED rev_ordered_set {
  char** members; /* inside a region the array and its slots are unaligned */
  uint32_t member_count;
  uint32_t capacity;
  void* region;
} rev_ordered_set;

/* Makes an empty set with room for capacity members, its memory from region
 * (a ready region) or from the process heap when region is null. When the
 * array cannot be allocated the record is left as it was. */
VRN_API void vrn_initialize_rev_ordered_set(rev_ordered_set* set, uint32_t capacity, void* region);
/* Releases the members and the array; member_count becomes 0. The set must
 * be made again before further use. */
VRN_API void vrn_deallocated_rev_ordered_set(rev_ordered_set* set);
/* Index of the text as a member, inserting it when new; -1 when the set is
 * full or memory for the member cannot be had (the set is then unchanged). */
VRN_API int vrn_rev_ordered_set_insert(rev_ordered_set* set, const char* text, uint32_t length);
/* Index of the member equal to the text, or -1. */
VRN_API int vrn_rev_ordered_find(const rev_ordered_set* set, const char* text, uint32_t length);
/* Index of the first member met by one binary search that the text ends
 * with, or -1. Members off the search path are not considered. */
VRN_API int vrn_rev_ordered_find_partial(const rev_ordered_set* set, const char* text,
                                         uint32_t length);

VRN_END_DECLS

#endif
