/*
 * Checks CheckedRange at its boundaries: the exact end, one past it, and values whose sum would
 * wrap.
 */
#include "util/checked_range.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckedRange, OffsetsAndPointersInsideOnly) {
  unsigned char buf[16] = "abc";
  vrn::CheckedRange r(buf, sizeof buf);
  EXPECT_EQ(r.at(0, 16), buf);
  EXPECT_EQ(r.at(16, 0), buf + 16);
  EXPECT_EQ(r.at(8, 9), nullptr);
  // Offset plus size would wrap to 1 here; at compares the offset alone first.
  EXPECT_EQ(r.at(~0ULL, 2), nullptr);
  EXPECT_EQ(r.at(17, 0), nullptr);
  EXPECT_TRUE(r.holds(buf + 15, 1));
  EXPECT_FALSE(r.holds(buf + 15, 2));
  EXPECT_FALSE(r.holds(buf - 1, 1));
  EXPECT_FALSE(r.holds(buf + 1, SIZE_MAX));
  EXPECT_TRUE(r.holds_text(reinterpret_cast<char*>(buf), 4));
  // The NUL is the fourth byte, beyond a limit of 3.
  EXPECT_FALSE(r.holds_text(reinterpret_cast<char*>(buf), 3));
  vrn::CheckedRange none;
  EXPECT_EQ(none.at(0, 0), nullptr);
  EXPECT_FALSE(none.holds(buf, 0));
}

}  // namespace
