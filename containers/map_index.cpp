#include "containers/map_index.h"

#include <stdlib.h>
#include <string.h>

#include "containers/string_map.h"

namespace vrn {
namespace {

// Open addressing with linear probing; a slot with a null node is empty.
// Removal shifts the following run back, so no tombstones accumulate.
struct Slot {
  uint64_t hash;
  string_map_node* node;
};

struct Index {
  const string_map_base* map;
  const void* owner;  // the region the map lies in, or null
  // What the map showed when the index last agreed with it.
  const void* bucket_table;
  uint32_t bucket_count;
  uint32_t entry_count;
  uint32_t used;
  uint32_t mask;  // capacity - 1, capacity a power of two
  Slot* slots;
};

// The registry: map address -> index, open addressing as above.
struct Registry {
  Index** slots = nullptr;
  uint32_t mask = 0;
  uint32_t used = 0;
};
Registry g_reg;

inline uint32_t pointer_hash(const void* p) {
  uint64_t x = reinterpret_cast<uintptr_t>(p);
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ull;
  return static_cast<uint32_t>(x >> 32);
}

// Registry slot of `m`, or of the empty slot where it would go.
uint32_t registry_pos(const string_map_base* m) {
  uint32_t i = pointer_hash(m) & g_reg.mask;
  while (g_reg.slots[i] != nullptr && g_reg.slots[i]->map != m) i = (i + 1) & g_reg.mask;
  return i;
}

bool registry_grow() {
  uint32_t cap = g_reg.slots == nullptr ? 16 : (g_reg.mask + 1) * 2;
  auto** fresh = static_cast<Index**>(calloc(cap, sizeof(Index*)));
  if (fresh == nullptr) return false;
  Index** old = g_reg.slots;
  uint32_t old_cap = old == nullptr ? 0 : g_reg.mask + 1;
  g_reg.slots = fresh;
  g_reg.mask = cap - 1;
  for (uint32_t i = 0; i < old_cap; i++) {
    if (old[i] != nullptr) g_reg.slots[registry_pos(old[i]->map)] = old[i];
  }
  free(old);
  return true;
}

void registry_erase_at(uint32_t i) {
  g_reg.slots[i] = nullptr;
  g_reg.used--;
  // Move back every entry of the following run that may not stay behind
  // the hole.
  for (uint32_t j = (i + 1) & g_reg.mask; g_reg.slots[j] != nullptr; j = (j + 1) & g_reg.mask) {
    uint32_t home = pointer_hash(g_reg.slots[j]->map) & g_reg.mask;
    if (((j - home) & g_reg.mask) >= ((j - i) & g_reg.mask)) {
      g_reg.slots[i] = g_reg.slots[j];
      g_reg.slots[j] = nullptr;
      i = j;
    }
  }
}

void free_index(Index* idx) {
  free(idx->slots);
  free(idx);
}

// The index of `m` when it still agrees with the map; a stale one is dropped.
Index* index_of(const string_map_base* m) {
  if (g_reg.used == 0) return nullptr;
  uint32_t i = registry_pos(m);
  Index* idx = g_reg.slots[i];
  if (idx == nullptr) return nullptr;
  if (idx->bucket_table == m->bucket_table && idx->bucket_count == m->bucket_count &&
      idx->entry_count == m->entry_count)
    return idx;
  registry_erase_at(i);
  free_index(idx);
  return nullptr;
}

void remember_shape(Index* idx) {
  idx->bucket_table = idx->map->bucket_table;
  idx->bucket_count = idx->map->bucket_count;
  idx->entry_count = idx->map->entry_count;
}

void slot_put(Slot* slots, uint32_t mask, uint64_t hash, string_map_node* node) {
  uint32_t i = static_cast<uint32_t>(hash) & mask;
  while (slots[i].node != nullptr) i = (i + 1) & mask;
  slots[i] = Slot{hash, node};
}

uint64_t node_hash(const string_map_node* node) {
  size_t len;
  return map_index_hash(map_node_key(node), &len);
}

// Doubles the table when an insert would take it past half full.
bool index_reserve(Index* idx, uint32_t wanted) {
  uint64_t cap = uint64_t{idx->mask} + 1;
  if (idx->slots != nullptr && uint64_t{wanted} * 2 <= cap) return true;
  uint64_t fresh_cap = 64;
  while (fresh_cap < uint64_t{wanted} * 2) fresh_cap *= 2;
  if (fresh_cap > (uint64_t{1} << 31)) return false;
  auto* fresh = static_cast<Slot*>(calloc(fresh_cap, sizeof(Slot)));
  if (fresh == nullptr) return false;
  uint32_t fresh_mask = static_cast<uint32_t>(fresh_cap - 1);
  if (idx->slots != nullptr) {
    for (uint64_t i = 0; i < cap; i++) {
      if (idx->slots[i].node != nullptr)
        slot_put(fresh, fresh_mask, idx->slots[i].hash, idx->slots[i].node);
    }
  }
  free(idx->slots);
  idx->slots = fresh;
  idx->mask = fresh_mask;
  return true;
}

}  // namespace

uint64_t map_index_hash(const char* key, size_t* len) {
  size_t n = strlen(key);
  *len = n;
  // 8 bytes at a time, multiply-xorshift mixing; the tail is loaded whole.
  const uint64_t k = 0x9e3779b97f4a7c15ull;
  uint64_t h = 0x243f6a8885a308d3ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, key + i, 8);
    h = (h ^ w) * k;
    h ^= h >> 31;
  }
  if (i < n) {
    uint64_t w = 0;
    memcpy(&w, key + i, n - i);
    h = (h ^ w) * k;
    h ^= h >> 31;
  }
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

