/*
 * Implements a chained hash map behind C entry points. Lookups for get, set and increment ask the
 * index first and otherwise mask the key's hash to a bucket and walk its chain; a new key gets a
 * node at the head of its chain, with the table doubled when needed. A zeroed record is a valid
 * empty map, and map_deinit_ returns to that state. The index is told of nodes added and removed,
 * and is dropped before the nodes are freed.
 */
#include "containers/string_map.h"

#include <stdlib.h>
#include <string.h>

#include "containers/map_index.h"
#include "util/coding.h"

namespace vrn {

// For key a this gives 5381 * 33 = 177573, then ^ 97 = 177604. Stored nodes carry this value, so
// changing the signed read, the 16-byte limit or the 32-bit wrap would make stored maps miss keys.
uint32_t map_hash(const char* key) {
  uint32_t h = 5381;
  for (int i = 0; i < 16 && key[i] != '\0'; i++) {
    h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
  }
  return h;
}

namespace {

inline void set_bucket_head(string_map_base* m, uint32_t i, string_map_node* n) {
  store_ptr(static_cast<char*>(m->bucket_table) + 8 * size_t{i}, n);
}

// Slot (bucket entry or a node's next field) that points at the node with
// this key, or null when there is none.
void* find_slot(string_map_base* m, const char* key, uint32_t h) {
  // Without buckets the mask below would be all ones and there is no table to read.
  if (m->bucket_count == 0) return nullptr;
  // The count is a power of two, so the mask picks the bucket: hash 177604 with 8 buckets gives
  // bucket 4.
  void* slot = static_cast<char*>(m->bucket_table) + 8 * size_t{h & (m->bucket_count - 1)};
  for (;;) {
    auto* node = static_cast<string_map_node*>(load_ptr(slot));
    if (node == nullptr) return nullptr;
    if (node->key_hash == h && strcmp(map_node_key(node), key) == 0) return slot;
    slot = reinterpret_cast<char*>(node) + offsetof(string_map_node, next_in_bucket);
  }
}

string_map_node* find_node(string_map_base* m, const char* key) {
  string_map_node* indexed;
  // A true return makes indexed the final answer, and the chain is not walked.
  if (map_index_find(m, key, &indexed)) return indexed;
  void* slot = find_slot(m, key, map_hash(key));
  return slot ? static_cast<string_map_node*>(load_ptr(slot)) : nullptr;
}

// Builds a node for key with value_size value bytes copied from value, or
// zero-filled when value is null.
string_map_node* map_newnode(const char* key, const void* value, int value_size) {
  size_t key_len = strlen(key);
  size_t span = map_key_span(key_len);
  size_t vsize = value_size > 0 ? static_cast<size_t>(value_size) : 0;
  // Header, key and value share one block, so one free releases them. Key abcdefgh with an 8-byte
  // value takes 24 + 16 + 8 = 48 bytes, the value at offset 40.
  auto* node = static_cast<string_map_node*>(malloc(kMapNodeHeader + span + vsize));
  if (node == nullptr) return nullptr;
  char* base = reinterpret_cast<char*>(node);
  memcpy(base + kMapNodeHeader, key, key_len + 1);
  node->key_hash = map_hash(key);
  node->value_ref = base + kMapNodeHeader + span;
  node->next_in_bucket = nullptr;
  if (vsize > 0) {
    if (value != nullptr) {
      memcpy(node->value_ref, value, vsize);
    } else {
      memset(node->value_ref, 0, vsize);
    }
  }
  return node;
}

// Rehashes all nodes into new_count buckets, which must be a power of two. If realloc fails, the
// old table is still valid but its chains are already taken apart, so they are rebuilt at the old
// size before -1 is returned.
int map_resize(string_map_base* m, uint32_t new_count) {
  // Gather every node into one list, last bucket first, so that replacing
  // them head-first keeps each chain's relative order.
  string_map_node* list = nullptr;
  for (uint32_t i = m->bucket_count; i-- > 0;) {
    string_map_node* node = bucket_head(m, i);
    while (node != nullptr) {
      string_map_node* next = node->next_in_bucket;
      node->next_in_bucket = list;
      list = node;
      node = next;
    }
  }
  void* table = realloc(m->bucket_table, size_t{new_count} * 8);
  bool failed = table == nullptr;
  if (!failed) {
    m->bucket_table = table;
    m->bucket_count = new_count;
  }
  // Null here means the map had no table before the call either, so the list is empty and no node
  // is lost.
  if (m->bucket_table == nullptr) return -1;
  memset(m->bucket_table, 0, size_t{m->bucket_count} * 8);
  while (list != nullptr) {
    string_map_node* next = list->next_in_bucket;
    uint32_t b = list->key_hash & (m->bucket_count - 1);
    list->next_in_bucket = bucket_head(m, b);
    set_bucket_head(m, b, list);
    list = next;
  }
  return failed ? -1 : 0;
}

// Adds a new node for key (known to be absent), growing the table first
// when it would hold more entries than buckets. The node is left in *added.
int add_node(string_map_base* m, const char* key, const void* value, int value_size,
             string_map_node** added = nullptr) {
  string_map_node* node = map_newnode(key, value, value_size);
  if (node == nullptr) return -1;
  // The fifth entry in 4 buckets grows the table to 8. At 0x80000000 buckets doubling would wrap
  // to 0, so the add fails instead.
  if (m->entry_count >= m->bucket_count) {
    if (m->bucket_count >= 0x80000000u ||
        map_resize(m, m->bucket_count == 0 ? 1 : m->bucket_count * 2) != 0) {
      free(node);
      return -1;
    }
  }
  // The bucket is picked after growth, since growth changes the mask.
  uint32_t b = node->key_hash & (m->bucket_count - 1);
  node->next_in_bucket = bucket_head(m, b);
  set_bucket_head(m, b, node);
  m->entry_count++;
  map_index_added(m, node);
  if (added != nullptr) *added = node;
  return 0;
}

}  // namespace
}  // namespace vrn

