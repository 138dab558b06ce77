// Checking a mapped pd database once, at load: the header's lists, every
// function entry with its exception and rule records, and the bounds of
// every Hyperscan image; and checking a confirmation record when it is
// first asked for.
#include "pd/pd_validate.h"

#include <initializer_list>
#include <pcre.h>
#include <string.h>

#include "util/coding.h"
#include "util/pcre_block.h"
#include "util/pcre_layout.h"

namespace vrn::pd {
namespace {

// Header of an in-memory Hyperscan image as the runtime lays it out: the
// runtime reads the image header and then `length` bytes of engine code at
// `bytecode` bytes from the image start (validating them with a checksum).
constexpr size_t kHsImageHeaderSize = 104;
constexpr size_t kHsImageLengthOffset = 8;
constexpr size_t kHsImageBytecodeOffset = 36;

// Extra-block fields a stored pcre_extra may carry: plain numbers only.
constexpr unsigned long kPcreExtraAllowed = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;

// Longest function name accepted (with its NUL).
constexpr size_t kMaxNameLength = 4096;

Refusal g_refusal = Refusal::kNone;
Refusal g_confirm_refusal = Refusal::kNone;
ImageSet images;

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
Refusal check_image(const View& v, uint64_t off, bool listed) {
  const unsigned char* p = v.at(off, kHsImageHeaderSize);
  if (p == nullptr) return Refusal::kImage;
  uint64_t code_len = load_u32(p + kHsImageLengthOffset);
  uint64_t code_at = load_u32(p + kHsImageBytecodeOffset);
  uint64_t extent = (code_at > kHsImageHeaderSize ? code_at : kHsImageHeaderSize) + code_len;
  if (v.at(off, extent) == nullptr) return Refusal::kImage;
  size_t h = image_slot(off);
  if (h == kImageSlots) return Refusal::kTooManyImages;
  if (images.state[h] == 0) {
    if (images.count >= kMaxImages) return Refusal::kTooManyImages;
    images.count++;
    images.off[h] = off;
    images.state[h] = listed ? 1 : 2;
  } else if (listed) {
    images.state[h] = 1;
  }
  return Refusal::kNone;
}

Refusal check_optional_image(const View& v, uint64_t off) {
  if (pd_offset_is_none(off)) return Refusal::kNone;
  return check_image(v, off, false);
}

// Walks a list of record offsets that starts at `slot`; every slot and the
// end marker must lie inside the mapping (else `runs_out`), and `each` must
// accept every record. On success `*end` is the address just past the end
// marker.
template <class F>
Refusal walk_list(const View& v, const unsigned char* slot, Refusal runs_out, const unsigned char** end, F each) {
  for (;;) {
    if (!v.range.holds(slot, 8)) return runs_out;
    uint64_t off = load_u64(slot);
    slot += 8;
    if (pd_offset_is_none(off)) break;
    Refusal r = each(off);
    if (r != Refusal::kNone) return r;
  }
  if (end != nullptr) *end = slot;
  return Refusal::kNone;
}

Refusal check_entry(const View& v, uint64_t off) {
  const unsigned char* p = v.at(off, kPdEntryFixedSize);
  if (p == nullptr) return Refusal::kEntry;
  pd_func_entry e;
  memcpy(&e, p, sizeof e);
  if (!pd_offset_is_none(e.name_off)) {
    const unsigned char* name = v.at(e.name_off, 1);
    if (name == nullptr || !v.range.holds_text(reinterpret_cast<const char*>(name), kMaxNameLength))
      return Refusal::kEntryName;
  }
  for (uint64_t db : {e.data_db_off, e.params_db_off, e.script_db_off, e.param0_db_off, e.param1_db_off}) {
    Refusal r = check_optional_image(v, db);
    if (r != Refusal::kNone) return r;
  }
  const unsigned char* rules_at = nullptr;
  Refusal r = walk_list(v, p + kPdEntryFixedSize, Refusal::kExceptionList, &rules_at, [&](uint64_t x) {
    const unsigned char* rec = v.at(x, sizeof(pd_exception) + v.mask_bytes());
    if (rec == nullptr) return Refusal::kException;
    int32_t bit = static_cast<int32_t>(load_u32(rec));
    if (bit < 0 || static_cast<uint64_t>(bit) >= v.bit_limit()) return Refusal::kExceptionBit;
    return Refusal::kNone;
  });
  if (r != Refusal::kNone) return r;
  return walk_list(v, rules_at, Refusal::kRuleList, nullptr, [&](uint64_t x) {
    const unsigned char* rec = v.at(x, sizeof(pd_rule) + v.mask_bytes());
    if (rec == nullptr) return Refusal::kRule;
    pd_rule rule;
    memcpy(&rule, rec, sizeof rule);
    if (!pd_offset_is_none(rule.chain_off) && v.at(rule.chain_off, sizeof(pd_chain)) == nullptr)
      return Refusal::kChain;
    if (!pd_offset_is_none(rule.info_off) && v.at(rule.info_off, 1) == nullptr) return Refusal::kInfo;
    return Refusal::kNone;
  });
}

}  // namespace

Refusal last_refusal() { return g_refusal; }
Refusal last_confirm_refusal() { return g_confirm_refusal; }
void set_refusal(Refusal r) { g_refusal = r; }
void set_confirm_refusal(Refusal r) { g_confirm_refusal = r; }
const ImageSet& checked_images() { return images; }

const char* refusal_text(Refusal r) {
  switch (r) {
    case Refusal::kNone: return "none";
    case Refusal::kNoFile: return "no candidate file";
    case Refusal::kPlatform: return "processor unsuitable";
    case Refusal::kOpen: return "cannot open";
    case Refusal::kTooShort: return "shorter than the header";
    case Refusal::kMap: return "mmap failed";
    case Refusal::kMagic: return "magic";
    case Refusal::kFormat: return "format";
    case Refusal::kWordCount: return "word_count";
    case Refusal::kTemplate: return "template outside";
    case Refusal::kDbList: return "database list outside";
    case Refusal::kImage: return "image outside";
    case Refusal::kTooManyImages: return "too many images";
    case Refusal::kEntryList: return "entry list outside";
    case Refusal::kEntry: return "entry outside";
    case Refusal::kEntryName: return "entry name outside or unterminated";
    case Refusal::kExceptionList: return "exception list outside";
    case Refusal::kException: return "exception outside";
    case Refusal::kExceptionBit: return "exception bit outside the bit set";
    case Refusal::kRuleList: return "rule list outside";
    case Refusal::kRule: return "rule outside";
    case Refusal::kChain: return "chain outside";
    case Refusal::kInfo: return "info outside";
    case Refusal::kConfirmTable: return "confirmation table outside";
    case Refusal::kImageInvalid: return "image refused by the runtime";
    case Refusal::kConfirmSlot: return "confirmation slot outside or none";
    case Refusal::kConfirmRecord: return "confirmation record outside";
    case Refusal::kConfirmBit: return "confirmation bit outside the bit set";
    case Refusal::kConfirmMagic: return "pattern magic";
    case Refusal::kConfirmSize: return "pattern size";
    case Refusal::kConfirmTables: return "pattern with its own tables";
    case Refusal::kConfirmExtra: return "extra block outside";
    case Refusal::kConfirmExtraFlags: return "extra block with more than limits";
  }
  return "unknown";
}

Refusal check_file(const View& v) {
  pd_header h;
  memcpy(&h, v.range.base, sizeof h);
  if (v.word_count < 1 || v.word_count > kMaxWordCount) return Refusal::kWordCount;
  if (!pd_offset_is_none(h.template_off) && v.at(h.template_off, v.mask_bytes()) == nullptr)
    return Refusal::kTemplate;

  memset(images.state, 0, sizeof images.state);
  images.count = 0;
  Refusal r = Refusal::kNone;
  if (!pd_offset_is_none(h.db_list_off)) {
    const unsigned char* list = v.at(h.db_list_off, 8);
    if (list == nullptr) return Refusal::kDbList;
    r = walk_list(v, list, Refusal::kDbList, nullptr, [&](uint64_t x) { return check_image(v, x, true); });
    if (r != Refusal::kNone) return r;
  }
  if ((r = check_optional_image(v, h.exclusion_db_off)) != Refusal::kNone) return r;
  if ((r = check_optional_image(v, h.domain_db_off)) != Refusal::kNone) return r;
  for (uint64_t e : {h.rinit_entry_off, h.open_entry_off}) {
    if (!pd_offset_is_none(e) && (r = check_entry(v, e)) != Refusal::kNone) return r;
  }
  r = walk_list(v, v.range.base + kPdEntryListOffset, Refusal::kEntryList, nullptr,
                [&](uint64_t x) { return check_entry(v, x); });
  if (r != Refusal::kNone) return r;

  // The table has no stored length: only its first slot can be checked
  // here; confirm_record() checks each record it is asked for.
  if (!pd_offset_is_none(h.confirm_table_off) && v.at(h.confirm_table_off, 8) == nullptr)
    return Refusal::kConfirmTable;
  return Refusal::kNone;
}

// A record a reader may hand to pcre_exec: the record and its whole
// compiled pattern inside the mapping, the pattern's magic number, no
// pointer to character tables (the block stores null for the built-in
// ones), a bit inside the bit set, and an extra block that carries match
// limits only.
Refusal check_confirm(const View& v, uint64_t off) {
  const unsigned char* p = v.at(off, kPdConfirmPatternOffset + pcre_layout::kFixedSize);
  if (p == nullptr) return Refusal::kConfirmRecord;
  pd_confirm c;
  memcpy(&c, p, sizeof c);
  if (c.bit >= v.bit_limit()) return Refusal::kConfirmBit;
  const unsigned char* pat = p + kPdConfirmPatternOffset;
  if (load_u32(pat + pcre_layout::kMagicOffset) != pcre_layout::kMagic) return Refusal::kConfirmMagic;
  // The fixed part lies in the mapping (p is not null), so the bytes from
  // the pattern to the mapping's end can be counted.
  if (pcre_block_size(pat, v.range.length - (off + kPdConfirmPatternOffset)) == 0) return Refusal::kConfirmSize;
  if (load_u64(pat + pcre_layout::kTablesOffset) != 0) return Refusal::kConfirmTables;
  if (!pd_offset_is_none(c.extra_off)) {
    const unsigned char* x = v.at(c.extra_off, sizeof(pcre_extra));
    if (x == nullptr) return Refusal::kConfirmExtra;
    pcre_extra extra;
    memcpy(&extra, x, sizeof extra);
    if ((extra.flags & ~kPcreExtraAllowed) != 0) return Refusal::kConfirmExtraFlags;
  }
  return Refusal::kNone;
}

}  // namespace vrn::pd
