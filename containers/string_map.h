// The string hash map: node layout, hash, and the typed front every caller
// uses. Maps are also stored inside rule dumps and read where they lie, so
// the layout below is a file format.
//
// string_map_node (one memory block):
//   OFFSET  SIZE      FIELD
//   0       4         key_hash        djb2-xor hash of the first 16 key bytes
//   4       4         (gap)           not written
//   8       8         value_ref       node start + 24 + key span
//   16      8         next_in_bucket  next node of the bucket, or null
//   24      key span  key text        key + NUL, padded to a multiple of 8
//   24+span value     value bytes
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/coding.h"
#include "vrn/map.h"

namespace vrn {

struct __attribute__((packed)) string_map_node {
  uint32_t key_hash;
  uint32_t gap;
  void* value_ref;
  string_map_node* next_in_bucket;
};

inline constexpr size_t kMapNodeHeader = 24;

static_assert(sizeof(string_map_base) == 16);
static_assert(offsetof(string_map_base, bucket_table) == 0);
static_assert(offsetof(string_map_base, bucket_count) == 8);
static_assert(offsetof(string_map_base, entry_count) == 12);
static_assert(sizeof(string_map_node) == kMapNodeHeader);
static_assert(offsetof(string_map_node, key_hash) == 0);
static_assert(offsetof(string_map_node, value_ref) == 8);
static_assert(offsetof(string_map_node, next_in_bucket) == 16);
static_assert(sizeof(string_map_iterator) == 16);
static_assert(offsetof(string_map_iterator, cursor) == 8);

// Hash of a key: h = h * 33 ^ c over at most 16 bytes, bytes read as signed.
uint32_t map_hash(const char* key);

// Bytes a key takes in a node: its length + 1, rounded up to a multiple of 8.
inline size_t map_key_span(size_t key_len) { return (key_len + 1 + 7) & ~static_cast<size_t>(7); }

// The key text of a node.
inline const char* map_node_key(const string_map_node* node) {
  return reinterpret_cast<const char*>(node) + kMapNodeHeader;
}

// Bucket head i of the table (entries may be unaligned in stored maps).
inline string_map_node* bucket_head(const string_map_base* m, uint32_t i) {
  return static_cast<string_map_node*>(load_ptr(static_cast<char*>(m->bucket_table) + 8 * size_t{i}));
}

// Typed map: the 16-byte map, the last value found, and the staging copy of
// the last value stored. With pointer values it is 32 bytes, as stored.
template <typename T>
struct __attribute__((packed)) string_map {
  string_map_base base;
  T* last_found;
  T staging_value;
};

// Typed lookup: remembers the result in last_found. The value of a map that
// lies in a restored region may sit at any address: read it with
// map_load_value (or util/coding.h), not by dereferencing the pointer.
template <typename T>
T* map_get(string_map<T>* m, const char* key) {
  T* v = static_cast<T*>(map_get_(&m->base, key));
  m->last_found = v;
  return v;
}

// Copies the value under key into *out; false when the key is absent.
template <typename T>
bool map_load_value(string_map<T>* m, const char* key, T* out) {
  T* v = map_get(m, key);
  if (v == nullptr) return false;
  __builtin_memcpy(out, v, sizeof(T));
  return true;
}

// Typed store: copies the value into staging_value and stores it from there.
template <typename T>
int map_set(string_map<T>* m, const char* key, const T& value) {
  m->staging_value = value;
  void* staging = reinterpret_cast<char*>(m) + offsetof(string_map<T>, staging_value);
  return map_set_(&m->base, key, staging, static_cast<int>(sizeof(T)));
}

// Typed current value of an iteration: remembers it in last_found.
template <typename T>
T* map_value(string_map<T>* m, string_map_iterator* it) {
  T* v = static_cast<T*>(map_value_(it));
  m->last_found = v;
  return v;
}

}  // namespace vrn
