#include "pd/scan_memo.h"

#include <string.h>

#include "util/coding.h"

namespace vrn::pd {

namespace {

constexpr uint32_t kSets = 64;  // a power of two
constexpr uint32_t kWays = 4;

struct Slot {
  const hs_database* db;  // null: empty
  uint32_t length;
  uint32_t count;
  uint32_t bits[kMemoBitsMax];
  char text[kMemoTextMax];
};

// Four ways per set, so that the dozen texts of a request do not evict
// each other when two fall into one set (a direct-mapped table of this
// size has such a pair for about one request in three); a full set is
// refilled round robin. The hashes of
// a set share one cache line, so a lookup reads one slot at most.
struct Set {
  uint64_t hash[kWays];
  uint32_t next;
};

Set sets[kSets];
Slot slots[kSets][kWays];

// The database, the length and the text's first and last eight bytes make
// the hash: paths of one site share their beginnings, not their ends.
uint64_t hash_of(const hs_database* db, const char* text, uint32_t length) {
  uint64_t h = reinterpret_cast<uintptr_t>(db) * 0x9E3779B97F4A7C15ULL ^ length;
  if (length >= 8) {
    h = (h ^ load_u64(text)) * 0xFF51AFD7ED558CCDULL;
    h = (h ^ load_u64(text + length - 8)) * 0xC4CEB9FE1A85EC53ULL;
  } else {
    uint64_t v = 0;
    memcpy(&v, text, length);
    h = (h ^ v) * 0xFF51AFD7ED558CCDULL;
  }
  return h ^ (h >> 29);
}

uint32_t set_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 58) & (kSets - 1); }

}  // namespace

MemoKey memo_key(const hs_database* db, const char* text, uint32_t length) {
  MemoKey k{db, text, length, 0, db != nullptr && text != nullptr && length <= kMemoTextMax};
  if (k.usable) k.hash = hash_of(db, text, length);
  return k;
}

bool memo_find(const MemoKey& key, const uint32_t** bits, uint32_t* count) {
  if (!key.usable) return false;
  const uint32_t set = set_of(key.hash);
  for (uint32_t w = 0; w < kWays; w++) {
    if (sets[set].hash[w] != key.hash) continue;
    const Slot& s = slots[set][w];
    if (s.db != key.db || s.length != key.length || memcmp(s.text, key.text, key.length) != 0) continue;
    *bits = s.bits;
    *count = s.count;
    return true;
  }
  return false;
}

void memo_store(const MemoKey& key, const uint32_t* bits, uint32_t count) {
  if (!key.usable || count > kMemoBitsMax) return;
  const uint32_t set = set_of(key.hash);
  uint32_t w = 0;
  while (w < kWays && slots[set][w].db != nullptr) w++;
  if (w == kWays) w = sets[set].next++ % kWays;
  Slot& s = slots[set][w];
  sets[set].hash[w] = key.hash;
  s.db = key.db;
  s.length = key.length;
  s.count = count;
  memcpy(s.bits, bits, count * sizeof *bits);
  memcpy(s.text, key.text, key.length);
}

void release_scan_memo() {
  for (uint32_t set = 0; set < kSets; set++) {
    for (uint32_t w = 0; w < kWays; w++) slots[set][w].db = nullptr;
    sets[set] = Set{};
  }
}

}  // namespace vrn::pd
