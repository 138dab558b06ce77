#include "shared-storage/region.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::BlockHeader;
using vrn::RegionHeader;

// A zeroed buffer made ready as a region of `size` bytes.
struct Region {
  explicit Region(size_t size, bool init = true) : bytes(size, 0) {
    if (init) {
      EXPECT_EQ(brp_malloc_init2(base(), size), 0);
    }
  }
  unsigned char* base() { return bytes.data(); }
  unsigned char* at(size_t off) { return bytes.data() + off; }
  const RegionHeader* header() { return vrn::region_header(base()); }
  // Mark, size and status of the block at `off`, read from the raw bytes.
  std::string mark(size_t off) { return std::string(bytes.begin() + off, bytes.begin() + off + 2); }
  uint64_t size_at(size_t off) { return vrn::load_u64(at(off + 2)); }
  char status_at(size_t off) { return static_cast<char>(bytes[off + 10]); }
  std::vector<unsigned char> bytes;
};

std::string ptr_text(const void* p, const char* fmt) {
  char buf[128];
  snprintf(buf, sizeof buf, fmt, p);
  return buf;
}

TEST(RegionLayout, HeaderBytesAfterInit) {
  Region r(1000);
  const unsigned char magic[] = {0x39, 0x30, 0, 0};  // 12345
  EXPECT_EQ(vrn::load_u32(r.at(0)), 0u);
  EXPECT_EQ(std::memcmp(r.at(4), magic, 4), 0);
  EXPECT_EQ(vrn::load_u64(r.at(8)), 1000u);
  for (size_t off = 16; off < 1000; ++off) ASSERT_EQ(r.bytes[off], 0) << off;
  EXPECT_EQ(brp_get_alloc_alg(r.base()), 0);
  EXPECT_EQ(brp_summary_allocation_size(r.base()), 67u);
}

TEST(RegionInit, SizeLimitAndSecondInit) {
  Region small(67, false);
  std::memset(small.base(), 0xAB, 67);
  EXPECT_EQ(brp_malloc_init2(small.base(), 67), -1);
  for (unsigned char c : small.bytes) ASSERT_EQ(c, 0xAB);
  EXPECT_EQ(brp_get_alloc_alg(small.base()), -1);

  Region r(68);
  void* p = brp_malloc(r.base(), 1);
  EXPECT_EQ(p, r.at(67));
  EXPECT_EQ(brp_malloc_init3(r.base(), 68), 0);  // keeps its block
  EXPECT_EQ(r.mark(56), "BR");
  EXPECT_EQ(r.status_at(56), 'U');
  EXPECT_EQ(brp_get_region_size(r.base()), 68u);
}

TEST(RegionAlloc, FirstAllocationOf100In1000) {
  Region r(1000);
  unsigned char* p = static_cast<unsigned char*>(brp_malloc(r.base(), 100));
  ASSERT_EQ(p, r.at(67));
  EXPECT_EQ(r.mark(56), "BR");
  EXPECT_EQ(r.size_at(56), 100u);
  EXPECT_EQ(r.status_at(56), 'U');
  EXPECT_EQ(r.mark(167), "BR");
  EXPECT_EQ(r.size_at(167), 822u);
  EXPECT_EQ(r.status_at(167), 'F');
  EXPECT_EQ(vrn::load_ptr(r.at(16)), r.at(167));  // search_start
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(167));
  EXPECT_EQ(vrn::load_u64(r.at(32)), 100u);  // requested_total
  EXPECT_EQ(vrn::load_u64(r.at(40)), 1u);    // allocation_count
  EXPECT_EQ(brp_summary_allocation_size(r.base()), 56u + 100 + 22);
  // One byte more than the free block: the walk fails and search_start stays.
  EXPECT_EQ(brp_malloc(r.base(), 823), nullptr);
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(167));
  EXPECT_EQ(r.size_at(167), 822u);
}

