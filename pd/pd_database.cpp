// Loading the pd database: choosing the file, mapping it, checking every
// structure once, and sizing the one Hyperscan scratch space.
#include "pd/pd_database.h"

#include <fcntl.h>
#include <initializer_list>
#include <pcre.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pd/match_bits.h"
#include "pd/rule_index.h"
#include "util/data_dir.h"
#include "vrn.h"

namespace {

using vrn::load_u32;
using vrn::load_u64;
using vrn::pd_offset_is_none;

constexpr char kVersionedRelative[] = "sigs/PA_RULES_VERSION/.rules.v2";
constexpr char kPlainRelative[] = ".rules.v2";

// Header of an in-memory Hyperscan image as the runtime lays it out: the
// runtime reads the image header and then `length` bytes of engine code at
// `bytecode` bytes from the image start (validating them with a checksum).
constexpr size_t kHsImageHeaderSize = 104;
constexpr size_t kHsImageLengthOffset = 8;
constexpr size_t kHsImageBytecodeOffset = 36;

// Compiled PCRE pattern: magic number, then the block's total size.
constexpr uint32_t kPcreMagic = 0x50435245;  // "PCRE"
constexpr size_t kPcreSizeOffset = 4;
constexpr size_t kPcreTablesOffset = 48;  // pointer to character tables, null for the built-in ones
constexpr uint32_t kPcreMinSize = 64;     // the fixed part of a compiled block
// Extra-block fields a stored pcre_extra may carry: plain numbers only.
constexpr unsigned long kPcreExtraAllowed = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;

// Longest function name accepted (with its NUL).
constexpr size_t kMaxNameLength = 4096;

// Distinct Hyperscan images of one file that the loader keeps track of; a
// file naming more is refused.
constexpr size_t kMaxImages = 4096;
constexpr size_t kImageSlots = 2 * kMaxImages;

struct State {
  const unsigned char* base = nullptr;
  size_t length = 0;
  int fd = -1;
  hs_scratch_t* scratch = nullptr;
  const char* versioned_path = nullptr;  // caller-owned; null: default
  const char* plain_path = nullptr;      // caller-owned; null: default
  char path[vrn::kPdPathMax] = {};
  int version = 0;
};
State g;

// Open-addressing set of the image offsets seen during one load, so that an
// image named by many entries is checked once; `state` tells whether it is
// in the database list.
struct ImageSet {
  uint64_t off[kImageSlots];
  uint8_t state[kImageSlots];  // 0 empty, 1 listed, 2 referenced only
  size_t count;
};
ImageSet images;

// The one offset resolver: the address of `need` bytes at `off` in a
// mapping of `length` bytes, or null when off is none or they do not lie
// wholly inside it.
const unsigned char* locate(const unsigned char* base, size_t length, uint64_t off, size_t need) {
  if (base == nullptr || pd_offset_is_none(off) || off > length || need > length - off) return nullptr;
  return base + off;
}

void release() {
  vrn::pd::release_rule_indexes();
  if (g.scratch != nullptr) hs_free_scratch(g.scratch);
  if (g.base != nullptr) munmap(const_cast<unsigned char*>(g.base), g.length);
  if (g.fd != -1) close(g.fd);
  g.scratch = nullptr;
  g.base = nullptr;
  g.fd = -1;
  g.length = 0;
}

// The loader's view of a mapping under check (not yet published in g).
struct View {
  const unsigned char* base;
  size_t length;
  int32_t word_count;

