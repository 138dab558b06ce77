#include "util/path_resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "vrn.h"

namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(ResolvePath, LexicalRules) {
  const Case cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a/b/.."},
      {"/a/b/../", "/a"},
      {"../x/./y", "../x/y"},
      {"a/../b", "/b"},
      // Beyond the table: dot names that are ordinary names, final dots,
      // runs of slashes inside dot components, the empty input.
      {"", ""},
      {"/a/..b/.../c", "/a/..b/.../c"},
      {"/a/.", "/a/."},
      {"./a", "./a"},
      {"/a/b//..//c", "/a/c"},
      {"/a/./../b", "/b"},
      {"/var/www/site/./wp-content/../uploads//x.php", "/var/www/site/uploads/x.php"},
      {"a/b/../../c", "/c"},
      {"abc/", "abc"},
  };
  for (const Case& c : cases) {
    char buf[vrn::kPathMax];
    memset(buf, 'X', sizeof buf);
    ASSERT_EQ(vrn_resolve_path(c.in, buf), buf) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(ResolvePath, RoomLimit) {
  char buf[vrn::kPathMax];
  // 4095 characters fit, 4096 do not.
  std::string fits = "/" + std::string(4094, 'a');
  ASSERT_EQ(vrn_resolve_path(fits.c_str(), buf), buf);
  EXPECT_EQ(std::string(buf), fits);
  EXPECT_EQ(vrn_resolve_path((fits + "a").c_str(), buf), nullptr);
  // Slashes that are dropped take no room.
  EXPECT_EQ(vrn_resolve_path(("//" + fits.substr(1) + "/").c_str(), buf), buf);
  EXPECT_EQ(std::string(buf), fits);
  // Reaching 4096 fails even though the ".." after it would shorten it.
  EXPECT_EQ(vrn_resolve_path((fits + "a/../b").c_str(), buf), nullptr);
  // Characters removed by ".." give their room back.
  std::string big(4000, 'a');
  std::string back = "/" + big + "/../" + big;
  ASSERT_EQ(vrn_resolve_path(back.c_str(), buf), buf);
  EXPECT_EQ(std::string(buf), "/" + big);
}

TEST(ResolvePath, NullAndInPlace) {
  char buf[vrn::kPathMax] = "/a/./b/../c";
  EXPECT_EQ(vrn_resolve_path(nullptr, buf), nullptr);
  EXPECT_EQ(vrn_resolve_path("/a", nullptr), nullptr);
  ASSERT_EQ(vrn_resolve_path(buf, buf), buf);
  EXPECT_STREQ(buf, "/a/c");
}

struct LocalCase {
  const char* path;
  const char* base;
  const char* out;  // null: the call fails
};

TEST(RealpathLocal, Cases) {
  std::string long_base = "/" + std::string(4095, 'b');  // cannot be normalised
  std::string base_4000 = "/" + std::string(4000, 'b');
  std::string path_200(200, 'p');
  const LocalCase cases[] = {
      {"inc/../lib/a.php", "/var/www/site", "/var/www/site/lib/a.php"},
      {"../x", "/", "/x"},
      {"./a.php", "/var/www//site/", "/var/www/site/a.php"},
      {"../../../../etc/passwd", "/var/www", "/etc/passwd"},
      {"/abs//x/../y", "/ignored", "/abs/y"},
      {"/abs", nullptr, "/abs"},
      {"a/b", "", "a/b"},  // empty base: stays relative
      {"x", "rel/dir", "rel/dir/x"},
      {"", "/var/www", "/var/www"},
      {"a.php", long_base.c_str(), nullptr},
      {"a.php", nullptr, nullptr},
      // A join longer than 4095 characters is refused, not cut.
      {path_200.c_str(), base_4000.c_str(), nullptr},
  };
  for (const LocalCase& c : cases) {
    char out[vrn::kPathMax];
    char* r = vrn_realpath_local(c.path, c.base, out, sizeof out);
    if (c.out == nullptr) {
      EXPECT_EQ(r, nullptr) << c.path;
    } else {
      ASSERT_EQ(r, out) << c.path;
      EXPECT_STREQ(out, c.out) << c.path;
    }
  }
}

TEST(RealpathLocal, AbsoluteNeverFails) {
  // An absolute path that cannot be normalised is copied as it is.
  std::string too_long = "/" + std::string(5000, 'a');
  char out[vrn::kPathMax];
  ASSERT_EQ(vrn_realpath_local(too_long.c_str(), "/x", out, sizeof out), out);
  EXPECT_EQ(std::string(out), too_long.substr(0, 4095));
}

TEST(RealpathLocal, OutSizeCutsAndTerminates) {
  char out[32];
  memset(out, 'X', sizeof out);
  // The result /var/www/site/a.php is 19 characters; 10 bytes hold 9.
  ASSERT_EQ(vrn_realpath_local("a.php", "/var/www/site", out, 10), out);
  EXPECT_STREQ(out, "/var/www/");
  EXPECT_EQ(out[10], 'X');
  ASSERT_EQ(vrn_realpath_local("/var/www/site/a.php", nullptr, out, 1), out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(vrn_realpath_local("a", "/b", out, 0), nullptr);
  EXPECT_EQ(vrn_realpath_local("a", "/b", nullptr, 10), nullptr);
  EXPECT_EQ(vrn_realpath_local(nullptr, "/b", out, 10), nullptr);
}

TEST(TranslateToRealPath, FileSystem) {
  vrn_test::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.file("site").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.file("site/lib").c_str(), 0755), 0);
  vrn_test::write_file(tmp.file("site/lib/a.php"), "<?php");
  ASSERT_EQ(symlink(tmp.file("site/lib/a.php").c_str(), tmp.file("site/link.php").c_str()), 0);
  char real_tmp[vrn::kPathMax];
  ASSERT_NE(realpath(tmp.path().c_str(), real_tmp), nullptr);
  std::string site = tmp.file("site");
  std::string target = std::string(real_tmp) + "/site/lib/a.php";

  char out[vrn::kPathMax];
  // Missing file: 1, with the lexical result left in out.
  EXPECT_EQ(vrn_translate_to_real_path("inc/../lib/none.php", site.c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), site + "/lib/none.php");
  // A link resolves to its target.
  EXPECT_EQ(vrn_translate_to_real_path("./link.php", site.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), target);
  EXPECT_EQ(vrn_translate_to_real_path((site + "//lib/../link.php").c_str(), "/x", out, sizeof out),
            0);
  EXPECT_EQ(std::string(out), target);
  // Base that cannot be normalised: 1 and out untouched.
  std::string long_base = "/" + std::string(4095, 'b');
  memset(out, 'X', sizeof out);
  EXPECT_EQ(vrn_translate_to_real_path("a.php", long_base.c_str(), out, sizeof out), 1);
  EXPECT_EQ(out[0], 'X');
  EXPECT_EQ(vrn_translate_to_real_path("a.php", nullptr, out, sizeof out), 1);
  EXPECT_EQ(out[0], 'X');
  EXPECT_EQ(vrn_translate_to_real_path(nullptr, "/", out, sizeof out), 1);
  EXPECT_EQ(vrn_translate_to_real_path("a.php", "/", out, 0), 1);
  EXPECT_EQ(out[0], 'X');
}

