#include "pd/verdict_memo.h"

#include <string.h>

#include "context/settings.h"
#include "pd/match_bits.h"
#include "util/coding.h"

namespace vrn::pd {

namespace {

namespace mb = match_bits;
using context::CallText;
using context::kParamMax;

constexpr uint32_t kSets = 64;  // a power of two
constexpr uint32_t kWays = 4;
constexpr uint32_t kPieces = kParamMax + 1;  // the parameters, then the data

// The flags whose steps read the file system: never kept.
constexpr uint64_t kFileSystemFlags = mb::kFlagDangerMark | mb::kFlagFileTest;
// The flags whose steps read every parameter whatever databases the entry
// names (those of the header, or none).
constexpr uint64_t kAllParamsFlags = mb::kFlagExclusionArgs | mb::kFlagDomain | mb::kFlagMail;

// An entry's database offset that names one (0 and all ones are none). One
// that names none scans nothing; one that fails to resolve scans nothing
// either, and keying on its input only keeps more apart than needed.
bool has_db(uint64_t off) { return off != 0 && off != ~uint64_t{0}; }

// How many parameters the entry's steps read: all, the first two, the
// first, or none.
int params_read(const pd_func_entry* e, uint64_t flags) {
  if ((flags & kAllParamsFlags) != 0 || ((flags & mb::kFlagScanParams) && has_db(e->params_db_off))) return kParamMax;
  if ((flags & mb::kFlagOpenMode) != 0 || ((flags & mb::kFlagScanParam1) && has_db(e->param1_db_off))) return 2;
  if ((flags & mb::kFlagScanParam0) && has_db(e->param0_db_off)) return 1;
  return 0;
}

struct Slot {
  uint64_t epoch;  // 0: empty (the epoch starts at 1)
  const pd_func_entry* entry;
  const pd_rule* rule;
  int32_t min_level;
  uint32_t chain_id;
  uint8_t params;
  bool data;
  bool recognizer;
  uint32_t bytes;
  uint32_t lens[kPieces];
  char text[kVerdictKeyMax];
};

// The hashes of a set share one cache line, so that a lookup reads one
// slot at most; a full set is refilled round robin.
struct Set {
  uint64_t hash[kWays];
  uint32_t next;
};

Set sets[kSets];
Slot slots[kSets][kWays];

// The hashes of keys seen once and not kept, direct-mapped: a key's bytes
// are copied into a slot only on its second miss, so that inputs that never
// come again (a new path per call) do not pay for the copy. A stale or
// colliding hash here costs one copy at most: the slot is still matched by
// its bytes.
constexpr uint32_t kSeen = 256;  // a power of two
uint64_t seen[kSeen];
bool enabled = true;
uint64_t hits = 0;

uint64_t mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 32);
}

// The length of `t` and three of its words: the first, the middle and the
// last eight bytes (fewer for a short text). Paths of one site share their
// beginnings and often their ends; texts that agree on all three land in
// one set, where the full compare tells them apart.
uint64_t hash_text(uint64_t h, const CallText& t) {
  const char* p = t.ptr;
  const size_t n = t.len;
  if (n >= 8) {
    h = mix(h ^ n, load_u64(p));
    if (n > 16) h = mix(h, load_u64(p + n / 2 - 4));
    return mix(h, load_u64(p + n - 8));
  }
  uint64_t v = n;
  if (n >= 4) {
    v |= (uint64_t{load_u32(p)} << 8) ^ (uint64_t{load_u32(p + n - 4)} << 32);
  } else if (n > 0) {
    v |= uint64_t{static_cast<unsigned char>(p[0])} << 8 | uint64_t{static_cast<unsigned char>(p[n / 2])} << 16 |
         uint64_t{static_cast<unsigned char>(p[n - 1])} << 24;
  }
  return mix(h, v);
}

uint32_t set_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 58) & (kSets - 1); }