  const unsigned char* at(uint64_t off, size_t need) const { return locate(base, length, off, need); }
  size_t mask_bytes() const { return 8 * static_cast<size_t>(word_count); }
  uint64_t bit_limit() const { return 64 * static_cast<uint64_t>(word_count); }
};

enum class Check { ok, bad };

// Slot index for an image offset, or kImageSlots when the set is full.
size_t image_slot(uint64_t off) {
  size_t h = static_cast<size_t>((off >> 6) * 0x9E3779B97F4A7C15ULL) & (kImageSlots - 1);
  for (size_t i = 0; i < kImageSlots; i++, h = (h + 1) & (kImageSlots - 1)) {
    if (images.state[h] == 0 || images.off[h] == off) return h;
  }
  return kImageSlots;
}

// An image must lie wholly inside the mapping: its header and its engine
// code. Records it in the image set (listed or referenced).
Check check_image(const View& v, uint64_t off, bool listed) {
  const unsigned char* p = v.at(off, kHsImageHeaderSize);
  if (p == nullptr) return Check::bad;
  uint64_t code_len = load_u32(p + kHsImageLengthOffset);
  uint64_t code_at = load_u32(p + kHsImageBytecodeOffset);
  uint64_t extent = (code_at > kHsImageHeaderSize ? code_at : kHsImageHeaderSize) + code_len;
  if (v.at(off, extent) == nullptr) return Check::bad;
  size_t h = image_slot(off);
  if (h == kImageSlots) return Check::bad;
  if (images.state[h] == 0) {
    if (images.count >= kMaxImages) return Check::bad;
    images.count++;
    images.off[h] = off;
    images.state[h] = listed ? 1 : 2;
  } else if (listed) {
    images.state[h] = 1;
  }
  return Check::ok;
}

Check check_optional_image(const View& v, uint64_t off) {
  if (pd_offset_is_none(off)) return Check::ok;
  return check_image(v, off, false);
}

// Walks a list of record offsets that starts at `slot`; every slot and the
// end marker must lie inside the mapping, and `each` must accept every
// record. On success `*end` is the address just past the end marker.
template <class F>
Check walk_list(const View& v, const unsigned char* slot, const unsigned char** end, F each) {
  const unsigned char* limit = v.base + v.length;
  for (;;) {
    if (static_cast<size_t>(limit - slot) < 8) return Check::bad;
    uint64_t off = load_u64(slot);
    slot += 8;
    if (pd_offset_is_none(off)) break;
    if (each(off) != Check::ok) return Check::bad;
  }
  if (end != nullptr) *end = slot;
  return Check::ok;
}

Check check_entry(const View& v, uint64_t off) {
  const unsigned char* p = v.at(off, vrn::kPdEntryFixedSize);
  if (p == nullptr) return Check::bad;
  pd_func_entry e;
  memcpy(&e, p, sizeof e);
  if (!pd_offset_is_none(e.name_off)) {
    const unsigned char* name = v.at(e.name_off, 1);
    if (name == nullptr) return Check::bad;
    size_t room = v.length - e.name_off;
    if (memchr(name, '\0', room < kMaxNameLength ? room : kMaxNameLength) == nullptr) return Check::bad;
  }
  for (uint64_t db : {e.data_db_off, e.params_db_off, e.script_db_off, e.param0_db_off, e.param1_db_off}) {
    if (check_optional_image(v, db) != Check::ok) return Check::bad;
  }
  const unsigned char* rules_at = nullptr;
  Check c = walk_list(v, p + vrn::kPdEntryFixedSize, &rules_at, [&](uint64_t x) {
    const unsigned char* r = v.at(x, sizeof(vrn::pd_exception) + v.mask_bytes());
    if (r == nullptr) return Check::bad;
    int32_t bit = static_cast<int32_t>(load_u32(r));
    if (bit < 0 || static_cast<uint64_t>(bit) >= v.bit_limit()) return Check::bad;
    return Check::ok;
  });
  if (c != Check::ok) return c;
  return walk_list(v, rules_at, nullptr, [&](uint64_t x) {
    const unsigned char* r = v.at(x, sizeof(vrn::pd_rule) + v.mask_bytes());
    if (r == nullptr) return Check::bad;
    vrn::pd_rule rule;
    memcpy(&rule, r, sizeof rule);
    if (!pd_offset_is_none(rule.chain_off) && v.at(rule.chain_off, sizeof(vrn::pd_chain)) == nullptr)
      return Check::bad;
    if (!pd_offset_is_none(rule.info_off) && v.at(rule.info_off, 1) == nullptr) return Check::bad;
    return Check::ok;
  });
}

// Whether `off` names a confirmation record a reader may hand to pcre_exec:
// the record and its whole compiled pattern inside the mapping, the pattern's
// magic number, no pointer to character tables (the block stores null for the
// built-in ones), a bit inside the bit set, and an extra block that carries
// match limits only.
bool confirm_ok(const View& v, uint64_t off) {
  const unsigned char* p = v.at(off, vrn::kPdConfirmPatternOffset + kPcreMinSize);
  if (p == nullptr) return false;
  vrn::pd_confirm c;
  memcpy(&c, p, sizeof c);
  if (c.bit >= v.bit_limit()) return false;
  const unsigned char* pat = p + vrn::kPdConfirmPatternOffset;
  if (load_u32(pat) != kPcreMagic) return false;
  uint32_t size = load_u32(pat + kPcreSizeOffset);
  if (size < kPcreMinSize || v.at(off + vrn::kPdConfirmPatternOffset, size) == nullptr) return false;
  if (load_u64(pat + kPcreTablesOffset) != 0) return false;
  if (!pd_offset_is_none(c.extra_off)) {
    const unsigned char* x = v.at(c.extra_off, sizeof(pcre_extra));
    if (x == nullptr) return false;
    pcre_extra extra;
    memcpy(&extra, x, sizeof extra);
    if ((extra.flags & ~kPcreExtraAllowed) != 0) return false;
  }
  return true;
}

// Checks everything a reader relies on (see pd_database.h). Cost: one pass over the records and lists; images are
// looked at only through their headers.
Check check_file(const View& v) {
  vrn::pd_header h;
  memcpy(&h, v.base, sizeof h);
  if (v.word_count < 1 || v.word_count > vrn::kMaxWordCount) return Check::bad;
  if (!pd_offset_is_none(h.template_off) && v.at(h.template_off, v.mask_bytes()) == nullptr) return Check::bad;

  memset(images.state, 0, sizeof images.state);
  images.count = 0;
  if (!pd_offset_is_none(h.db_list_off)) {
    const unsigned char* list = v.at(h.db_list_off, 8);
    if (list == nullptr) return Check::bad;
    if (walk_list(v, list, nullptr, [&](uint64_t x) { return check_image(v, x, true); }) != Check::ok)
      return Check::bad;
  }
  if (check_optional_image(v, h.exclusion_db_off) != Check::ok) return Check::bad;
  if (check_optional_image(v, h.domain_db_off) != Check::ok) return Check::bad;
  for (uint64_t e : {h.rinit_entry_off, h.open_entry_off}) {
    if (!pd_offset_is_none(e) && check_entry(v, e) != Check::ok) return Check::bad;
  }
  if (walk_list(v, v.base + vrn::kPdEntryListOffset, nullptr, [&](uint64_t x) { return check_entry(v, x); }) !=
      Check::ok)
    return Check::bad;

  // The table has no stored length: only its first slot can be checked
  // here; confirm_record() checks each record it is asked for.
  if (!pd_offset_is_none(h.confirm_table_off) && v.at(h.confirm_table_off, 8) == nullptr) return Check::bad;
  return Check::ok;
}

// What sizing the scratch space came to.
enum class Scratch { ok, no_memory, invalid };

Scratch grow_scratch(const unsigned char* base, uint64_t off) {
  hs_error_t rc = hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(base + off), &g.scratch);
  if (rc == HS_SUCCESS) return Scratch::ok;
  return rc == HS_NOMEM ? Scratch::no_memory : Scratch::invalid;
}

