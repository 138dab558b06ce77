// Checking a mapped pd database before it is taken into use, and checking
// one confirmation record before it is handed to PCRE. What a file that
// passes guarantees is listed in pd_database.h.
//
// A refused file says why: each check has its own reason, kept as the last
// refusal of the loader (and of the confirmation lookup) for diagnosis and
// for the tests. The C interface answers only 0 or 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pd/pd_database.h"
#include "util/checked_range.h"

namespace vrn::pd {

enum class Refusal : uint8_t {
  kNone,
  // choosing and mapping
  kNoFile,       // neither candidate path exists
  kPlatform,     // the processor cannot run Hyperscan
  kOpen,         // open or fstat failed
  kTooShort,     // shorter than the fixed header
  kMap,          // mmap failed
  kMagic,        // magic is not 0x3600360036003600
  kFormat,       // format is not 1792
  // structures
  kWordCount,      // word_count outside 1 .. kMaxWordCount
  kTemplate,       // the template's words run outside the mapping
  kDbList,         // the database list (a slot or its end marker) runs outside
  kImage,          // a Hyperscan image's header or code runs outside
  kTooManyImages,  // more distinct images than the loader keeps track of
  kEntryList,      // the header's entry list runs outside
  kEntry,          // an entry's fixed part runs outside
  kEntryName,      // an entry's name runs outside or has no NUL within 4096 bytes
  kExceptionList,  // an entry's exception list runs outside
  kException,      // an exception record (with its masks) runs outside
  kExceptionBit,   // an exception's bit lies outside the bit set
  kRuleList,       // an entry's rule list runs outside
  kRule,           // a rule record (with its masks) runs outside
  kChain,          // a rule's chain record runs outside
  kInfo,           // a rule's info offset lies outside
  kConfirmTable,   // the confirmation table's first slot lies outside
  kImageInvalid,   // the Hyperscan runtime refused an image
  // one confirmation record (confirm_record)
  kConfirmSlot,        // the id's slot lies outside, or is none
  kConfirmRecord,      // the record and a pattern's fixed part run outside
  kConfirmBit,         // the record's bit lies outside the bit set
  kConfirmMagic,       // the pattern lacks the compiled pattern's magic number
  kConfirmSize,        // the pattern's size is below its fixed part or runs outside,
                       // or its name table leaves no code inside it
  kConfirmTables,      // the pattern names character tables of its own
  kConfirmExtra,       // the extra block runs outside
  kConfirmExtraFlags,  // the extra block carries more than match limits
};

// Why the last vrn_pd_database_init returned 0 (kNone after it returned 1).
Refusal last_refusal();
// Why the last confirm_record answered null (kNone after it gave a record).
Refusal last_confirm_refusal();
// A constant text naming the reason.
const char* refusal_text(Refusal r);

// Records the loader's reason (used by the loader in pd_database.cpp).
void set_refusal(Refusal r);

// The loader's view of a mapping: the bytes, and the bit set's width.
struct View {
  CheckedRange range;
  int32_t word_count;

  // The `need` bytes at `off`, or null when off is none or they do not lie
  // wholly inside.
  const unsigned char* at(uint64_t off, size_t need) const {
    return pd_offset_is_none(off) ? nullptr : range.at(off, need);
  }
  size_t mask_bytes() const { return 8 * static_cast<size_t>(word_count); }
  uint64_t bit_limit() const { return 64 * static_cast<uint64_t>(word_count); }
};

// Checks every structure a reader relies on (see pd_database.h) in one pass
// over the records and lists; images are looked at only through their
// headers. Returns kNone or the first check that failed.
Refusal check_file(const View& v);

// Calls f(offset) for each image that the last check_file found named by
// the header or an entry but not in the database list, so that the loader
// can have the runtime validate it. Stops early and returns false when f
// does.
template <class F>
bool each_unlisted_image(F f);

// Whether the confirmation record at `off` may be handed to pcre_exec.
Refusal check_confirm(const View& v, uint64_t off);
// Records the confirmation lookup's reason.
void set_confirm_refusal(Refusal r);

// ---- implementation detail of each_unlisted_image ----
// Distinct Hyperscan images of one file that the loader keeps track of; a
// file naming more is refused.
inline constexpr size_t kMaxImages = 4096;
inline constexpr size_t kImageSlots = 2 * kMaxImages;
// Open-addressing set of the image offsets seen during one check, so that
// an image named by many entries is checked once; `state` tells whether it
// is in the database list.
struct ImageSet {
  uint64_t off[kImageSlots];
  uint8_t state[kImageSlots];  // 0 empty, 1 listed, 2 referenced only
  size_t count;
};
const ImageSet& checked_images();

template <class F>
bool each_unlisted_image(F f) {
  const ImageSet& s = checked_images();
  for (size_t i = 0; i < kImageSlots; i++) {
    if (s.state[i] == 2 && !f(s.off[i])) return false;
  }
  return true;
}

}  // namespace vrn::pd