TEST(RegionAlloc, ExactFillOverflowAndTail) {
  {
    Region r(1000);
    EXPECT_EQ(brp_malloc(r.base(), 933), r.at(67));
    EXPECT_EQ(r.size_at(56), 933u);
    EXPECT_EQ(brp_get_next_elem(r.base()), r.at(56));
    EXPECT_EQ(brp_malloc(r.base(), 0), nullptr);
  }
  {
    Region r(1000);
    EXPECT_EQ(brp_malloc(r.base(), 934), nullptr);
    EXPECT_EQ(brp_get_next_elem(r.base()), nullptr);
    // The failed request still counts.
    EXPECT_EQ(brp_summary_allocation_size(r.base()), 56u + 934 + 22);
    EXPECT_EQ(brp_malloc(r.base(), 933), r.at(67));
  }
  {
    // 8 bytes stay outside any block; nothing fits until the block is freed.
    Region r(1000);
    void* p = brp_malloc(r.base(), 925);
    ASSERT_EQ(p, r.at(67));
    EXPECT_EQ(r.size_at(56), 925u);
    for (size_t off = 992; off < 1000; ++off) EXPECT_EQ(r.bytes[off], 0);
    EXPECT_EQ(brp_get_next_elem(r.base()), r.at(56));
    EXPECT_EQ(brp_malloc(r.base(), 0), nullptr);
    EXPECT_EQ(brp_malloc(r.base(), 1), nullptr);
    brp_free(r.base(), p);
    EXPECT_EQ(brp_malloc(r.base(), 10), r.at(67));
    EXPECT_EQ(r.size_at(77), 925u - 10 - 11);
    EXPECT_EQ(r.status_at(77), 'F');
  }
}

TEST(RegionAlloc, SplitOnlyWithMoreThanHeaderSpare) {
  struct Case {
    uint64_t n;
    uint64_t block;  // size the block gets
  } cases[] = {{822, 822}, {811, 822}, {810, 810}, {0, 0}};
  for (const Case& c : cases) {
    Region r(1000);
    ASSERT_NE(brp_malloc(r.base(), 100), nullptr);
    EXPECT_EQ(brp_malloc(r.base(), c.n), r.at(178)) << c.n;
    EXPECT_EQ(r.size_at(167), c.block) << c.n;
    EXPECT_EQ(r.status_at(167), 'U');
    if (c.block != 822) {
      uint64_t next = 167 + 11 + c.n;
      EXPECT_EQ(r.size_at(next), 822 - c.n - 11);
      EXPECT_EQ(r.status_at(next), 'F');
      EXPECT_EQ(brp_get_next_elem(r.base()), r.at(next));
    } else {
      EXPECT_EQ(brp_get_next_elem(r.base()), r.at(56));  // wraps to the first block
    }
  }
}

TEST(RegionAlloc, WalkWrapsToAnEarlierFreeBlock) {
  // Blocks: A (40, freed) at 56, B (10) at 107, C (830) at 128, free tail of
  // 20 bytes at 969 where search_start points.
  Region r(1000);
  void* a = brp_malloc(r.base(), 40);
  ASSERT_NE(brp_malloc(r.base(), 10), nullptr);
  ASSERT_NE(brp_malloc(r.base(), 830), nullptr);
  ASSERT_EQ(brp_get_next_elem(r.base()), r.at(969));
  ASSERT_EQ(r.size_at(969), 20u);
  brp_free(r.base(), a);
  // Nothing holds 50: the walk goes round once and search_start stays.
  EXPECT_EQ(brp_malloc(r.base(), 50), nullptr);
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(969));
  // 30 does not fit the tail; the walk wraps to A and takes it whole
  // (10 spare bytes), and the search resumes at the block after it.
  EXPECT_EQ(brp_malloc(r.base(), 30), a);
  EXPECT_EQ(r.size_at(56), 40u);
  EXPECT_EQ(r.status_at(56), 'U');
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(107));
  EXPECT_EQ(r.status_at(969), 'F');
}

TEST(RegionAlloc, JoinsFreedNeighboursLazily) {
  Region r(1000);
  void* a = brp_malloc(r.base(), 10);
  void* b = brp_malloc(r.base(), 10);
  void* c = brp_malloc(r.base(), 1000 - 98 - 11);  // the rest, exactly
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(56));
  brp_free(r.base(), a);
  brp_free(r.base(), b);
  // Freeing joins nothing.
  EXPECT_EQ(r.size_at(56), 10u);
  EXPECT_EQ(r.mark(77), "BR");
  EXPECT_EQ(brp_malloc(r.base(), 25), a);
  EXPECT_EQ(r.size_at(56), 31u);  // 6 spare bytes are too few to split
  EXPECT_EQ(r.status_at(56), 'U');
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(98));
  EXPECT_EQ(brp_get_inuse(r.base()), 31u + 891);
  EXPECT_EQ(brp_get_free(r.base()), 0u);
}