using vrn::string_map_node;

// Growth relinks nodes without moving them, so the returned pointer lasts until the key is removed
// or the map is deinitialized.
extern "C" VRN_API void* map_get_(string_map_base* map, const char* key) {
  string_map_node* node = vrn::find_node(map, key);
  return node ? node->value_ref : nullptr;
}

extern "C" VRN_API int map_set_(string_map_base* map, const char* key, const void* value,
                                int value_size) {
  string_map_node* node = vrn::find_node(map, key);
  if (node != nullptr) {
    // The node does not record its value size; value_size must not exceed what the node was made
    // with.
    if (value_size > 0) memcpy(node->value_ref, value, static_cast<size_t>(value_size));
    return 0;
  }
  return vrn::add_node(map, key, value, value_size);
}

extern "C" VRN_API int map_increment_int_(string_map_base* map, const char* key, int value_size) {
  string_map_node* node = vrn::find_node(map, key);
  if (node != nullptr) {
    // Wrapping add on the stored 32-bit integer.
    vrn::store_u32(node->value_ref, vrn::load_u32(node->value_ref) + 1);
    return 0;
  }
  // The new value is the integer 1 followed by zeros up to value_size. It is
  // never smaller than the integer itself: the next increment writes 4 bytes.
  int size = value_size < 4 ? 4 : value_size;
  string_map_node* added = nullptr;
  if (vrn::add_node(map, key, nullptr, size, &added) != 0) return -1;
  vrn::store_u32(added->value_ref, 1);
  return 0;
}

extern "C" VRN_API void map_remove_(string_map_base* map, const char* key) {
  // Removal needs the slot, not just the node: one write to it unlinks a chain's head or a later
  // node alike.
  void* slot = vrn::find_slot(map, key, vrn::map_hash(key));
  if (slot == nullptr) return;
  auto* node = static_cast<string_map_node*>(vrn::load_ptr(slot));
  vrn::store_ptr(slot, node->next_in_bucket);
  map->entry_count--;
  vrn::map_index_removed(map, node);
  free(node);
}

extern "C" VRN_API void map_deinit_(string_map_base* map) {
  vrn::map_index_drop(map);
  for (uint32_t i = map->bucket_count; i-- > 0;) {
    string_map_node* node = vrn::bucket_head(map, i);
    while (node != nullptr) {
      string_map_node* next = node->next_in_bucket;
      free(node);
      node = next;
    }
  }
  free(map->bucket_table);
  map->bucket_table = nullptr;
  map->bucket_count = 0;
  map->entry_count = 0;
}

extern "C" VRN_API string_map_iterator map_iter_(void) {
  string_map_iterator it;
  // Adding 1 wraps to 0, so the first map_next_ starts at bucket 0.
  it.bucket_pos = 0xFFFFFFFFu;
  it.cursor = nullptr;
  return it;
}

// Finishes the current chain, then looks for the next bucket with a head. The cursor's node is
// read again on the next call, so it must not be freed in between, and growing the table during a
// walk can repeat or skip keys.
extern "C" VRN_API const char* map_next_(string_map_base* map, string_map_iterator* iter) {
  if (iter->cursor != nullptr) {
    string_map_node* next = static_cast<string_map_node*>(iter->cursor)->next_in_bucket;
    if (next != nullptr) {
      iter->cursor = next;
      return vrn::map_node_key(next);
    }
  }
  for (uint32_t i = iter->bucket_pos + 1; i < map->bucket_count; i++) {
    string_map_node* head = vrn::bucket_head(map, i);
    if (head != nullptr) {
      iter->bucket_pos = i;
      iter->cursor = head;
      return vrn::map_node_key(head);
    }
  }
  iter->bucket_pos = map->bucket_count;
  return nullptr;
}

extern "C" VRN_API void* map_value_(string_map_iterator* iter) {
  if (iter->cursor == nullptr) return nullptr;
  return static_cast<string_map_node*>(iter->cursor)->value_ref;
}
