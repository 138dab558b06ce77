// The fixed part of a compiled PCRE pattern block (the 8-bit library), as
// pcre_compile returns it on this host and as the rule files store it. Code
// that must judge a stored block before handing it to PCRE reads these
// fields and nothing else of it.
//
//   OFFSET SIZE  FIELD
//    0      4    magic    0x50435245 in host byte order ("ERCP" on disk here)
//    4      4    size     the block's whole length, what PCRE_INFO_SIZE reports
//   34      2    name table offset  where the name table starts (the end of
//                         the fixed part); the code follows the table
//   36      2    name entry size    bytes of one name table entry
//   38      2    name count         entries of the name table
//   48      8    tables   character tables the block was compiled with; null
//                         for PCRE's built-in ones
//   64           end of the fixed part; the pattern's code follows
//
// util/pcre_layout_test.cpp checks these offsets against blocks that this
// PCRE compiles.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn::pcre_layout {

inline constexpr uint32_t kMagic = 0x50435245;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kSizeOffset = 4;
inline constexpr size_t kNameTableOffsetOffset = 34;
inline constexpr size_t kNameEntrySizeOffset = 36;
inline constexpr size_t kNameCountOffset = 38;
inline constexpr size_t kTablesOffset = 48;
inline constexpr size_t kFixedSize = 64;

}  // namespace vrn::pcre_layout