TEST(RegionAlloc, JoinThatSwallowsSearchStartMovesIt) {
  // Blocks A B C D fill the region; B and C are free and search_start is C.
  Region r(1000);
  void* a = brp_malloc(r.base(), 10);
  void* b = brp_malloc(r.base(), 10);
  void* c = brp_malloc(r.base(), 10);
  void* d = brp_malloc(r.base(), 1000 - 119 - 11);
  ASSERT_TRUE(a && b && c && d);
  brp_free(r.base(), b);
  ASSERT_EQ(brp_malloc(r.base(), 10), b);
  ASSERT_EQ(brp_get_next_elem(r.base()), r.at(98));
  brp_free(r.base(), b);
  brp_free(r.base(), c);
  // C is too small and joins nothing; the walk wraps, B joins C (31 bytes),
  // still too small: the search fails with search_start moved to B.
  EXPECT_EQ(brp_malloc(r.base(), 40), nullptr);
  EXPECT_EQ(brp_get_next_elem(r.base()), r.at(77));
  EXPECT_EQ(r.size_at(77), 31u);
  EXPECT_EQ(brp_malloc(r.base(), 31), b);
}

TEST(RegionAlloc, DamagedChainDoesNotSpin) {
  Region r(1000);
  ASSERT_NE(brp_malloc(r.base(), 100), nullptr);
  // A stray mark inside a payload that search_start points to: the walk from
  // it never meets it again.
  BlockHeader fake{{'B', 'R'}, 5, 'U'};
  std::memcpy(r.at(100), &fake, sizeof fake);
  vrn::store_ptr(r.at(16), r.at(100));
  EXPECT_EQ(brp_malloc(r.base(), 900), nullptr);
}

TEST(RegionFree, FaultMessages) {
  Region r(1000);
  unsigned char* p = static_cast<unsigned char*>(brp_malloc(r.base(), 100));
  auto res = vrn_test::run_in_child([&] {
    brp_free(r.base(), p);
    brp_free(r.base(), p);
    brp_free(r.base(), p + 5);
    brp_free(r.base(), r.at(60));
    brp_free(r.base(), nullptr);
    return r.status_at(56) == 'F' ? 0 : 1;
  });
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.err, ptr_text(p, "%p is freed earlier\n") + ptr_text(p + 5, "%p is garbage\n") +
                         ptr_text(r.at(60), "%p corrupted, out of storage\n"));
  EXPECT_EQ(res.out, "");
}

TEST(RegionFree, PointerBelowFirstBlockWithMarkIsLeftAlone) {
  Region r(1000);
  ASSERT_NE(brp_malloc(r.base(), 100), nullptr);
  // A mark planted in the header area: its "status" byte is the first
  // block's size field, which must not be touched.
  r.bytes[49] = 'B';
  r.bytes[50] = 'R';
  r.bytes[59] = 'U';
  const std::vector<unsigned char> before = r.bytes;
  auto res = vrn_test::run_in_child([&] {
    brp_free(r.base(), r.at(60));
    return r.bytes == before ? 0 : 1;
  });
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.err, ptr_text(r.at(60), "%p corrupted, out of storage\n"));
}

