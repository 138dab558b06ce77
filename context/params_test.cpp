#include "context/params.h"

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "context/call_view.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using vrn::context::kParamEntrySize;

class ParamTable : public ::testing::Test {
 protected:
  void SetUp() override { vrn_free_func_params_new(); }
  void TearDown() override { vrn_free_func_params_new(); }
};

// The bytes of entry i from its start, as far as the entry reaches.
std::string entry_bytes(int i) {
  const char* raw = vrn_get_params_new_raw(i);
  return raw ? std::string(raw, kParamEntrySize) : std::string();
}

TEST_F(ParamTable, AddRuleLengthsAndZeroFill) {
  struct Case {
    std::string value;
    uint64_t len;
    std::string stored;  // text kept after the prefix
    int recorded;
  } cases[] = {
      {"abc", 3, "abc", 3},
      {std::string(1024, 'x'), 1024, std::string(1024, 'x'), 1024},
      {std::string(1025, 'y'), 1025, std::string(1024, 'y'), 1023},
      {std::string(5000, 'z'), 5000, std::string(1024, 'z'), 1023},
      {std::string("ab\0cd", 5), 5, "ab", 5},  // stops at the zero byte, length kept
      {"abcdef", 3, "abcd", 3},                // len + 1 bytes of a longer text
      {"", 0, "", 0},
  };
  // Copied, and lent (whose entry is written when the table is first read):
  // the same entries.
  for (bool lend : {false, true}) for (const Case& c : cases) {
    // Fill every entry with a long old value first, so stale bytes would show.
    vrn_free_func_params_new();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(vrn_add_func_param_new(std::string(1024, 'Q').c_str(), 1024), 0);
    vrn_free_func_params_new();
    if (lend) {
      if (c.value.size() != c.len) continue;  // a lent value ends with a zero byte
      ASSERT_EQ(vrn_add_func_param_lent(c.value.c_str(), c.len), 0);
      // Read in place before anything reads the table.
      EXPECT_EQ(vrn::context::whole_param(0).ptr, c.value.c_str());
    } else {
      ASSERT_EQ(vrn_add_func_param_value_new(c.value.data(), c.len), 0);
    }
    int len = -5, it = 0;
    const char* v = vrn_get_params_new(&it, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v), c.stored) << c.len;
    EXPECT_EQ(len, c.recorded);
    EXPECT_EQ(vrn::context::param_length(0), c.recorded);
    EXPECT_EQ(vrn::context::param_value(0), v);
    // Everything after the kept text up to the end of the entry is zero
    // whenever the add's span covers the old value.
    std::string e = entry_bytes(0);
    size_t end = 8 + c.stored.size();
    if (c.len >= 1024) {
      for (size_t k = end; k < kParamEntrySize; ++k) ASSERT_EQ(e[k], '\0') << c.len << " at " << k;
    } else {
      for (size_t k = end; k < 8 + c.len + 1; ++k) ASSERT_EQ(e[k], '\0') << c.len << " at " << k;
    }
    EXPECT_EQ(e[kParamEntrySize - 1], '\0');
    // The checks see the whole value: its `len` bytes, then a zero byte.
    vrn::context::CallText w = vrn::context::whole_param(0);
    EXPECT_EQ(std::string(w.ptr, w.len), c.value.substr(0, c.len)) << c.len;
    EXPECT_EQ(w.ptr[w.len], '\0') << c.len;
  }
}

// Whole values the table cannot hold are copied into a store that is reused
// from call to call, or lent; the caller's buffer may go right after a copy.
TEST_F(ParamTable, WholeValuesCopiedOrLent) {
  std::string big(200000, 'b');
  std::string nul("x\0y", 3);
  for (int call = 0; call < 3; call++) {
    vrn_free_func_params_new();
    {
      std::string copy = big;
      ASSERT_EQ(vrn_add_func_param_new(copy.data(), copy.size()), 0);
      copy.assign(copy.size(), '-');
    }
    ASSERT_EQ(vrn_add_func_param_new(nul.data(), nul.size()), 0);
    ASSERT_EQ(vrn_add_func_param_lent(big.c_str(), big.size()), 0);
    ASSERT_EQ(vrn_add_func_param_lent("short", 5), 0);
    vrn::context::CallText p0 = vrn::context::whole_param(0), p1 = vrn::context::whole_param(1),
                           p2 = vrn::context::whole_param(2), p3 = vrn::context::whole_param(3);
    EXPECT_EQ(std::string(p0.ptr, p0.len), big);
    EXPECT_EQ(std::string(p1.ptr, p1.len), nul);
    EXPECT_EQ(p2.ptr, big.c_str());  // lent: read in place
    EXPECT_EQ(std::string(p3.ptr, p3.len), "short");
    EXPECT_EQ(vrn_get_params_new_raw(3), std::string("PHPFP_D=short"));
  }
  // The store grew once and is kept below 1 MiB ...
  size_t kept = vrn::context::param_store_capacity();
  EXPECT_GE(kept, big.size() + nul.size() + 2);
  vrn_free_func_params_new();
  EXPECT_EQ(vrn::context::param_store_capacity(), kept);
  // ... and released when the table is cleared after a larger call.
  std::string huge(2 << 20, 'h');
  ASSERT_EQ(vrn_add_func_param_new(huge.data(), huge.size()), 0);
  EXPECT_GE(vrn::context::param_store_capacity(), huge.size());
  vrn_free_func_params_new();
  EXPECT_EQ(vrn::context::param_store_capacity(), 0u);
}

