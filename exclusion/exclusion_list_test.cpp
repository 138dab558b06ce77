#include "exclusion/exclusion_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pcre.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn_test::TempDir;

// The compiled block of `pattern`, as the compiler writes it.
std::string compiled_bytes(const std::string& pattern) { return vrn_test::pcre_compiled_bytes(pattern); }

// A pattern that matches `text` exactly, whatever characters it holds.
std::string exactly(const std::string& text) { return "^\\Q" + text + "\\E$"; }

class ExclusionList : public ::testing::Test {
 protected:
  TempDir dir;
  std::string compiled = dir.file("pd-combined-compiled");
  std::string root;  // the temporary directory as realpath gives it
  int64_t next_sec = 1000000000;

  void SetUp() override {
    vrn::exclusion::reset();
    ASSERT_EQ(vrn_set_data_directory(dir.path().c_str()), 0);
    vrn_free_func_params_new();
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    char buf[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), buf), nullptr);
    root = buf;
  }
  void TearDown() override {
    vrn::exclusion::reset();
    vrn_set_data_directory(nullptr);
    vrn_free_func_params_new();
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
  }

  // Writes `bytes` as the compiled file with modification time sec.nsec.
  void install(const std::string& bytes, int64_t sec, long nsec = 0) {
    vrn_test::write_file(compiled, bytes);
    struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, compiled.c_str(), times, 0), 0);
  }
  // Installs `pattern` newer than anything before it and loads it.
  void use_pattern(const std::string& pattern) {
    install(compiled_bytes(pattern), next_sec++);
    vrn_load_exclude_list("/");
    ASSERT_NE(vrn::exclusion::loaded_pattern(), nullptr) << pattern;
  }
  // Fills the parameter table with `params` and runs the check.
  int check(const std::vector<std::string>& params) {
    vrn_free_func_params_new();
    for (const std::string& p : params) EXPECT_EQ(vrn_add_func_param_new(p.data(), p.size()), 0);
    return vrn_check_exclude_list();
  }
  void set_script(const std::string& name) { vrn_set_cur_php_fname(name.c_str(), nullptr, 1); }
  void expect_time(int64_t sec, int64_t nsec) {
    EXPECT_EQ(vrn::exclusion::taken_time().sec, sec);
    EXPECT_EQ(vrn::exclusion::taken_time().nsec, nsec);
  }
};

TEST_F(ExclusionList, ReloadsOnlyANewerFile) {
  install(compiled_bytes("alpha"), 1000);
  vrn_load_exclude_list(nullptr);
  EXPECT_EQ(check({"/x/alpha"}), 1);

  // Same time, other content: the first pattern stays.
  install(compiled_bytes("beta"), 1000);
  vrn_load_exclude_list("/");
  EXPECT_EQ(check({"/x/alpha"}), 1);
  EXPECT_EQ(check({"/x/beta"}), 0);
  // Older: stays too.
  install(compiled_bytes("beta"), 999, 999999999);
  vrn_load_exclude_list(std::string(5000, 'r').c_str());  // a root longer than its buffer
  EXPECT_EQ(check({"/x/alpha"}), 1);
  expect_time(1000, 0);

  // One nanosecond newer: replaced.
  install(compiled_bytes("beta"), 1000, 1);
  vrn_load_exclude_list("/");
  EXPECT_EQ(check({"/x/alpha"}), 0);
  EXPECT_EQ(check({"/x/beta"}), 1);
  expect_time(1000, 1);
}