// Pointers whose 11 bytes before them are not a block header of this
// region: each is reported as out of storage and nothing is read outside
// the region or changed inside it (under ASan a read before the region's
// buffer or before another heap block stops the test).
class RegionForeignPointer : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 1000;
  void SetUp() override {
    p = static_cast<unsigned char*>(brp_malloc(r.base(), 100));
    ASSERT_NE(p, nullptr);
    // Inside p's payload, a fake header whose size would reach 4 GiB past it.
    vrn::BlockHeader fake{{'B', 'R'}, uint64_t{1} << 32, 'U'};
    std::memcpy(p + 20, &fake, sizeof fake);
    // At the region's end, a fake header whose size runs 8 bytes past it.
    vrn::BlockHeader tail{{'B', 'R'}, 8 + 8, 'U'};
    std::memcpy(r.at(kSize - 8 - 11), &tail, sizeof tail);
    other = static_cast<unsigned char*>(malloc(32));
    std::memset(other, 'B', 32);
  }
  void TearDown() override { free(other); }

  struct Case {
    const char* what;
    unsigned char* ptr;
  };
  std::vector<Case> cases() {
    return {
        {"block before the region", r.base() + 5},
        {"block in the region header", r.at(vrn::kFirstPayloadOffset - 1)},
        {"pointer from another heap block", other},
        {"pointer at the region's end", r.at(kSize)},
        {"header mimicking a 4 GiB block", p + 20 + 11},
        {"block running past the region's end", r.at(kSize - 8)},
    };
  }

  Region r{kSize};
  unsigned char* p = nullptr;
  unsigned char* other = nullptr;
};

TEST_F(RegionForeignPointer, FreeAndReallocReportAndLeaveItAlone) {
  for (const Case& c : cases()) {
    const std::vector<unsigned char> before = r.bytes;
    auto res = vrn_test::run_in_child([&] {
      brp_free(r.base(), c.ptr);
      if (brp_realloc(r.base(), c.ptr, 4) != nullptr) return 2;
      uint64_t out = 0;
      if (brp_get_next_region_info(r.base(), c.ptr, &out) != nullptr || out != 1) return 3;
      return r.bytes == before ? 0 : 1;
    });
    EXPECT_EQ(res.exit_status, 0) << c.what;
    std::string line = ptr_text(c.ptr, "%p corrupted, out of storage\n");
    EXPECT_EQ(res.err, line + line) << c.what;
  }
}

TEST_F(RegionForeignPointer, WipingVariantsAbortBeforeTouchingAnything) {
  for (const Case& c : cases()) {
    for (int realloc_too : {0, 1}) {
      auto res = vrn_test::run_in_child([&] {
        if (realloc_too) {
          brp_realloc_null(r.base(), c.ptr, 4);
        } else {
          brp_free_null(r.base(), c.ptr);
        }
        return 0;
      });
      EXPECT_EQ(res.term_signal, SIGABRT) << c.what << " " << realloc_too;
      EXPECT_EQ(res.err, ptr_text(c.ptr, "%p corrupted, out of storage\n")) << c.what;
    }
  }
}

TEST(RegionFree, WipingVariantZeroesAndAbortsOnFaults) {
  Region r(1000);
  unsigned char* p = static_cast<unsigned char*>(brp_malloc(r.base(), 100));
  std::memset(p, 0x77, 100);
  brp_free_null(r.base(), p);
  EXPECT_EQ(r.status_at(56), 'F');
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  brp_free_null(r.base(), nullptr);

  struct Case {
    void* ptr;
    std::string err;
  } cases[] = {
      {p, ptr_text(p, "%p is freed earlier\n")},
      {p + 3, ptr_text(p + 3, "%p is garbage\n")},
      {r.at(60), ptr_text(r.at(60), "%p corrupted, out of storage\n")},
  };
  for (const Case& c : cases) {
    auto res = vrn_test::run_in_child([&] {
      brp_free_null(r.base(), c.ptr);
      return 0;
    });
    EXPECT_EQ(res.term_signal, SIGABRT);
    EXPECT_EQ(res.err, c.err);
  }
}