// The inputs of the key in order: the parameters, then the data.
const CallText& piece(const VerdictKey& key, int i) {
  return i < key.params ? key.call->param(i) : key.call->data;
}
int piece_count(const VerdictKey& key) { return key.params + (key.data ? 1 : 0); }

bool same_inputs(const Slot& s, const VerdictKey& key) {
  if (s.epoch != key.epoch || s.entry != key.entry || s.min_level != key.min_level ||
      s.chain_id != key.chain_id || s.params != key.params || s.data != key.data || s.bytes != key.bytes)
    return false;
  const int n = piece_count(key);
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    const CallText& t = piece(key, i);
    if (s.lens[i] != t.len || memcmp(s.text + at, t.ptr, t.len) != 0) return false;
    at += t.len;
  }
  return true;
}

}  // namespace

VerdictKey verdict_key(const pd_func_entry* entry, uint64_t flags, const context::CallView& call,
                       int32_t min_level, uint32_t chain_id) {
  VerdictKey k{entry, min_level, chain_id, 0, &call, 0, false, 0, 0, false};
  if (!enabled || (flags & kFileSystemFlags) != 0) return k;
  const int want = params_read(entry, flags);
  k.params = call.count < want ? call.count : want;
  k.data = (flags & mb::kFlagScanData) != 0 && has_db(entry->data_db_off);
  k.epoch = context::verdict_epoch();
  uint64_t h = mix(k.epoch, reinterpret_cast<uintptr_t>(entry));
  h = mix(h, (uint64_t{static_cast<uint32_t>(min_level)} << 32) | chain_id);
  h = mix(h, static_cast<uint64_t>(k.params) << 1 | (k.data ? 1 : 0));
  uint64_t bytes = 0;
  const int n = piece_count(k);
  for (int i = 0; i < n; i++) {
    const CallText& t = piece(k, i);
    bytes += t.len;
    if (bytes > kVerdictKeyMax) return k;
    h = hash_text(h, t);
  }
  k.bytes = static_cast<uint32_t>(bytes);
  k.hash = h;
  k.usable = true;
  return k;
}

bool verdict_find(const VerdictKey& key, const pd_rule** rule, bool* recognizer) {
  if (!key.usable) return false;
  const Set& set = sets[set_of(key.hash)];
  for (uint32_t w = 0; w < kWays; w++) {
    if (set.hash[w] != key.hash) continue;
    const Slot& s = slots[set_of(key.hash)][w];
    if (!same_inputs(s, key)) continue;
    *rule = s.rule;
    *recognizer = s.recognizer;
    hits++;
    return true;
  }
  return false;
}

void verdict_store(const VerdictKey& key, const pd_rule* rule, bool recognizer) {
  if (!key.usable) return;
  uint64_t& once = seen[static_cast<uint32_t>(key.hash) & (kSeen - 1)];
  if (once != key.hash) {
    once = key.hash;
    return;
  }
  const uint32_t set = set_of(key.hash);
  const uint64_t epoch = key.epoch;
  uint32_t w = 0;
  while (w < kWays && slots[set][w].epoch == epoch) w++;
  if (w == kWays) w = sets[set].next++ % kWays;
  Slot& s = slots[set][w];
  sets[set].hash[w] = key.hash;
  s.epoch = epoch;
  s.entry = key.entry;
  s.rule = rule;
  s.min_level = key.min_level;
  s.chain_id = key.chain_id;
  s.params = static_cast<uint8_t>(key.params);
  s.data = key.data;
  s.recognizer = recognizer;
  s.bytes = key.bytes;
  const int n = piece_count(key);
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    const CallText& t = piece(key, i);
    s.lens[i] = static_cast<uint32_t>(t.len);
    memcpy(s.text + at, t.ptr, t.len);
    at += t.len;
  }
}

uint64_t verdict_memo_hits() { return hits; }
void set_verdict_memo_enabled(bool on) { enabled = on; }

}  // namespace vrn::pd