TEST_F(ExclusionList, TimesPastTheNanosecondRangeKeepTheirOrder) {
  // 9.3e9 seconds (year 2264) no longer fits a 64-bit nanosecond count.
  constexpr int64_t kFar = 9300000000LL;
  install(compiled_bytes("alpha"), kFar);
  struct stat st;
  ASSERT_EQ(stat(compiled.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != kFar) GTEST_SKIP() << "the file system does not keep such a time";
  vrn_load_exclude_list("/");
  install(compiled_bytes("beta"), 2000000000);
  vrn_load_exclude_list("/");
  EXPECT_EQ(check({"/x/alpha"}), 1);
  expect_time(kFar, 0);
}

TEST_F(ExclusionList, EpochFileNeverLoads) {
  install(compiled_bytes("alpha"), 0, 0);
  vrn_load_exclude_list("/");
  vrn_load_exclude_list("/");
  EXPECT_EQ(vrn::exclusion::loaded_pattern(), nullptr);
  EXPECT_EQ(check({"/x/alpha"}), 0);
  expect_time(0, 0);
}

TEST_F(ExclusionList, FreeThenTouchReloads) {
  install(compiled_bytes("alpha"), 1000);
  vrn_load_exclude_list("/");
  vrn_free_exclude_list();
  EXPECT_EQ(check({"/x/alpha"}), 0);
  vrn_load_exclude_list("/");  // unchanged: nothing
  EXPECT_EQ(vrn::exclusion::loaded_pattern(), nullptr);
  expect_time(1000, 0);
  vrn_free_exclude_list();  // a second free is harmless

  install(compiled_bytes("alpha"), 1001);
  vrn_load_exclude_list("/");
  EXPECT_EQ(check({"/x/alpha"}), 1);
}

TEST_F(ExclusionList, DeletedOrEmptiedFileKeepsThePattern) {
  install(compiled_bytes("alpha"), 1000);
  vrn_load_exclude_list("/");
  ASSERT_EQ(unlink(compiled.c_str()), 0);
  vrn_load_exclude_list("/");
  EXPECT_EQ(check({"/x/alpha"}), 1);
  install("", 2000);
  vrn_load_exclude_list("/");
  EXPECT_EQ(check({"/x/alpha"}), 1);
  expect_time(1000, 0);
}

TEST_F(ExclusionList, OptionOffAnswersZero) {
  use_pattern("alpha");
  vrn_set_exclude_list_opt(0);
  EXPECT_EQ(check({"/x/alpha"}), 0);
  vrn_set_exclude_list_opt(1);
  EXPECT_EQ(check({"/x/alpha"}), 1);
}

TEST_F(ExclusionList, FirstTenParametersOnly) {
  use_pattern("hit");
  EXPECT_EQ(check({}), 0);
  std::vector<std::string> params(9, "/x/miss");
  params.push_back("/x/hit");
  EXPECT_EQ(check(params), 1);  // the tenth is tested

  params.assign(10, "/x/miss");
  EXPECT_EQ(check(params), 0);
  // The table refuses an eleventh; the check never sees it.
  EXPECT_EQ(vrn_add_func_param_new("/x/hit", 6), -1);
  EXPECT_EQ(vrn_check_exclude_list(), 0);
}

TEST_F(ExclusionList, ZeroLengthParameterSkipped) {
  ASSERT_EQ(mkdir(dir.file("site").c_str(), 0755), 0);
  set_script(root + "/site/index.php");
  // The script's directory, the one-letter text a and the empty text.
  use_pattern(exactly(root + "/site") + "|^a$|^$");
  EXPECT_EQ(check({"."}), 1);  // "." resolves to the directory itself

  vrn_free_func_params_new();
  ASSERT_EQ(vrn_add_func_param_new("", 0), 0);     // would resolve to the directory
  ASSERT_EQ(vrn_add_func_param_new("abc", 0), 0);  // holds "a", recorded as 0
  EXPECT_STREQ(vrn_get_params_new_raw(1), "PHPFP_B=a");
  EXPECT_EQ(vrn_check_exclude_list(), 0);
}

TEST_F(ExclusionList, ParametersResolvedAgainstTheScriptDirectory) {
  ASSERT_EQ(mkdir(dir.file("site").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("site/inc").c_str(), 0755), 0);
  vrn_test::write_file(dir.file("site/inc/a.php"), "<?php");
  ASSERT_EQ(symlink("inc/a.php", dir.file("site/link.php").c_str()), 0);
  set_script(root + "/site/index.php");

  use_pattern(exactly(root + "/site/inc/a.php"));
  struct Case {
    const char* param;
    int answer;
  } resolved[] = {
      {"inc/a.php", 1},
      {"./inc/../inc//a.php", 1},
      {"link.php", 1},  // the link's target
      {"inc/b.php", 0},
  };
  for (const Case& c : resolved) EXPECT_EQ(check({c.param}), c.answer) << c.param;
  EXPECT_EQ(check({(root + "/site/link.php")}), 1);  // absolute, through the link

  // A path that cannot be resolved is tested as given, not in its joined form.
  use_pattern(exactly("inc/missing.php"));
  EXPECT_EQ(check({"inc/missing.php"}), 1);
  use_pattern(exactly(root + "/site/inc/missing.php"));
  EXPECT_EQ(check({"inc/missing.php"}), 0);

  // A script name without a "/" has "/" for its directory.
  set_script("index.php");
  use_pattern("^/$");
  EXPECT_EQ(check({"."}), 1);
}

TEST_F(ExclusionList, FullLengthParametersTestedWhole) {
  use_pattern("^/a{1022}Z$|^b{1023}Z$");
  // 1024 characters, the table's full length; a nonexistent path is tested
  // as given.
  EXPECT_EQ(check({"/" + std::string(1022, 'a') + "Z"}), 1);
  // 1025 characters are tested whole, not as the table's first 1024.
  EXPECT_EQ(check({"/" + std::string(1022, 'a') + "ZQ"}), 0);
  use_pattern("^/a{1022}ZQ$");
  EXPECT_EQ(check({"/" + std::string(1022, 'a') + "ZQ"}), 1);
  use_pattern("^/a{1022}Z$|^b{1023}Z$");
  // A relative one under a script whose directory leaves no room to join it.
  set_script("/" + std::string(4000, 'd') + "/index.php");
  EXPECT_EQ(check({std::string(1023, 'b') + "Z"}), 1);
  std::vector<std::string> ten(10, std::string(1024, 'c'));
  EXPECT_EQ(check(ten), 0);
}

TEST_F(ExclusionList, DamagedOrCutFileNotKept) {
  const std::string good = compiled_bytes("alpha|beta(gamma)+");
  const uint32_t size = vrn::load_u32(good.data() + 4);
  ASSERT_EQ(size, good.size());
  auto with_size = [&](uint32_t s) {
    std::string b = good;
    vrn::store_u32(b.data() + 4, s);
    return b;
  };
  std::string bad_magic = good;
  bad_magic[0] ^= 1;
  // The code starts after the name table, whose place and size the header
  // gives: a table that reaches past the block sends PCRE outside it.
  auto with_u16 = [&](size_t offset, uint16_t v) {
    std::string b = good;
    memcpy(b.data() + offset, &v, sizeof v);
    return b;
  };
  std::string huge_names = with_u16(36, 0xFFFF);  // entry size
  memcpy(huge_names.data() + 38, "\xFF\xFF", 2);  // entry count
  std::string swapped_magic = good;
  std::swap(swapped_magic[0], swapped_magic[3]);
  std::swap(swapped_magic[1], swapped_magic[2]);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"magic number changed", bad_magic},
      {"magic number of the other byte order", swapped_magic},
      {"stated size beyond the file", with_size(size + 1)},
      {"stated size far beyond the file", with_size(0x7fffffff)},
      {"stated size below the header", with_size(16)},
      {"cut by one byte", good.substr(0, size - 1)},
      {"cut to half", good.substr(0, size / 2)},
      {"cut inside the header", good.substr(0, 3)},
      {"name table offset beyond the block", with_u16(34, 0xFFFF)},
      {"name table offset at the block's end", with_u16(34, static_cast<uint16_t>(size))},
      {"name table offset inside the header", with_u16(34, 8)},
      {"name table far beyond the block", huge_names},
  };
  int64_t t = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vrn::exclusion::reset();
    install(c.bytes, ++t);
    vrn_load_exclude_list("/");
    EXPECT_EQ(vrn::exclusion::loaded_pattern(), nullptr);
    expect_time(t, 0);
    EXPECT_EQ(check({"/x/alpha"}), 0);
    // Not retried until the file changes.
    install(good, t);
    vrn_load_exclude_list("/");
    EXPECT_EQ(vrn::exclusion::loaded_pattern(), nullptr);
    install(good, ++t);
    vrn_load_exclude_list("/");
    EXPECT_EQ(check({"/x/alpha"}), 1);
  }

  // A file longer than its block is kept whole.
  install(good + "tail", ++t);
  vrn_load_exclude_list("/");
  EXPECT_EQ(vrn::exclusion::loaded_size(), good.size() + 4);
  EXPECT_EQ(check({"/x/betagamma"}), 1);
}

TEST_F(ExclusionList, UnreadableFileLeavesNothingLoaded) {
  // A directory in the file's place passes the stat but fails the read.
  use_pattern("alpha");
  ASSERT_EQ(unlink(compiled.c_str()), 0);
  ASSERT_EQ(mkdir(compiled.c_str(), 0755), 0);
  vrn_test::write_file(compiled + "/entry", "x");
  struct timespec times[2] = {{static_cast<time_t>(next_sec), 0}, {static_cast<time_t>(next_sec), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, compiled.c_str(), times, 0), 0);
  vrn_load_exclude_list("/");
  EXPECT_EQ(vrn::exclusion::loaded_pattern(), nullptr);
  expect_time(next_sec, 0);
  EXPECT_EQ(check({"/x/alpha"}), 0);
}

}  // namespace