TEST(RegionRealloc, MovesCopiesAndFrees) {
  Region r(1000);
  unsigned char* p = static_cast<unsigned char*>(brp_malloc(r.base(), 20));
  for (int i = 0; i < 20; ++i) p[i] = static_cast<unsigned char>('a' + i);
  unsigned char* q = static_cast<unsigned char*>(brp_realloc(r.base(), p, 5));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q), 5), "abcde");
  // Only the new size was copied: the free block split off right after the
  // new one keeps its header.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(q) + 5, 2), "BR");
  EXPECT_EQ(q[15], 'F');
  EXPECT_EQ(r.status_at(56), 'F');

  unsigned char* big = static_cast<unsigned char*>(brp_realloc(r.base(), q, 50));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 5), "abcde");

  // No room: null, and the old block is kept.
  EXPECT_EQ(brp_realloc(r.base(), big, 5000), nullptr);
  EXPECT_EQ(big[-1], 'U');
  // Null pointer allocates.
  EXPECT_NE(brp_realloc(r.base(), nullptr, 8), nullptr);

  auto res = vrn_test::run_in_child([&] {
    void* again = brp_realloc(r.base(), p, 10);  // p was freed by the move
    void* garbage = brp_realloc(r.base(), big + 1, 10);
    return again == nullptr && garbage == nullptr ? 0 : 1;
  });
  EXPECT_EQ(res.exit_status, 0);
  EXPECT_EQ(res.err, ptr_text(p, "%p is freed earlier\n") + ptr_text(big + 1, "%p is garbage\n"));
}

TEST(RegionRealloc, PointerBelowFirstBlockIsRefused) {
  Region r(1000);
  ASSERT_NE(brp_malloc(r.base(), 100), nullptr);
  r.bytes[49] = 'B';
  r.bytes[50] = 'R';
  r.bytes[59] = 'U';  // a fake block inside the header area
  const std::vector<unsigned char> before = r.bytes;
  auto res = vrn_test::run_in_child([&] {
    if (brp_realloc(r.base(), r.at(60), 4) != nullptr) return 1;
    return r.bytes == before ? 0 : 2;  // nothing allocated, nothing counted
  });
  EXPECT_EQ(res.exit_status, 0);
  std::string line = ptr_text(r.at(60), "%p corrupted, out of storage\n");
  EXPECT_EQ(res.err, line);

  auto wiped = vrn_test::run_in_child([&] {
    brp_realloc_null(r.base(), r.at(60), 4);
    return 0;
  });
  EXPECT_EQ(wiped.term_signal, SIGABRT);
  EXPECT_EQ(wiped.err, line);
}

TEST(RegionRealloc, WipingVariant) {
  Region r(1000);
  unsigned char* p = static_cast<unsigned char*>(brp_malloc(r.base(), 10));
  std::memset(p, 0x41, 10);
  unsigned char* q = static_cast<unsigned char*>(brp_realloc_null(r.base(), p, 30));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], 0x41);
  for (int i = 10; i < 30; ++i) EXPECT_EQ(q[i], 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);  // old payload wiped
  EXPECT_EQ(r.status_at(56), 'F');

  unsigned char* z = static_cast<unsigned char*>(brp_realloc_null(r.base(), nullptr, 16));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(z[i], 0);
  EXPECT_EQ(brp_realloc_null(r.base(), q, uint64_t{1} << 31), nullptr);
  EXPECT_EQ(q[-1], 'U');

  auto res = vrn_test::run_in_child([&] { return brp_realloc_null(r.base(), p, 4) ? 1 : 0; });
  EXPECT_EQ(res.exit_status, 0);  // a freed block is refused with null, no abort
  EXPECT_EQ(res.err, ptr_text(p, "%p is freed earlier\n"));
}

