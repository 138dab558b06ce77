/*
 * Compiles four sample patterns and reads the raw bytes of each block at the layout's offsets,
 * then compares them with what pcre_fullinfo reports for the same block. A failure means the
 * offsets do not fit the installed PCRE, and code that reads stored blocks through them would pick
 * up wrong fields.
 */
#include "util/pcre_layout.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include "util/coding.h"

namespace {

namespace L = vrn::pcre_layout;

// Blocks compiled by this PCRE, with its built-in tables and with tables of
// their own, carry the fields where the layout says.
TEST(PcreLayout, MatchesCompiledBlocks) {
  const unsigned char* own = pcre_maketables();
  ASSERT_NE(own, nullptr);
  struct Case {
    const char* pattern;
    int options;
    const unsigned char* tables;
  } cases[] = {
      {"a", 0, nullptr},
      {"(?<name>x+)y|z{3,}", PCRE_CASELESS, nullptr},
      {"probe", 0, own},
      {"[[:alpha:]]+\\d", PCRE_MULTILINE, own},
  };
  for (const Case& c : cases) {
    const char* err = nullptr;
    int at = 0;
    pcre* re = pcre_compile(c.pattern, c.options, &err, &at, c.tables);
    ASSERT_NE(re, nullptr) << c.pattern << ": " << err;
    size_t size = 0;
    ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(re);
    EXPECT_GE(size, L::kFixedSize) << c.pattern;
    EXPECT_EQ(vrn::load_u32(p + L::kMagicOffset), L::kMagic) << c.pattern;
    EXPECT_EQ(vrn::load_u32(p + L::kSizeOffset), size) << c.pattern;
    EXPECT_EQ(vrn::load_ptr(p + L::kTablesOffset), static_cast<const void*>(c.tables)) << c.pattern;
    // Only the second pattern names a group: its table has one entry of 7 bytes, two for the group
    // number, four for "name" and one for the NUL. The others have a count of 0.
    int name_count = -1, entry_size = -1;
    unsigned char* name_table = nullptr;
    ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &name_count), 0);
    ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry_size), 0);
    ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &name_table), 0);
    EXPECT_EQ(vrn::load_u16(p + L::kNameCountOffset), name_count) << c.pattern;
    EXPECT_EQ(vrn::load_u16(p + L::kNameEntrySizeOffset), entry_size) << c.pattern;
    EXPECT_EQ(p + vrn::load_u16(p + L::kNameTableOffsetOffset), name_table) << c.pattern;
    EXPECT_EQ(vrn::load_u16(p + L::kNameTableOffsetOffset), L::kFixedSize) << c.pattern;
    pcre_free(re);
  }
  // A compiled block keeps the pointer to its tables, not a copy, so they are released after the
  // last block.
  pcre_free(const_cast<unsigned char*>(own));
}

}  // namespace