// Allocates the scratch for the listed images in list order, then lets the
// runtime validate the images that are referenced but not listed.
Scratch size_scratch(const View& v) {
  uint64_t list_off = load_u64(v.base + offsetof(vrn::pd_header, db_list_off));
  if (!pd_offset_is_none(list_off)) {
    for (const unsigned char* slot = v.base + list_off;; slot += 8) {
      uint64_t off = load_u64(slot);
      if (pd_offset_is_none(off)) break;
      Scratch s = grow_scratch(v.base, off);
      if (s != Scratch::ok) return s;
    }
  }
  for (size_t i = 0; i < kImageSlots; i++) {
    if (images.state[i] != 2) continue;
    Scratch s = grow_scratch(v.base, images.off[i]);
    if (s != Scratch::ok) return s;
  }
  return Scratch::ok;
}

bool load(const char* path, const unsigned char* hint) {
  g.fd = open(path, O_RDONLY | O_CLOEXEC);
  if (g.fd == -1) return false;
  struct stat st;
  if (fstat(g.fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(vrn::pd_header))) return false;
  size_t len = static_cast<size_t>(st.st_size);
  void* m = mmap(const_cast<unsigned char*>(hint), len, PROT_READ, MAP_PRIVATE, g.fd, 0);
  if (m == MAP_FAILED) return false;
  g.base = static_cast<const unsigned char*>(m);
  g.length = len;

  if (load_u64(g.base) != vrn::kPdMagic || load_u64(g.base + 8) != vrn::kPdFormat) return false;
  View v{g.base, g.length, static_cast<int32_t>(load_u32(g.base + offsetof(vrn::pd_header, word_count)))};
  if (check_file(v) != Check::ok) return false;

  switch (size_scratch(v)) {
    case Scratch::ok:
      break;
    case Scratch::no_memory:
      // Stays mapped; every scan finds nothing until the next load.
      if (g.scratch != nullptr) hs_free_scratch(g.scratch);
      g.scratch = nullptr;
      break;
    case Scratch::invalid:
      return false;
  }
  return true;
}

}  // namespace

