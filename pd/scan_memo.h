// A memo of signature scans. The bits a signature scan sets depend only on
// the database and the bytes scanned (each counted match's confirmation runs
// over the same whole subject). The matcher uses it for the script name,
// which every call of a PHP request scans again with each entry's script
// database: the memo keeps, per database and text, the bits the scan set,
// so that a repeated scan costs a comparison instead of a Hyperscan run.
//
// Fixed storage, nothing allocated: a set-associative table of short texts.
// A scan that set more bits than a slot holds, or whose confirmation hit a
// PCRE limit (so that every such run is still counted), is not kept. The
// memo is emptied whenever the pd database is released or replaced, since
// its databases are named by their address in the mapping.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct hs_database;

namespace vrn::pd {

inline constexpr uint32_t kMemoTextMax = 256;  // longer texts are scanned each time
inline constexpr uint32_t kMemoBitsMax = 8;    // bits one kept scan may set

// Where a text's entry lives or would live; from memo_key.
struct MemoKey {
  const hs_database* db;
  const char* text;
  uint32_t length;
  uint64_t hash;
  bool usable;  // the text is short enough to be kept
};

MemoKey memo_key(const hs_database* db, const char* text, uint32_t length);

// The bits a kept scan of key's text set; false when none is kept.
bool memo_find(const MemoKey& key, const uint32_t** bits, uint32_t* count);

// Keeps what a scan of key's text set (count <= kMemoBitsMax), replacing
// whatever the slot held.
void memo_store(const MemoKey& key, const uint32_t* bits, uint32_t count);

// Empties the memo.
void release_scan_memo();

}  // namespace vrn::pd
