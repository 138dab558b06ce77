// File checks: danger marks in a malware directory, the inclusion precheck,
// the whitelist test for the current script, the empty-file test and the
// read-only access test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder/whitelist_writer.h"
#include "rules/whitelist.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::builder::WhitelistRecord;

std::string marker_name(const std::string& path) {
  char hex[64];
  vrn_make_sha256_ex(path.data(), path.size(), hex);
  return std::string(hex, 64);
}

// A site directory with files and links, and a malware directory open as a
// descriptor, both in a temporary directory.
class DangerMark : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = dir_.file("site");
    malware_ = dir_.file("malware");
    ASSERT_EQ(mkdir(site_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((site_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(malware_.c_str(), 0755), 0);
    fd_ = open(malware_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd_, 0);
    vrn_test::write_file(site_ + "/evil.php", "<?php");
    vrn_test::write_file(site_ + "/fine.php", "<?php");
  }
  void TearDown() override { close(fd_); }

  // Marks the path text as dangerous with a plain file as marker.
  void mark(const std::string& path) { vrn_test::write_file(malware_ + "/" + marker_name(path), ""); }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  }
  int check(const std::string& path, const std::string& script) {
    return vrn_check_if_file_marked_as_danger(path.c_str(), script.c_str(), fd_);
  }

  vrn_test::TempDir dir_;
  std::string site_, malware_;
  int fd_ = -1;
};

TEST_F(DangerMark, PathFormsAndLinks) {
  mark(site_ + "/evil.php");
  link("evil.php", site_ + "/l.php");                           // relative target
  link("../evil.php", site_ + "/sub/up.php");                   // relative, through ..
  link(site_ + "/evil.php", site_ + "/abs.php");                // absolute target
  link(site_ + "/x/../evil.php", site_ + "/abs_dots.php");      // absolute, hashed as read
  link("l.php", site_ + "/ll.php");                             // link to a link
  link("missing.php", site_ + "/dangling.php");
  const std::string index = site_ + "/index.php";
  struct Case {
    std::string path, script;
    int want;
  } cases[] = {
      {"evil.php", index, 1},
      {"./evil.php", index, 1},
      {"../evil.php", site_ + "/sub/index.php", 1},
      {"sub/../evil.php", index, 1},
      {site_ + "/evil.php", "/elsewhere/x.php", 1},
      {site_ + "/./evil.php", "", 1},
      {site_ + "/x/../evil.php", "", 1},
      {site_ + "//evil.php", "", 1},
      {"fine.php", index, 0},
      {"evil.php", site_ + "/sub/index.php", 0},  // names sub/evil.php
      {"l.php", index, 1},
      {"sub/up.php", index, 1},
      {"abs.php", index, 1},
      {"abs_dots.php", index, 0},
      {"ll.php", index, 0},  // one step only
      {"dangling.php", index, 0},
      {"missing.php", index, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.path, c.script), c.want) << c.path << " from " << c.script;
  // A descriptor below 0 answers 0 whatever is marked.
  EXPECT_EQ(vrn_check_if_file_marked_as_danger((site_ + "/evil.php").c_str(), "", -1), 0);
  EXPECT_EQ(vrn_check_if_file_marked_as_danger(nullptr, index.c_str(), fd_), 0);
}

// Any entry counts as a marker, a link only when it leads to an entry.
TEST_F(DangerMark, MarkerKinds) {
  ASSERT_EQ(mkdir((malware_ + "/" + marker_name(site_ + "/dir.php")).c_str(), 0755), 0);
  link("/nonexistent/target", malware_ + "/" + marker_name(site_ + "/dangle.php"));
  mark(site_ + "/real.php");
  link(marker_name(site_ + "/real.php"), malware_ + "/" + marker_name(site_ + "/via.php"));
  EXPECT_EQ(check(site_ + "/dir.php", ""), 1);
  EXPECT_EQ(check(site_ + "/dangle.php", ""), 0);
  EXPECT_EQ(check(site_ + "/via.php", ""), 1);
}

// Paths and script names of any length, with or without "/": each gets an
// answer and nothing is written past a buffer (ASan watches).
TEST_F(DangerMark, LongPathsAndNames) {
  std::string rel(5000, 'a');
  std::string rel_dirs;
  while (rel_dirs.size() < 5000) rel_dirs += "d/";
  std::string abs_long = "/" + std::string(4094, 'b');   // 4095 characters
  std::string abs_too_long = "/" + std::string(5000, 'c');
  mark(abs_long);
  EXPECT_EQ(check(abs_long, ""), 1);
  // An absolute path that does not normalise is used cut to 4095 characters.
  mark(abs_too_long.substr(0, 4095));
  EXPECT_EQ(check(abs_too_long, ""), 1);
  for (const std::string& script : {std::string(""), rel, rel_dirs, abs_too_long, site_ + "/index.php"}) {
    for (const std::string& path : {rel, rel_dirs, std::string("x"), std::string("/"), std::string(""), abs_too_long}) {
      int got = check(path, script);
      EXPECT_TRUE(got == 0 || got == 1);
    }
  }
  // A long link target is read whole up to 4095 bytes.
  std::string far = site_ + "/" + std::string(200, 't');
  link(far, site_ + "/far.php");
  mark(far);
  EXPECT_EQ(check(site_ + "/far.php", ""), 1);
  EXPECT_EQ(vrn_check_if_file_marked_as_danger("evil.php", nullptr, fd_), 0);
}