namespace vrn::pd {

const unsigned char* base() { return g.base; }
size_t length() { return g.length; }
const pd_header* header() { return reinterpret_cast<const pd_header*>(g.base); }
hs_scratch_t* scratch() { return g.scratch; }

const void* resolve(uint64_t off, size_t need) { return locate(g.base, g.length, off, need); }

uint64_t template_word(int w) {
  const pd_header* h = header();
  if (h == nullptr) return 0;
  const unsigned char* t = static_cast<const unsigned char*>(resolve(h->template_off, 8 * h->word_count));
  return t == nullptr ? 0 : load_u64(t + 8 * w);
}

const unsigned char* exception_list(const pd_func_entry* e) {
  return reinterpret_cast<const unsigned char*>(e) + kPdEntryFixedSize;
}

const unsigned char* rule_list(const pd_func_entry* e) {
  const unsigned char* slot = exception_list(e);
  while (!pd_offset_is_none(load_u64(slot))) slot += 8;
  return slot + 8;
}

const pd_confirm* confirm_record(uint32_t id) {
  const pd_header* h = header();
  if (h == nullptr || id < h->confirm_base || pd_offset_is_none(h->confirm_table_off)) return nullptr;
  // The table's offset lies inside the mapping (checked at load), so the
  // slot's offset cannot overflow: 8 * (2^32 - 1) is far below 2^64 - length.
  const unsigned char* slot = locate(g.base, g.length, h->confirm_table_off + 8ULL * (id - h->confirm_base), 8);
  if (slot == nullptr) return nullptr;
  uint64_t off = load_u64(slot);
  View v{g.base, g.length, h->word_count};
  if (pd_offset_is_none(off) || !confirm_ok(v, off)) return nullptr;
  return reinterpret_cast<const pd_confirm*>(g.base + off);
}

const void* confirm_extra(const pd_confirm* c) { return resolve(c->extra_off, sizeof(pcre_extra)); }

char* current_db_path_buffer() { return g.path; }

}  // namespace vrn::pd

extern "C" VRN_API void vrn_pd_set_v2_database_paths(char* versioned, char* plain) {
  if (versioned != nullptr) g.versioned_path = versioned;
  if (plain != nullptr) g.plain_path = plain;
}

extern "C" VRN_API int vrn_pd_database_init(void) {
  char vbuf[vrn::kPdPathMax];
  char pbuf[vrn::kPdPathMax];
  const char* vpath = g.versioned_path;
  const char* ppath = g.plain_path;
  if (vpath == nullptr) vpath = vrn::data_path(vbuf, sizeof vbuf, kVersionedRelative) ? vbuf : nullptr;
  if (ppath == nullptr) ppath = vrn::data_path(pbuf, sizeof pbuf, kPlainRelative) ? pbuf : nullptr;

  struct stat sv, sp;
  bool have_v = vpath != nullptr && stat(vpath, &sv) == 0;
  bool have_p = ppath != nullptr && stat(ppath, &sp) == 0;
  if (!have_v && !have_p) return 0;
  const char* chosen;
  if (have_v && have_p) {
    chosen = sp.st_mtim.tv_sec > sv.st_mtim.tv_sec ? ppath : vpath;
  } else {
    chosen = have_v ? vpath : ppath;
  }
  size_t n = strnlen(chosen, vrn::kPdPathMax - 1);
  memmove(g.path, chosen, n);
  memset(g.path + n, 0, sizeof g.path - n);

  if (hs_valid_platform() != HS_SUCCESS) return 0;
  const unsigned char* hint = g.base;
  release();
  if (!load(g.path, hint)) {
    release();
    return 0;
  }
  return 1;
}

extern "C" VRN_API void vrn_pd_database_deinit(void) { release(); }

extern "C" VRN_API const char* vrn_get_current_db_path(void) { return g.path; }

extern "C" VRN_API void vrn_pd_database_make_info(const pd_func_entry* entry, char* out) {
  if (entry == nullptr || out == nullptr) return;
  pd_func_entry e;
  memcpy(&e, entry, sizeof e);
  uint32_t low = static_cast<uint32_t>(e.flags);
  int b0 = (low & vrn::match_bits::kFlagReported) != 0;
  int bp = (low & vrn::match_bits::kParamBits) != 0;
  out[0] = static_cast<char>(e.letter);
  out[1] = e.flags != 0 ? 'd' : '0';
  out[2] = static_cast<char>(16 * (3 + b0 + bp));
}

extern "C" VRN_API void vrn_set_database_version(int version) { g.version = version; }

extern "C" VRN_API int vrn_get_database_version(void) { return g.version; }
