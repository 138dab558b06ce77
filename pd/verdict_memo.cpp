#include "pd/verdict_memo.h"

#include <string.h>

#include "pd/match_bits.h"

namespace vrn::pd {

namespace memo_detail {

Set sets[kSets];
Slot slots[kSets][kWays];
uint64_t hits = 0;
PlanNote plan_notes[kPlanNotes];

}  // namespace memo_detail

namespace {

namespace mb = match_bits;
namespace md = memo_detail;
using context::CallText;
using context::kParamMax;

// The flags whose steps read the file system: never kept.
constexpr uint64_t kFileSystemFlags = mb::kFlagDangerMark | mb::kFlagFileTest;
// The flags whose steps read every parameter whatever databases the entry
// names (those of the header, or none).
constexpr uint64_t kAllParamsFlags = mb::kFlagExclusionArgs | mb::kFlagDomain | mb::kFlagMail | mb::kFlagSmtp;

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

// The hashes of keys seen once and not kept, direct-mapped: a key's bytes
// are copied into a slot only on its second miss, so that inputs that never
// come again (a new path per call) do not pay for the copy. A stale or
// colliding hash here costs one copy at most: the slot is still matched by
// its bytes.
constexpr uint32_t kSeen = 256;  // a power of two
uint64_t seen[kSeen];
bool enabled = true;

}  // namespace

namespace memo_detail {

// The plan rests on the entry's flags and database offsets, which stay as
// long as the database is loaded; every load moves the epoch on, so a plan
// noted under the current epoch is the entry's.
uint32_t note_plan(PlanNote& note, const pd_func_entry* entry, uint64_t epoch) {
  const uint64_t flags = entry->flags;
  uint32_t plan = 0;
  if (enabled && (flags & kFileSystemFlags) == 0) {
    plan = static_cast<uint32_t>(params_read(entry, flags)) | kPlanKept;
    if ((flags & mb::kFlagScanData) != 0 && has_db(entry->data_db_off)) plan |= kPlanData;
  }
  note = {entry, epoch, plan, {nullptr, nullptr}};
  return plan;
}

}  // namespace memo_detail

void verdict_store(const VerdictKey& key, const pd_rule* rule, bool recognizer) {
  if (!key.usable) return;
  uint64_t& once = seen[static_cast<uint32_t>(key.hash) & (kSeen - 1)];
  if (once != key.hash) {
    once = key.hash;
    return;
  }
  const uint32_t set = key.set;
  const uint64_t epoch = key.epoch;
  uint32_t w = 0;
  while (w < md::kWays && md::slots[set][w].epoch == epoch) w++;
  if (w == md::kWays) w = md::sets[set].next++ % md::kWays;
  md::Slot& s = md::slots[set][w];
  md::sets[set].hash[w] = key.hash;
  s.epoch = epoch;
  s.entry = key.entry;
  s.shape = key.shape;
  s.form = key.form;
  s.rule = rule;
  s.recognizer = recognizer;
  const int n = key.params + (key.data ? 1 : 0);
  char* at = s.text;
  for (int i = 0; i < n; i++) {
    const CallText& t = key.pieces[i];
    s.lens[i] = static_cast<uint32_t>(t.len);
    memcpy(at, t.ptr, t.len);
    at += t.len;
  }
}

uint64_t verdict_memo_hits() { return md::hits; }
void set_verdict_memo_enabled(bool on) {
  enabled = on;
  for (md::PlanNote& note : md::plan_notes) note = {};  // no plan noted before stands
}

}  // namespace vrn::pd
