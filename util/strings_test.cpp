#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_support.h"
#include "vrn.h"

namespace {

TEST(Sha256, HexDigestAndExactLength) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    char out[80];
    memset(out, 'X', sizeof out);
    vrn_make_sha256_ex(c.data.data(), c.data.size(), out);
    EXPECT_EQ(out[64], 'X') << "byte after the digits was written";
    std::string hex(out, 64);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex, c.hex);
  }
  // No data at all is the empty input.
  char out[65];
  out[64] = 'X';
  vrn_make_sha256_ex(nullptr, 0, out);
  EXPECT_EQ(std::string(out, 64), cases[0].hex);
  EXPECT_EQ(out[64], 'X');
}

TEST(StrTrim, BothEnds) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  key \n", "key"}, {"", ""},          {" \t\n\v\f\r", ""},
      {"a b", "a b"},      {"\tx = y\r\n", "x = y"}, {"\xe9 ", "\xe9"},
  };
  for (const Case& c : cases) {
    char* r = vrn_my_strtrim(c.in);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, c.out) << c.in;
    EXPECT_NE(r, c.in);
    free(r);
  }
  EXPECT_EQ(vrn_my_strtrim(nullptr), nullptr);
}

TEST(NumberText, ItoaLtoaLltoa) {
  struct Case {
    long long value;
    int base;
    const char* text;
  };
  const Case cases[] = {
      {255, 16, "ff"},    {-7, 10, "0"},  {0, 10, "0"},          {10, 36, "a"},
      {35, 36, "z"},      {5, 2, "101"},  {1234567, 10, "1234567"},
      {2147483647, 10, "2147483647"},
  };
  for (const Case& c : cases) {
    char buf[80];
    int n = static_cast<int>(strlen(c.text));
    EXPECT_EQ(vrn_itoa(static_cast<int>(c.value), buf, c.base), n);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(vrn_ltoa(c.value, buf, c.base), n);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(vrn_lltoa(c.value, buf, c.base), n);
    EXPECT_STREQ(buf, c.text);
  }
  char buf[80];
  EXPECT_EQ(vrn_ltoa(INT64_MAX, buf, 16), 16);
  EXPECT_STREQ(buf, "7fffffffffffffff");
  EXPECT_EQ(vrn_lltoa(INT64_MAX, buf, 2), 63);
  EXPECT_EQ(std::string(buf), std::string(63, '1'));
  // Bases that cannot be written (0 would divide by zero, 1 never end).
  for (int base : {0, 1, -2, 37}) {
    EXPECT_EQ(vrn_itoa(42, buf, base), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(vrn_ltoa(42, buf, base), 0);
    // A value of 0 or below is "0" in any base: no division is needed.
    EXPECT_EQ(vrn_itoa(0, buf, base), 1);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(vrn_lltoa(-5, buf, base), 1);
    EXPECT_STREQ(buf, "0");
  }
}

TEST(NumberText, Hex) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, ""}, {0x1F, "1f"}, {1, "1"}, {0x100, "100"}, {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    char out[17];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(vrn_hex(c.value, out), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(out, c.text);
  }
}

TEST(StrnAdd, FillsAndStops) {
  char buf[5] = {0, 0, 0, 0, 'G'};  // 'G' guards the byte after the 4-byte buffer
  size_t free_count = 4;
  vrn_strnadd(buf, "ab", 2, 4, &free_count);
  EXPECT_EQ(free_count, 2u);
  EXPECT_STREQ(buf, "ab");
  vrn_strnadd(buf, "cd", 2, 4, &free_count);
  EXPECT_EQ(free_count, 0u);
  EXPECT_EQ(std::string(buf, 5), "abcdG");  // full: no terminator
  vrn_strnadd(buf, "ef", 2, 4, &free_count);
  EXPECT_EQ(free_count, 0u);
  EXPECT_EQ(std::string(buf, 5), "abcdG");

  // A piece longer than the room is cut to it.
  char big[8] = {};
  size_t left = 8;
  vrn_strnadd(big, "/dir/", 5, 8, &left);
  vrn_strnadd(big, "name.ext", 8, 8, &left);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(std::string(big, 8), "/dir/nam");
  // A free count beyond the buffer would write in front of it: ignored.
  char guard[4] = {'x', 'x', 'x', 'x'};
  size_t bad = 9;
  vrn_strnadd(guard, "ab", 2, 4, &bad);
  EXPECT_EQ(bad, 9u);
  EXPECT_EQ(std::string(guard, 4), "xxxx");
  left = 4;
  vrn_strnadd(guard, nullptr, 0, 4, &left);  // nothing to copy: just a terminator
  EXPECT_EQ(left, 4u);
  EXPECT_EQ(guard[0], '\0');
  vrn_strnadd(guard, "a", 1, 4, nullptr);
}

TEST(HasPrefix, Cases) {
  struct Case {
    const char* text;
    const char* prefix;
    int result;
  };
  const Case cases[] = {
      {"/var/www/x", "/var/www", 1}, {"/var/www", "/var/www", 1}, {"/var", "/var/www", 0},
      {"abc", "", 1},                {"", "", 1},                 {"abc", "abd", 0},
      {nullptr, "a", -1},            {"a", nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vrn_has_prefix(c.text, c.prefix), c.result)
        << (c.text ? c.text : "(null)") << " / " << (c.prefix ? c.prefix : "(null)");
  }
}

// The cache of known-mapped pages is process-wide and never reset, so the
// whole test runs in a fresh child where nothing has asked before.
TEST(IsValidPtr, MappedPagesAndTheRangeBetweenThem) {
  auto r = vrn_test::run_in_child([] {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    if (vrn_is_valid_ptr(0) != 0 || vrn_is_valid_ptr(page - 1) != 0) return 10;
    // Three pages; the middle one unmapped leaves a hole between two mapped.
    void* m = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 2;
    uintptr_t p = reinterpret_cast<uintptr_t>(m);
    if (munmap(reinterpret_cast<void*>(p + page), page) != 0) return 3;
    // Before any page around it was found mapped, the hole answers 0.
    if (vrn_is_valid_ptr(p + page + 17) != 0) return 11;
    if (vrn_is_valid_ptr(p + 5) != 1) return 12;
    if (vrn_is_valid_ptr(p + 2 * page + page - 1) != 1) return 13;
    // Now it lies between two pages found mapped: answered from the range.
    if (vrn_is_valid_ptr(p + page + 17) != 1) return 14;
    // Pages past the range are asked about again.
    munmap(m, 3 * page);
    void* far = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (far == MAP_FAILED) return 4;
    uintptr_t f = reinterpret_cast<uintptr_t>(far);
    munmap(far, page);
    bool outside = f + page <= p || f > p + 2 * page;
    if (outside && vrn_is_valid_ptr(f) != 0) return 15;
    // A stack address is mapped.
    int local = 0;
    if (vrn_is_valid_ptr(reinterpret_cast<uintptr_t>(&local)) != 1) return 16;
    return 0;
  });
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
