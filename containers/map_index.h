// A lookup index beside a string map, for maps whose keys defeat the map's
// own hash.
//
// The stored map hashes at most the first 16 bytes of a key (a property of
// the dump format), so keys that share those bytes share one bucket: 10,000
// scripts under "/var/www/vhosts/" make every lookup walk a chain of 10,000
// nodes. The index is an open-addressing table of (hash of the whole key,
// node) pairs kept outside the map, so no stored byte changes and a lookup
// costs one full-key hash and, almost always, one key comparison.
//
// Which maps get one:
//   - maps the map operations fill (heap nodes): attached by the map itself
//     once it holds kMapIndexMinEntries keys, kept in step by every later
//     set, increment and remove, and dropped by map_deinit_;
//   - maps that lie in a restored rules region: registered by the walk that
//     checked every node of the region, and dropped, with every other index
//     of that region, before the region is released.
// An index remembers the map's bucket table, bucket count and entry count;
// when the map no longer shows them (its bytes were rewritten behind the map
// operations' back) the index is dropped and the chain walk answers.
//
// Memory: the index and its registry come from the heap, as the map's own
// nodes do; when an allocation fails the map simply goes on without one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vrn/map.h"

namespace vrn {

struct string_map_node;

// Maps with fewer keys walk their chains: the index would not pay for itself.
inline constexpr uint32_t kMapIndexMinEntries = 32;

// Hash of the whole key (every byte up to its NUL); *len gets its length.
uint64_t map_index_hash(const char* key, size_t* len);

// The node of `key` through the map's index: true with *node set (null when
// the key is absent) when the map has a valid index, false when it has none
// and the caller must walk the chain.
bool map_index_find(const string_map_base* m, const char* key, string_map_node** node);

// Map operations keep the index in step. `added` was just linked into `m`
// (the table may have grown); `removed` was just unlinked, not yet freed.
void map_index_added(string_map_base* m, string_map_node* added);
void map_index_removed(string_map_base* m, const string_map_node* removed);

// Builds an index for `m` from its chains when it has at least
// kMapIndexMinEntries keys and none yet. `owner` is null for a map the map
// operations fill; for a map in a restored region it is the region: call it
// only after every node of the map was checked to lie inside, and drop it
// (map_index_drop_owned) before the region goes.
void map_index_attach(string_map_base* m, const void* owner = nullptr);

// Drops the index of `m`, if any.
void map_index_drop(const string_map_base* m);

// Drops the index of every map attached with this owner. Reads nothing of
// the owner itself (a mapped file may have been truncated under it).
void map_index_drop_owned(const void* owner);

// Number of maps that have an index (for tests and benchmarks).
size_t map_index_count();

}  // namespace vrn