bool map_index_find(const string_map_base* m, const char* key, string_map_node** node) {
  Index* idx = index_of(m);
  if (idx == nullptr) return false;
  size_t len;
  uint64_t h = map_index_hash(key, &len);
  for (uint32_t i = static_cast<uint32_t>(h) & idx->mask;; i = (i + 1) & idx->mask) {
    string_map_node* n = idx->slots[i].node;
    if (n == nullptr) break;
    if (idx->slots[i].hash == h && strcmp(map_node_key(n), key) == 0) {
      *node = n;
      return true;
    }
  }
  *node = nullptr;
  return true;
}

void map_index_attach(string_map_base* m, const void* owner) {
  if (m->entry_count < kMapIndexMinEntries || index_of(m) != nullptr) return;
  // Sized from the nodes the chains hold, not from the stored count: a
  // restored map's count is only a number in the file.
  uint64_t nodes = 0;
  for (uint32_t b = 0; b < m->bucket_count; b++) {
    for (string_map_node* n = bucket_head(m, b); n != nullptr; n = n->next_in_bucket) nodes++;
  }
  if (nodes < kMapIndexMinEntries || nodes > UINT32_MAX) return;
  auto* idx = static_cast<Index*>(calloc(1, sizeof(Index)));
  if (idx == nullptr) return;
  idx->map = m;
  idx->owner = owner;
  if (!index_reserve(idx, static_cast<uint32_t>(nodes))) {
    free_index(idx);
    return;
  }
  for (uint32_t b = 0; b < m->bucket_count; b++) {
    for (string_map_node* n = bucket_head(m, b); n != nullptr; n = n->next_in_bucket) {
      slot_put(idx->slots, idx->mask, node_hash(n), n);
      idx->used++;
    }
  }
  if ((g_reg.used + 1) * 2 > (g_reg.slots == nullptr ? 0 : g_reg.mask + 1) && !registry_grow()) {
    free_index(idx);
    return;
  }
  remember_shape(idx);
  g_reg.slots[registry_pos(m)] = idx;
  g_reg.used++;
}

void map_index_added(string_map_base* m, string_map_node* added) {
  if (g_reg.used == 0) {
    map_index_attach(m);
    return;
  }
  uint32_t pos = registry_pos(m);
  Index* idx = g_reg.slots[pos];
  if (idx == nullptr) {
    map_index_attach(m);
    return;
  }
  // The map was one entry short of what it shows now, under the table it
  // had before a possible growth; anything else means it changed elsewhere.
  bool agrees = idx->entry_count + 1 == m->entry_count;
  if (!agrees || !index_reserve(idx, idx->used + 1)) {
    registry_erase_at(pos);
    free_index(idx);
    return;
  }
  slot_put(idx->slots, idx->mask, node_hash(added), added);
  idx->used++;
  remember_shape(idx);
}

void map_index_removed(string_map_base* m, const string_map_node* removed) {
  if (g_reg.used == 0) return;
  uint32_t pos = registry_pos(m);
  Index* idx = g_reg.slots[pos];
  if (idx == nullptr) return;
  if (idx->entry_count != m->entry_count + 1) {
    registry_erase_at(pos);
    free_index(idx);
    return;
  }
  uint64_t h = node_hash(removed);
  uint32_t i = static_cast<uint32_t>(h) & idx->mask;
  while (idx->slots[i].node != nullptr && idx->slots[i].node != removed) i = (i + 1) & idx->mask;
  if (idx->slots[i].node != nullptr) {
    idx->slots[i].node = nullptr;
    idx->used--;
    for (uint32_t j = (i + 1) & idx->mask; idx->slots[j].node != nullptr; j = (j + 1) & idx->mask) {
      uint32_t home = static_cast<uint32_t>(idx->slots[j].hash) & idx->mask;
      if (((j - home) & idx->mask) >= ((j - i) & idx->mask)) {
        idx->slots[i] = idx->slots[j];
        idx->slots[j].node = nullptr;
        i = j;
      }
    }
  }
  remember_shape(idx);
}

void map_index_drop(const string_map_base* m) {
  if (g_reg.used == 0) return;
  uint32_t pos = registry_pos(m);
  Index* idx = g_reg.slots[pos];
  if (idx == nullptr) return;
  registry_erase_at(pos);
  free_index(idx);
}

void map_index_drop_owned(const void* owner) {
  if (g_reg.used == 0 || owner == nullptr) return;
  for (uint32_t i = 0; i <= g_reg.mask;) {
    Index* idx = g_reg.slots[i];
    if (idx != nullptr && idx->owner == owner) {
      // The erase may move a later entry into slot i: look at it again.
      registry_erase_at(i);
      free_index(idx);
      continue;
    }
    i++;
  }
}

size_t map_index_count() { return g_reg.used; }

}  // namespace vrn
