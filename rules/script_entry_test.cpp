// The current script's name as vrn_set_cur_php_fname sets it, and the
// whitelist entry looked up under it.

#include <gtest/gtest.h>

#include <string>

#include "containers/string_map.h"
#include "context/script.h"
#include "rules/whitelist.h"
#include "vrn.h"

namespace {

using vrn::context::cur_php_fname_len;
using vrn::context::cur_php_fname_orig;
using vrn::context::cur_script_whitelist;

class CurrentScript : public ::testing::Test {
 protected:
  void SetUp() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 0);
    ASSERT_EQ(vrn::map_set<void*>(&map_, "/srv/a.php", &entry_a_), 0);
    ASSERT_EQ(vrn::map_set<void*>(&map_, "/srv/b.php", &entry_b_), 0);
  }
  void TearDown() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 0);
    map_deinit_(&map_.base);
  }
  rules_whitelist_map* map() { return vrn::public_map(&map_); }

  vrn::string_map<void*> map_ = {};
  uint32_t entry_a_[32] = {7};
  uint32_t entry_b_[32] = {9};
};

TEST_F(CurrentScript, SetCleansAndFindsWhitelistEntry) {
  EXPECT_STREQ(vrn_get_cur_php_fname(), "");
  const char* raw = "/srv/a.php(3) : eval()'d code";
  vrn_set_cur_php_fname(raw, map(), 0);
  EXPECT_STREQ(vrn_get_cur_php_fname(), "/srv/a.php");
  EXPECT_STREQ(vrn::context::cur_php_fname(), "/srv/a.php");
  EXPECT_EQ(cur_php_fname_len(), 10u);
  EXPECT_EQ(cur_php_fname_orig(), raw);
  EXPECT_EQ(cur_script_whitelist(), entry_a_);
  EXPECT_NE(map_.last_found, nullptr);  // the lookup went through the typed front

  vrn_set_cur_php_fname("/srv/none.php", map(), 0);
  EXPECT_EQ(cur_script_whitelist(), nullptr);
  EXPECT_EQ(map_.last_found, nullptr);
  // No map and no rules copy: no entry.
  vrn_set_cur_php_fname("/srv/b.php", nullptr, 0);
  EXPECT_EQ(cur_script_whitelist(), nullptr);
}

TEST_F(CurrentScript, SameNameLooksUpOnceUnlessForced) {
  vrn_set_cur_php_fname("/srv/a.php", map(), 0);
  ASSERT_EQ(cur_script_whitelist(), entry_a_);
  void** sentinel = reinterpret_cast<void**>(&entry_b_);
  map_.last_found = sentinel;
  vrn_set_cur_php_fname("/srv/a.php", map(), 0);
  EXPECT_EQ(map_.last_found, sentinel);  // not looked up again
  vrn_set_cur_php_fname("/srv/a.php", map(), 1);
  EXPECT_NE(map_.last_found, sentinel);
  EXPECT_EQ(cur_script_whitelist(), entry_a_);
  // The library's own buffer handed back with force: looked up again.
  map_.last_found = sentinel;
  vrn_set_cur_php_fname(vrn_get_cur_php_fname(), map(), 1);
  EXPECT_NE(map_.last_found, sentinel);
  EXPECT_STREQ(vrn_get_cur_php_fname(), "/srv/a.php");
  EXPECT_EQ(cur_script_whitelist(), entry_a_);
  // A raw name that cleaning changes is set again on every call.
  map_.last_found = sentinel;
  vrn_set_cur_php_fname("/srv/a.php(1) : x", map(), 0);
  EXPECT_NE(map_.last_found, sentinel);
}

TEST_F(CurrentScript, BracketNamesAndForce) {
  vrn_set_cur_php_fname("[no active file]", map(), 1);  // nothing set: stays unset
  EXPECT_STREQ(vrn_get_cur_php_fname(), "");
  const char* name = "/srv/a.php";
  vrn_set_cur_php_fname(name, map(), 0);
  vrn_set_cur_php_fname("[no active file]", map(), 0);
  EXPECT_STREQ(vrn_get_cur_php_fname(), "/srv/a.php");
  EXPECT_EQ(cur_php_fname_orig(), name);
  EXPECT_EQ(cur_script_whitelist(), entry_a_);
  vrn_set_cur_php_fname("[no active file]", map(), 1);
  EXPECT_STREQ(vrn_get_cur_php_fname(), "");
  EXPECT_EQ(cur_php_fname_len(), 0u);
  EXPECT_EQ(cur_php_fname_orig(), nullptr);
  EXPECT_EQ(cur_script_whitelist(), nullptr);
}

TEST_F(CurrentScript, FreeKeepsWhitelistNullClearsIt) {
  vrn_set_cur_php_fname("/srv/b.php", map(), 0);
  vrn_free_cur_php_fname();
  EXPECT_STREQ(vrn_get_cur_php_fname(), "");
  EXPECT_EQ(cur_php_fname_len(), 0u);
  EXPECT_EQ(cur_php_fname_orig(), nullptr);
  EXPECT_EQ(cur_script_whitelist(), entry_b_);
  vrn_set_cur_php_fname(nullptr, map(), 0);
  EXPECT_EQ(cur_script_whitelist(), nullptr);
}

TEST_F(CurrentScript, LongNamesAreCut) {
  std::string longname(5000, 'n');
  vrn_set_cur_php_fname(longname.c_str(), map(), 0);
  EXPECT_EQ(cur_php_fname_len(), 4095u);
  EXPECT_EQ(std::string(vrn_get_cur_php_fname()), longname.substr(0, 4095));
  // A cut name is compared whole with the next one, so it is set again.
  vrn_set_cur_php_fname(longname.c_str(), map(), 0);
  EXPECT_EQ(cur_php_fname_len(), 4095u);
}

}  // namespace
