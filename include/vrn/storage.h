/* Shared storage: a heap inside one caller-provided memory block (a region).
 *
 * A region is any memory block of at least 68 bytes made ready with
 * brp_malloc_init2 or brp_malloc_init3; the caller owns its memory and its
 * lifetime, and everything allocated from it lies inside it. Payloads have no
 * alignment. The public operations test that the region is ready and then run
 * the algorithm-0 implementation of the same name with the suffix _1; on a
 * region that is not ready they write a line "<name> was used without init of
 * array" to standard error and give a neutral result (null, nothing or 0).
 * A region has no lock: one thread uses it at a time. */
#ifndef VRN_STORAGE_H
#define VRN_STORAGE_H

#include "common.h"

VRN_BEGIN_DECLS

/* Initialisation. 0 on success or when the region is already initialised
 * (its blocks are kept), -1 when size is 67 or less (nothing is touched). */
VRN_API int brp_malloc_init2(void* region, uint64_t size);
VRN_API int brp_malloc_init3(void* region, uint64_t size);
VRN_API int brp_malloc_init_1(void* region, uint64_t size, int algorithm);
/* alloc_alg of an initialised region, else -1. */
VRN_API int brp_get_alloc_alg(void* region);

/* The allocation core behind every allocating operation: a payload of at
 * least size bytes, or null when no block fits. Counts every request. */
VRN_API void* brp_malloc_internal(void* region, uint64_t size);

/* Payload of at least size bytes from the region, or null. */
VRN_API void* brp_malloc(void* region, uint64_t size);
VRN_API void* brp_malloc_1(void* region, uint64_t size);
/* Marks the block of p free; null does nothing. A bad pointer (its block not
 * wholly inside the region, no block mark, or already free) is reported on
 * standard error and left alone. */
VRN_API void brp_free(void* region, void* p);
VRN_API void brp_free_1(void* region, void* p);
/* Moves p's data to a new block of size bytes and frees the old one; null
 * on failure (the old block is kept) or for a bad pointer. Null p allocates. */
VRN_API void* brp_realloc(void* region, void* p, uint64_t size);
VRN_API void* brp_realloc_1(void* region, void* p, uint64_t size);
/* count * size zeroed bytes (below 2^31 in all), or null. */
VRN_API void* brp_calloc(void* region, int count, int size);
VRN_API void* brp_calloc_1(void* region, int count, int size);
/* As brp_free, but zeroes the payload and aborts the process on a bad
 * pointer (nothing is zeroed then). */
VRN_API void brp_free_null(void* region, void* p);
VRN_API void brp_free_null_1(void* region, void* p);
/* As brp_realloc, but zeroes the new block and the old payload. A block not
 * inside the region aborts at once, a missing mark or a freed block gives
 * null, and a fault found after the copy aborts. Sizes of 2^31 or more give
 * null. */
VRN_API void* brp_realloc_null(void* region, void* p, uint64_t size);
VRN_API void* brp_realloc_null_1(void* region, void* p, uint64_t size);

/* 56 + requested_total + 11 * (allocation_count + 1): the size of a region
 * that would hold every allocation made so far. Reads the header unchecked. */
VRN_API uint64_t brp_summary_allocation_size(void* region);

/* Region copies, or null when the allocation fails or the text is null
 * (the bytes, for a length above 0). brp_strndup copies at most max
 * characters and always terminates the copy. */
VRN_API char* brp_strdup(void* region, const char* text);
VRN_API char* brp_strndup(void* region, const char* text, size_t max);
VRN_API void* brp_dup(void* region, const void* bytes, size_t length);

/* Numbered pointer table. Made once: 0 when made or already there, 1 when
 * there is no room (or the region is not ready). */
VRN_API int brp_make_pointers_table(void* region, uint64_t count);
VRN_API int brp_make_pointers_table_1(void* region, uint64_t count);
/* Entry number, or null when there is no table or number >= the count. */
VRN_API void* brp_get_pointer_with_number(void* region, uint64_t number);
VRN_API void* brp_get_pointer_with_number_1(void* region, uint64_t number);
/* Stores value as entry number; dropped when out of range or no table. */
VRN_API void brp_set_pointer_to_number(void* region, uint64_t number, void* value);
VRN_API void brp_set_pointer_to_number_1(void* region, uint64_t number, void* value);

/* region_size; 0 when not ready. */
VRN_API uint64_t brp_get_region_size(void* region);
VRN_API uint64_t brp_get_region_size_1(void* region);
/* search_start, a block header address, or null. */
VRN_API void* brp_get_next_elem(void* region);
VRN_API void* brp_get_next_elem_1(void* region);
/* Sums of the payload sizes of the free / used blocks. */
VRN_API uint64_t brp_get_free(void* region);
VRN_API uint64_t brp_get_free_1(void* region);
VRN_API uint64_t brp_get_inuse(void* region);
VRN_API uint64_t brp_get_inuse_1(void* region);
/* Block iteration: null gives the first payload, a payload gives the next
 * one (after the last, the first again). *out receives the block header
 * address, or 1 on an error (then null is returned). */
VRN_API void* brp_get_next_region_info(void* region, void* p, uint64_t* out);
VRN_API void* brp_get_next_region_info_1(void* region, void* p, uint64_t* out);
/* One status letter per block into buffer, NUL-terminated: at most
 * length - 2 letters, but always the first when length is 2 or more.
 * "Incorrect data" on standard output for a region without blocks. */
VRN_API void brp_return_allocation_picture(void* region, char* buffer, uint64_t length);
VRN_API void brp_return_allocation_picture_1(void* region, char* buffer, uint64_t length);
/* Lists every block and the totals on standard output. */
VRN_API void brp_return_allocation_stdout(void* region);
VRN_API void brp_return_allocation_stdout_1(void* region);

VRN_END_DECLS

#endif