TEST_F(DangerMark, InclusionPrecheck) {
  mark(site_ + "/evil.php");
  mark(site_ + "/index.php");
  mark("/srv/old-index.php.bak");
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit((site_ + "/evil.php").c_str()), 0);  // no directory set
  vrn_set_malware_directory_config(malware_.c_str());
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit((site_ + "/evil.php").c_str()), 1);
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit((site_ + "/./sub/../evil.php").c_str()), 1);
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit((site_ + "/fine.php").c_str()), 0);
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit((site_ + "/index.php").c_str()), 0);
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit("/srv/old-index.php.bak"), 0);
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit(nullptr), 0);
  // A directory that does not open: configured, but nothing is found.
  std::string gone = dir_.file("gone");
  vrn_set_malware_directory_config(gone.c_str());
  EXPECT_EQ(vrn_precheck_params_for_inclusion_rinit((site_ + "/evil.php").c_str()), 0);
  vrn_set_malware_directory_config(nullptr);
}

// The whitelist test for the current script, files made by the builder.
class WhiteListed : public ::testing::Test {
 protected:
  void TearDown() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 0);
    vrn_free_rules_whitelist(&map_);
  }
  void load(const std::string& bytes) {
    vrn_free_rules_whitelist(&map_);
    std::string path = dir_.file("rules_whitelist");
    ASSERT_TRUE(vrn::builder::install_whitelist(path, bytes));
    vrn_read_whitelist_from_file(&map_, path.c_str());
  }
  int listed(const char* script, uint32_t id) {
    vrn_set_cur_php_fname(script, &map_, 1);
    return vrn_is_file_white_listed(id);
  }

  vrn_test::TempDir dir_;
  rules_whitelist_map map_{};
};

struct ListedCase {
  const char* script;  // null: no script set
  uint32_t id;
  int want;
};

TEST_F(WhiteListed, Version3) {
  std::string f;
  ASSERT_TRUE(vrn::builder::make_whitelist_v3(
      {{"/s/all.php", {}}, {"/s/some.php", {5, 300}}, {"", {40, 5}}}, &f));
  load(f);
  const ListedCase cases[] = {
      {"/s/all.php", 123456, 1},  // first number 0: the whole script
      {"/s/some.php", 5, 1},      // in both lists
      {"/s/some.php", 300, 1},
      {"/s/some.php", 40, 1},     // from the default
      {"/s/some.php", 41, 0},
      {"/s/none.php", 40, 1},
      {"/s/none.php", 300, 0},
      {"/s/none.php", 0, 1},      // the default's empty slots hold 0
      {nullptr, 5, 1},
      {nullptr, 300, 0},
  };
  for (const ListedCase& c : cases) {
    EXPECT_EQ(listed(c.script, c.id), c.want) << (c.script ? c.script : "(none)") << " " << c.id;
  }
}

TEST_F(WhiteListed, Version4) {
  std::string f;
  ASSERT_TRUE(vrn::builder::make_whitelist_v4(
      {{"/s/count0.php", {}}, {"/s/zeros.php", {0, 0}}, {"/s/some.php", {9, 3}}, {"", {12}}}, &f));
  load(f);
  const ListedCase cases[] = {
      {"/s/count0.php", 12, 1},  // passed over: the default decides
      {"/s/count0.php", 9, 0},
      {"/s/zeros.php", 999, 1},
      {"/s/some.php", 9, 1},
      {"/s/some.php", 3, 1},
      {"/s/some.php", 12, 1},
      {"/s/some.php", 4, 0},
      {"/s/none.php", 12, 1},
      {"/s/none.php", 0, 0},
      {nullptr, 9, 0},
  };
  for (const ListedCase& c : cases) {
    EXPECT_EQ(listed(c.script, c.id), c.want) << (c.script ? c.script : "(none)") << " " << c.id;
  }
}

TEST_F(WhiteListed, OtherVersionsExemptNothing) {
  std::string f;
  ASSERT_TRUE(vrn::builder::make_whitelist_v4({{"/s/some.php", {9}}, {"", {12}}}, &f));
  load(f);
  ASSERT_EQ(listed("/s/some.php", 9), 1);
  for (uint32_t version : {5u, 2u, 0u}) {
    std::string other(4, '\0');
    vrn::store_u32(&other[0], version);
    std::string path = dir_.file("other");
    ASSERT_TRUE(vrn::builder::install_whitelist(path, other));
    // Read into the same map without emptying it: the entry stays, the
    // version of the file read last rules.
    vrn_read_whitelist_from_file(&map_, path.c_str());
    EXPECT_EQ(vrn::whitelist_api_version(), static_cast<int32_t>(version));
    EXPECT_EQ(listed("/s/some.php", 9), 0) << version;
    EXPECT_EQ(listed("/s/some.php", 12), 0) << version;
  }
}