TEST(TranslateToRealPath, RelativeToCurrentDirectoryWithEmptyBase) {
  vrn_test::TempDir tmp;
  vrn_test::write_file(tmp.file("f.txt"), "x");
  char real_tmp[vrn::kPathMax];
  ASSERT_NE(realpath(tmp.path().c_str(), real_tmp), nullptr);
  auto r = vrn_test::run_in_child([&] {
    if (chdir(tmp.path().c_str()) != 0) return 2;
    char out[vrn::kPathMax];
    if (vrn_translate_to_real_path("./f.txt", "", out, sizeof out) != 0) return 3;
    return std::string(out) == std::string(real_tmp) + "/f.txt" ? 0 : 4;
  });
  EXPECT_EQ(r.exit_status, 0);
}

TEST(TranslateToRealPath, SmallOutNeverResolvesACutPath) {
  vrn_test::TempDir tmp;
  vrn_test::write_file(tmp.file("ab"), "x");
  std::string missing = tmp.file("abc");
  char out[vrn::kPathMax];
  // Cut to out_size the lexical text would name the existing file "ab";
  // the system is asked about the whole text, which does not exist.
  int size = static_cast<int>(missing.size());  // holds all but the last character
  EXPECT_EQ(vrn_translate_to_real_path(missing.c_str(), "/", out, size), 1);
  EXPECT_EQ(std::string(out), missing.substr(0, missing.size() - 1));
  // A resolved path that out cannot hold whole is a failure, not a cut answer.
  std::string ab = tmp.file("ab");
  EXPECT_EQ(vrn_translate_to_real_path(ab.c_str(), "/", out, 5), 1);
  EXPECT_EQ(std::string(out), ab.substr(0, 4));
}

}  // namespace
