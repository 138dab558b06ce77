/*
 * Takes the process-wide directory through default, set, refused and reset in that order, since
 * each step starts from what the last one left.
 */
#include "util/data_dir.h"

#include <gtest/gtest.h>

#include <string>

#include "vrn.h"

TEST(DataDir, DefaultSetAndReset) {
  char buf[4096];
  EXPECT_STREQ(vrn::data_dir(), "/usr/share/vrn-php-opts");
  ASSERT_TRUE(vrn::data_path(buf, sizeof buf, ".rules"));
  EXPECT_STREQ(buf, "/usr/share/vrn-php-opts/.rules");

  EXPECT_EQ(vrn_set_data_directory("/tmp/x//"), 0);
  EXPECT_STREQ(vrn::data_dir(), "/tmp/x");
  ASSERT_TRUE(vrn::data_path(buf, sizeof buf, "sigs/a"));
  EXPECT_STREQ(buf, "/tmp/x/sigs/a");
  // "/tmp/x/sigs/a" needs 14 bytes with its terminator.
  EXPECT_FALSE(vrn::data_path(buf, 8, "sigs/a"));
  EXPECT_STREQ(buf, "");

  EXPECT_EQ(vrn_set_data_directory(""), -1);
  EXPECT_EQ(vrn_set_data_directory(std::string(5000, 'a').c_str()), -1);
  EXPECT_STREQ(vrn::data_dir(), "/tmp/x");
  // Null restores the default, which also keeps "/tmp/x" from reaching later tests.
  EXPECT_EQ(vrn_set_data_directory(nullptr), 0);
  EXPECT_STREQ(vrn::data_dir(), "/usr/share/vrn-php-opts");
}