TEST(EmptyFile, Answers) {
  vrn_test::TempDir dir;
  vrn_test::write_file(dir.file("empty.txt"), "");
  vrn_test::write_file(dir.file("one.txt"), "x");
  ASSERT_EQ(symlink("one.txt", dir.file("link.txt").c_str()), 0);
  ASSERT_EQ(symlink("empty.txt", dir.file("link0.txt").c_str()), 0);
  std::string script = dir.file("index.php");
  vrn_set_cur_php_fname(script.c_str(), nullptr, 1);
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"empty.txt", 1}, {"one.txt", 0}, {"./one.txt", 0}, {"missing.txt", 1}, {"", 1},
      {dir.file("one.txt"), 0}, {dir.file("empty.txt"), 1}, {"link.txt", 0}, {"link0.txt", 1},
      {std::string(5000, 'q'), 1}, {"/" + std::string(5000, 'q'), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(vrn_check_null_file_size(c.path.c_str()), c.want) << c.path;
  EXPECT_EQ(vrn_check_null_file_size(nullptr), 1);
  // A script name without "/" gives no base; absolute paths still answer.
  vrn_set_cur_php_fname("index.php", nullptr, 1);
  EXPECT_EQ(vrn_check_null_file_size(dir.file("one.txt").c_str()), 0);
  vrn_set_cur_php_fname(nullptr, nullptr, 0);
}

// A script directly under "/" leaves an empty base, as for the exclusion
// list and the target lookup: a relative path reaches realpath as it is and
// is resolved against the current directory. Here the first component of
// the temporary directory (a non-empty directory under "/") is also an
// empty file in the current directory.
TEST(EmptyFile, ScriptUnderRootResolvesAgainstCurrentDirectory) {
  vrn_test::TempDir dir;
  std::string top = dir.path().substr(1, dir.path().find('/', 1) - 1);
  ASSERT_FALSE(top.empty());
  vrn_test::write_file(dir.file(top), "");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  vrn_set_cur_php_fname("/index.php", nullptr, 1);
  EXPECT_EQ(vrn_check_null_file_size(top.c_str()), 1) << top;
  vrn_set_cur_php_fname(nullptr, nullptr, 0);
  ASSERT_EQ(chdir(saved), 0);
}

TEST(OpenRead, Table) {
  struct Case {
    const char* func;
    std::vector<std::string> params;
    int kind;
    uint32_t rule_id;
    int want;
  } cases[] = {
      {"file_get_contents", {}, 4, 80000, 1},
      {"file_get_contents", {"/x"}, 4, 119999, 1},
      {"file_get_contents", {}, 4, 120000, 0},
      {"file_get_contents", {}, 4, 79999, 0},
      {"file_get_contents", {}, 1, 80000, 0},
      {"fopen", {"/x", "r"}, 4, 80000, 1},
      {"fopen", {"/x", "rb"}, 4, 80000, 1},
      {"fopen", {"/x", "R"}, 4, 80000, 1},
      {"fopen", {"/x", "rt"}, 4, 80000, 1},
      {"fopen", {"/x", "r+"}, 4, 80000, 0},
      {"fopen", {"/x", "R+"}, 4, 80000, 0},
      {"fopen", {"/x", "w"}, 4, 80000, 0},
      {"fopen", {"/x", "a"}, 4, 80000, 0},
      {"fopen", {"/x", "rb+"}, 4, 80000, 0},
      {"fopen", {"/x", ""}, 4, 80000, 0},
      {"fopen", {"/x"}, 4, 80000, 0},
      {"fopen", {"/x", "r"}, 4, 120000, 0},
      {"fopen", {"/x", "r"}, 1, 80000, 0},
      {"fopen", {"/x", "r", "ctx"}, 4, 100000, 1},
      {"fread", {"/x", "r"}, 4, 80000, 0},
      {"FOPEN", {"/x", "r"}, 4, 80000, 0},
      {nullptr, {"/x", "r"}, 4, 80000, 0},
  };
  for (const Case& c : cases) {
    vrn_free_func_params_new();
    for (const std::string& p : c.params) ASSERT_EQ(vrn_add_func_param_new(p.c_str(), p.size()), 0);
    EXPECT_EQ(vrn_check_open_read(c.func, 0, c.kind, c.rule_id), c.want)
        << (c.func ? c.func : "(null)") << " " << (c.params.size() > 1 ? c.params[1] : "-") << " " << c.kind
        << " " << c.rule_id;
  }
  vrn_free_func_params_new();
}

}  // namespace