// Numbers: formatted only when a check reads them or the table is read,
// with the text and length a host's own formatting gives.
TEST_F(ParamTable, NumbersFormattedOnFirstRead) {
  const struct {
    int64_t n;
    const char* text;
  } cases[] = {{0, "0"}, {64, "64"}, {-12, "-12"}, {INT64_MAX, "9223372036854775807"},
               {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    vrn_free_func_params_new();
    ASSERT_EQ(vrn_add_func_param_lent("/srv/a.txt", 10), 0);
    ASSERT_EQ(vrn_add_func_param_int(c.n), 0);
    // The view leaves the number to its first read.
    vrn::context::CallView v = vrn::context::view_of_call();
    ASSERT_EQ(v.count, 2);
    EXPECT_EQ(v.pending & 2u, 2u);
    EXPECT_EQ(std::string(v.param(1).ptr, v.param(1).len), c.text);
    EXPECT_EQ(v.param(1).ptr[v.param(1).len], '\0');
    EXPECT_EQ(v.pending & 2u, 0u);
    // The table: both entries written on the walk.
    int it = 0, len = -1;
    EXPECT_STREQ(vrn_get_params_new(&it, &len), "/srv/a.txt");
    EXPECT_EQ(len, 10);
    EXPECT_STREQ(vrn_get_params_new(&it, &len), c.text);
    EXPECT_EQ(len, static_cast<int>(strlen(c.text)));
    EXPECT_EQ(vrn_get_params_new_raw(1), std::string("PHPFP_B=") + c.text);
  }
  // Only the first ten are taken.
  vrn_free_func_params_new();
  for (int i = 0; i < 10; i++) ASSERT_EQ(vrn_add_func_param_int(i), 0);
  EXPECT_EQ(vrn_add_func_param_int(10), -1);
  EXPECT_STREQ(vrn_get_params_new_raw(9), "PHPFP_J=9");
}

TEST_F(ParamTable, RawEntriesAndTheEleventhAdd) {
  const char* prefixes[] = {"PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=",
                            "PHPFP_F=", "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J="};
  for (int i = 0; i < 10; ++i) {
    std::string v = "v" + std::to_string(i);
    ASSERT_EQ(vrn_add_func_param_value_add_new(v.c_str(), v.size()), 0);
  }
  EXPECT_EQ(vrn_add_func_param_new("eleventh", 8), -1);
  EXPECT_EQ(vrn_get_params_new_numb(), 10);
  EXPECT_EQ(vrn::context::param_count(), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(std::string(vrn_get_params_new_raw(i)), std::string(prefixes[i]) + "v" + std::to_string(i));
  // Entry 10 lies right after entry 9 with its own prefix and an empty value.
  const char* nam = vrn_get_params_new_raw(9) + kParamEntrySize;
  EXPECT_STREQ(nam, "PHPFP_NAM=");
  EXPECT_EQ(vrn_get_params_new_raw(10), nullptr);
  EXPECT_EQ(vrn_get_params_new_raw(-1), nullptr);
  // Entries are 1035 bytes apart.
  EXPECT_EQ(vrn_get_params_new_raw(1) - vrn_get_params_new_raw(0), 1035);

  // Clearing hides the entries though their texts stay; the next add
  // overwrites entry 0.
  const char* e0 = vrn_get_params_new_raw(0);
  vrn_free_func_params_new();
  EXPECT_EQ(vrn_get_params_new_raw(0), nullptr);
  EXPECT_STREQ(e0, "PHPFP_A=v0");
  ASSERT_EQ(vrn_add_func_param_new("new", 3), 0);
  EXPECT_STREQ(vrn_get_params_new_raw(0), "PHPFP_A=new");
  ASSERT_EQ(vrn_add_func_param_new("p1", 2), 0);
  ASSERT_EQ(vrn_add_func_param_new("p2", 2), 0);
  EXPECT_STREQ(vrn_get_params_new_raw(2), "PHPFP_C=p2");
}

TEST_F(ParamTable, WalksStopPastTheEnd) {
  ASSERT_EQ(vrn_add_func_param_new("one", 3), 0);
  ASSERT_EQ(vrn_add_func_param_new("two\0\0\0\0\0\0\0", 10), 0);  // recorded as given
  ASSERT_EQ(vrn_add_func_param_new("three", 5), 0);
  const char* want[] = {"one", "two", "three"};
  const int want_len[] = {3, 10, 5};
  int it = 0, len = 0;
  for (int k = 0; k < 3; ++k) {
    const char* v = vrn_get_params_new(&it, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, want[k]);
    EXPECT_EQ(len, want_len[k]);
    EXPECT_EQ(it, k + 1);
  }
  len = 99;
  EXPECT_EQ(vrn_get_params_new(&it, &len), nullptr);
  EXPECT_EQ(it, -1);
  EXPECT_EQ(len, 0);
  len = 99;
  EXPECT_EQ(vrn_get_params_new(&it, &len), nullptr);
  EXPECT_EQ(it, -1);
  EXPECT_EQ(len, 0);

  for (int bad : {-3, 3, 10, 1000}) {
    int idx = bad;
    len = 99;
    EXPECT_EQ(vrn_get_params_index_new(&idx, &len), nullptr);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(len, 0);
  }
  int idx = 1;
  EXPECT_STREQ(vrn_get_params_index_new(&idx, &len), "two");
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(vrn_get_params_new(nullptr, &len), nullptr);
}

TEST(ParamList, AddCutPositionsAndFree) {
  func_param_list list = {};
  ASSERT_EQ(vrn_add_func_param(&list, nullptr, 10), 0);
  ASSERT_EQ(vrn_add_func_param_value(&list, "0123456789", 12345, 5), 0);
  ASSERT_EQ(vrn_add_func_param_value_add(&list, std::string(2000, 'L').c_str(), "extra", 5000), 0);
  ASSERT_EQ(list.count, 3);
  func_param_node* n = list.head;
  EXPECT_STREQ(n->value, "");
  EXPECT_EQ(n->position, 1);
  EXPECT_EQ(n->extra, nullptr);
  n = n->next;
  EXPECT_STREQ(n->value, "01234");
  EXPECT_EQ(n->limit, 5);
  EXPECT_EQ(n->position, 2);
  n = n->next;
  EXPECT_EQ(std::string(n->value), std::string(1024, 'L'));
  EXPECT_EQ(n->limit, 1024);
  EXPECT_STREQ(n->extra, "extra");
  EXPECT_EQ(n->position, 3);
  EXPECT_EQ(n, list.tail);
  EXPECT_EQ(n->next, nullptr);

  ASSERT_EQ(vrn_add_func_param(&list, "neg", -4), 0);  // a negative max keeps nothing
  EXPECT_STREQ(list.tail->value, "");
  EXPECT_EQ(list.tail->limit, 0);

  list.failed = 1;
  vrn_free_func_params(&list);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.failed, 1);
  ASSERT_EQ(vrn_add_func_param(&list, "again", 100), 0);
  EXPECT_EQ(list.head->position, 1);
  EXPECT_EQ(list.count, 1);
  vrn_free_func_params(&list);
  vrn_free_func_params(&list);  // an empty list stays empty
  vrn_free_func_params(nullptr);
  EXPECT_EQ(vrn_add_func_param(nullptr, "x", 1), -1);
}

TEST(ParamPrinters, OneLinePerCall) {
  vrn_test::TempDir dir;
  std::string base = dir.file("params");
  std::string file = base + "." + std::to_string(getpid());

  vrn_free_func_params_new();
  vrn_print_params_new("f", base.c_str());  // empty table: nothing
  EXPECT_FALSE(vrn_test::file_exists(file));
  ASSERT_EQ(vrn_add_func_param_new("a", 1), 0);
  ASSERT_EQ(vrn_add_func_param_new("b", 1), 0);
  vrn_print_params_new("f", nullptr);
  vrn_print_params_new("f", base.c_str());
  vrn_free_func_params_new();

  func_param_list list = {};
  vrn_add_func_param(&list, "x", 5);
  vrn_add_func_param(&list, "y z", 5);
  vrn_print_params(&list, "g", base.c_str());
  vrn_print_params(nullptr, "g", base.c_str());
  vrn_free_func_params(&list);

  std::string got;
  ASSERT_TRUE(vrn_test::read_file(file, &got));
  std::regex line(R"(\[[0-9]+\.[0-9]+\] FUNC PARAMS f:a,b,\n\[[0-9]+\.[0-9]+\] FUNC PARAMS g:x,y z,\n)");
  EXPECT_TRUE(std::regex_match(got, line)) << got;
}

}  // namespace