TEST(RegionCalloc, ZeroesAndRefusesOversizedProducts) {
  Region r(1000);
  unsigned char* p = static_cast<unsigned char*>(brp_malloc(r.base(), 40));
  std::memset(p, 0x55, 40);
  brp_free(r.base(), p);
  unsigned char* z = static_cast<unsigned char*>(brp_calloc(r.base(), 4, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(z[i], 0);
  uint64_t before = brp_summary_allocation_size(r.base());
  EXPECT_EQ(brp_calloc(r.base(), 65536, 65536), nullptr);  // 2^32 wraps to 0 in 32 bits
  EXPECT_EQ(brp_calloc(r.base(), -1, 10), nullptr);
  EXPECT_EQ(brp_summary_allocation_size(r.base()), before);
}

TEST(RegionCopies, StrdupStrndupDup) {
  Region r(1000);
  char* s = brp_strdup(r.base(), "hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(vrn::load_u64(reinterpret_cast<unsigned char*>(s) - 9), 6u);
  char* n = brp_strndup(r.base(), "hello", 3);
  EXPECT_STREQ(n, "hel");
  EXPECT_STREQ(brp_strndup(r.base(), "hi", 10), "hi");
  const unsigned char bytes[] = {1, 0, 2};
  unsigned char* d = static_cast<unsigned char*>(brp_dup(r.base(), bytes, 3));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, bytes, 3), 0);
  EXPECT_EQ(brp_strdup(r.base(), std::string(2000, 'x').c_str()), nullptr);
}

TEST(RegionCopies, NullSourcesGiveNull) {
  Region r(1000);
  const std::vector<unsigned char> before = r.bytes;
  EXPECT_EQ(brp_strdup(r.base(), nullptr), nullptr);
  EXPECT_EQ(brp_strndup(r.base(), nullptr, 10), nullptr);
  EXPECT_EQ(brp_strndup(r.base(), nullptr, 0), nullptr);
  EXPECT_EQ(brp_dup(r.base(), nullptr, 4), nullptr);
  EXPECT_EQ(r.bytes, before);  // nothing allocated or counted
  EXPECT_NE(brp_dup(r.base(), nullptr, 0), nullptr);  // an empty copy needs no bytes
}

TEST(RegionReadiness, NotReadyMessages) {
  Region r(200, false);  // zeroed, never initialised
  void* reg = r.base();
  uint64_t out = 7;
  char pic[8] = "same";
  struct Case {
    std::function<bool()> call;  // true when the neutral result came back
    const char* err;
  } cases[] = {
      {[&] { return brp_malloc(reg, 1) == nullptr; }, "malloc was used without init of array\n"},
      {[&] { brp_free(reg, r.at(80)); return true; }, "free was used without init of array\n"},
      {[&] { return brp_realloc(reg, nullptr, 1) == nullptr; },
       "realloc was used without init of array\n"},
      {[&] { return brp_calloc(reg, 1, 1) == nullptr; }, "calloc was used without init of array\n"},
      {[&] { brp_free_null(reg, r.at(80)); return true; },
       "free_null was used without init of array\n"},
      {[&] { return brp_realloc_null(reg, nullptr, 1) == nullptr; },
       "realloc_null was used without init of array\n"},
      {[&] { return brp_make_pointers_table(reg, 4) == 1; },
       "brp_make_pointers_table was used without init of array\n"},
      {[&] { return brp_get_pointer_with_number(reg, 0) == nullptr; },
       "brp_get_pointer_with_number was used without init of array\n"},
      {[&] { brp_set_pointer_to_number(reg, 0, reg); return true; },
       "brp_set_pointer_to_number was used without init of array\n"},
      {[&] { return brp_get_region_size(reg) == 0; },
       "brp_get_region_size was used without init of array\n"},
      {[&] { return brp_get_next_elem(reg) == nullptr; },
       "brp_get_next_elem was used without init of array\n"},
      {[&] { return brp_get_free(reg) == 0; }, "brp_get_free was used without init of array\n"},
      {[&] { return brp_get_inuse(reg) == 0; }, "brp_get_inuse was used without init of array\n"},
      {[&] { return brp_get_next_region_info(reg, nullptr, &out) == nullptr && out == 7; },
       "brp_get_next_region_info was used without init of array\n"},
      {[&] { brp_return_allocation_picture(reg, pic, sizeof pic); return std::string(pic) == "same"; },
       "brp_return_allocation_picture was used without init of array\n"},
      {[&] { brp_return_allocation_stdout(reg); return true; },
       "brp_return_allocation_stdout was used without init of array\n"},
  };
  for (const Case& c : cases) {
    auto res = vrn_test::run_in_child([&] { return c.call() ? 0 : 1; });
    EXPECT_EQ(res.exit_status, 0) << c.err;
    EXPECT_EQ(res.err, c.err);
    EXPECT_EQ(res.out, "");
  }
  for (unsigned char c : r.bytes) ASSERT_EQ(c, 0);
  // A region initialised for another algorithm is not ready either.
  Region other(200, false);
  ASSERT_EQ(brp_malloc_init_1(other.base(), 200, 1), 0);
  EXPECT_EQ(brp_get_alloc_alg(other.base()), 1);
  auto res = vrn_test::run_in_child([&] { return brp_malloc(other.base(), 1) ? 1 : 0; });
  EXPECT_EQ(res.err, "malloc was used without init of array\n");
}

}  // namespace
