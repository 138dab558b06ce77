/*
 * Checks the inspection calls against literal byte offsets in small regions, so a change to the
 * header sizes or the splitting rule shows up here as wrong numbers. Each test builds its own
 * zeroed region, allocates blocks to get a known layout, then compares what the calls report with
 * that layout or with raw bytes loaded from the buffer. The offsets follow from a 56-byte region
 * header and 11 bytes before each payload, which puts the first payload at 67.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared-storage/region.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

// The buffer must start zeroed, because initialisation returns early when it already finds the
// magic value. The region header stores absolute addresses into this buffer, so the vector must
// not be resized or the struct copied once blocks exist.
struct Region {
  explicit Region(size_t size) : bytes(size, 0) { EXPECT_EQ(brp_malloc_init2(base(), size), 0); }
  unsigned char* base() { return bytes.data(); }
  unsigned char* at(size_t off) { return bytes.data() + off; }
  std::vector<unsigned char> bytes;
};

TEST(PointerTable, MakeGetSet) {
  Region r(1000);
  EXPECT_EQ(brp_get_pointer_with_number(r.base(), 0), nullptr);
  brp_set_pointer_to_number(r.base(), 0, r.base());  // no table: dropped
  ASSERT_EQ(brp_malloc(r.base(), 3), r.at(67));        // the table lands unaligned
  EXPECT_EQ(brp_make_pointers_table(r.base(), 4), 0);
  // The 3-byte block ends at 70, where the table's block header starts; 11 bytes later its payload
  // begins at 81.
  unsigned char* table = r.at(81);
  EXPECT_EQ(vrn::load_ptr(r.at(24)), table);  // pointer_table
  EXPECT_EQ(vrn::load_u64(r.at(48)), 4u);     // pointer_count
  // The size field follows the two mark bytes, and 4 slots of 8 bytes make 32.
  EXPECT_EQ(vrn::load_u64(r.at(70 + 2)), 32u);
  // The loop runs to 4 inclusive, so it covers the zeroed slots and the first number out of range.
  for (uint64_t i = 0; i <= 4; ++i) EXPECT_EQ(brp_get_pointer_with_number(r.base(), i), nullptr);

  int anchor = 0;
  brp_set_pointer_to_number(r.base(), 2, &anchor);
  brp_set_pointer_to_number(r.base(), 4, &anchor);  // beyond the count: dropped
  EXPECT_EQ(brp_get_pointer_with_number(r.base(), 2), &anchor);
  EXPECT_EQ(vrn::load_ptr(table + 16), &anchor);
  EXPECT_EQ(vrn::load_ptr(table + 24), nullptr);
  EXPECT_EQ(brp_get_pointer_with_number(r.base(), 4), nullptr);

  // A second call keeps the first table and its count.
  EXPECT_EQ(brp_make_pointers_table(r.base(), 9), 0);
  EXPECT_EQ(vrn::load_ptr(r.at(24)), table);
  EXPECT_EQ(vrn::load_u64(r.at(48)), 4u);
  EXPECT_EQ(brp_get_pointer_with_number(r.base(), 2), &anchor);
}

TEST(PointerTable, NoRoom) {
  Region r(100);
  // Ten slots need 80 bytes but only 100 - 67 = 33 are available. The failure leaves the table
  // pointer null, which lets the later call with 2 slots succeed.
  EXPECT_EQ(brp_make_pointers_table(r.base(), 10), 1);
  EXPECT_EQ(vrn::load_ptr(r.at(24)), nullptr);
  EXPECT_EQ(brp_make_pointers_table(r.base(), uint64_t{1} << 28), 1);  // byte count too large
  EXPECT_EQ(brp_make_pointers_table(r.base(), 2), 0);
  EXPECT_EQ(vrn::load_u64(r.at(48)), 2u);
}

TEST(RegionInspect, OneAllocationOf100In1000) {
  Region r(1000);
  ASSERT_NE(brp_malloc(r.base(), 100), nullptr);
  EXPECT_EQ(brp_get_region_size(r.base()), 1000u);
  EXPECT_EQ(brp_get_inuse(r.base()), 100u);
  // 1000 - 67 - 100 leaves 833 bytes, of which 11 go to the free block's own header.
  EXPECT_EQ(brp_get_free(r.base()), 822u);
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(167));
  char pic[16];
  std::memset(pic, 'x', sizeof pic);
  brp_return_allocation_picture(r.base(), pic, sizeof pic);
  EXPECT_STREQ(pic, "UF");
  auto res = vrn_test::run_in_child([&] {
    brp_return_allocation_stdout(r.base());
    return 0;
  });
  EXPECT_EQ(res.out,
            "1) STATUS U SIZE 100 ST 56 DC 11\n"
            "2) STATUS F SIZE 822 ST 56 DC 11\n"
            "----> SIZE 922 DIRTY 1000\n");
  EXPECT_EQ(res.err, "");
}

TEST(RegionInspect, FreshRegion) {
  Region r(1000);
  EXPECT_EQ(brp_get_inuse(r.base()), 0u);
  EXPECT_EQ(brp_get_free(r.base()), 0u);
  EXPECT_EQ(brp_get_next_elem(r.base()), nullptr);
  uint64_t out = 0;
  EXPECT_EQ(brp_get_next_region_info(r.base(), nullptr, &out), nullptr);
  EXPECT_EQ(out, 1u);
  auto res = vrn_test::run_in_child([&] {
    char pic[8] = "keep";
    brp_return_allocation_picture(r.base(), pic, sizeof pic);
    brp_return_allocation_stdout(r.base());
    return std::strcmp(pic, "keep") == 0 ? 0 : 1;
  });
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.out, "Incorrect data\nIncorrect data\n");
}

TEST(RegionInspect, PictureLengths) {
  Region r(1000);
  ASSERT_NE(brp_malloc(r.base(), 10), nullptr);
  ASSERT_NE(brp_malloc(r.base(), 10), nullptr);
  struct Case {
    uint64_t length;
    // At most length - 2 letters are written, but at least one once the length reaches 2. Length 4
    // therefore gives two letters, and lengths 3 and 2 both give one.
    const char* picture;
  } cases[] = {{16, "UUF"}, {5, "UUF"}, {4, "UU"}, {3, "U"}, {2, "U"}, {1, ""}};
  for (const Case& c : cases) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    brp_return_allocation_picture(r.base(), buf, c.length);
    EXPECT_STREQ(buf, c.picture) << c.length;
    EXPECT_EQ(buf[c.length], 'x') << c.length;  // nothing written beyond the length
  }
}

TEST(RegionInspect, IterationWrapsAndRejectsBadPointers) {
  Region r(1000);
  void* a = brp_malloc(r.base(), 10);
  void* b = brp_malloc(r.base(), 20);
  uint64_t out = 0;
  EXPECT_EQ(brp_get_next_region_info(r.base(), nullptr, &out), a);
  EXPECT_EQ(out, reinterpret_cast<uintptr_t>(r.at(56)));
  EXPECT_EQ(brp_get_next_region_info(r.base(), a, &out), b);
  EXPECT_EQ(out, reinterpret_cast<uintptr_t>(r.at(77)));
  void* rest = brp_get_next_region_info(r.base(), b, &out);
  EXPECT_EQ(rest, r.at(108 + 11));
  // The out value is the address of the block header, while the returned pointer is the payload 11
  // bytes after it.
  const vrn::BlockHeader* h = reinterpret_cast<const vrn::BlockHeader*>(out);
  EXPECT_EQ(h->block_status, 'F');
  EXPECT_EQ(h->block_size, 1000u - 108 - 11);
  EXPECT_EQ(brp_get_next_region_info(r.base(), rest, &out), a);  // wraps to the first
  EXPECT_EQ(out, reinterpret_cast<uintptr_t>(r.at(56)));

  // The first pointer has no block mark 11 bytes before it; the other two lie below the first
  // payload at 67.
  void* bad[] = {static_cast<unsigned char*>(a) + 1, r.at(60), r.base()};
  for (void* p : bad) {
    out = 0;
    EXPECT_EQ(brp_get_next_region_info(r.base(), p, &out), nullptr);
    EXPECT_EQ(out, 1u);
  }
}

}  // namespace
