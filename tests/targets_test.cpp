// End to end: target detection and false-positive checks over a rules copy
// built by the builder and loaded from a region dump and from a mapped dump,
// with real files for the paths that are resolved.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "rules/records.h"
#include "rules_copy_fixture.h"

namespace {

using namespace vrn::builder;
using vrn_test::CopyForm;

class Targets : public vrn_test::RulesCopyTest {
 protected:
  void SetUp() override {
    RulesCopyTest::SetUp();
    char* real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    free(real);
    site_ = root_ + "/site";
    ASSERT_EQ(mkdir(site_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((site_ + "/uploads").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((site_ + "/cache").c_str(), 0755), 0);
    for (const char* f : {"index.php", "wp-config.php", "uploads/a.php", "only-abs.txt"})
      vrn_test::write_file(site_ + "/" + f, "<?php\n");
    ASSERT_EQ(symlink("wp-config.php", (site_ + "/link.php").c_str()), 0);
  }

  RulesSpec target_spec() const {
    RulesSpec s;
    s.target_map = {"/wp-config.php", "/uploads", "/cache/", "abcd", site_ + "/only-abs.txt"};
    return s;
  }

  std::string root_;  // the temporary directory with its links resolved
  std::string site_;
};

TEST_P(Targets, PathsResolvedAgainstTheScriptDirectory) {
  load(target_spec());
  const rev_ordered_set* set = vrn::global_copy::target_map();
  ASSERT_NE(set, nullptr);
  const std::string site_rel = site_.substr(1);  // the site without its leading "/"
  struct Case {
    std::string script, path;
    int hit;
  } cases[] = {
      {site_ + "/index.php", "wp-config.php", 1},
      {site_ + "/index.php", "./wp-config.php", 1},
      {site_ + "/index.php", "../site/wp-config.php", 1},
      {site_ + "/index.php", "link.php", 1},               // the link's target
      {site_ + "/index.php", "missing/wp-config.php", 1},  // unresolved, looked up as given
      {site_ + "/index.php", "uploads/a.php", 1},          // through its directory
      {site_ + "/index.php", "nowhere/uploads/b.php", 1},  // unresolved, through its directory
      {site_ + "/index.php", "index.php", 0},
      // A member ending in "/" meets only the whole text: realpath drops the
      // slash of an existing directory, and the directory has lost it.
      {site_ + "/index.php", "cache/", 0},
      {site_ + "/index.php", "nocache/cache/", 1},
      {site_ + "/index.php", "nocache/cache/x.php", 0},
      {site_ + "/index.php", "abcd", 1},
      // Only the resolved absolute path ends with the absolute member: a
      // script without "/" resolves against "/", another against its own
      // directory, where the file is missing.
      {"index.php", site_rel + "/only-abs.txt", 1},
      {"/elsewhere/index.php", site_rel + "/only-abs.txt", 0},
      {"", site_rel + "/only-abs.txt", 1},
  };
  for (const auto& c : cases) {
    set_script(c.script);
    EXPECT_EQ(vrn_target_detection_by_map_reverse(c.path.c_str(), set), c.hit)
        << c.script << " " << c.path;
  }
  EXPECT_EQ(vrn_target_detection_by_map_reverse(nullptr, set), 0);
  EXPECT_EQ(vrn_target_detection_by_map_reverse("wp-config.php", nullptr), 0);
}

TEST_P(Targets, PathsOfAnyLength) {
  load(target_spec());
  const rev_ordered_set* set = vrn::global_copy::target_map();
  set_script(site_ + "/index.php");
  // Far beyond a path buffer: cannot be resolved, looked up in place.
  for (size_t n : {4095u, 4096u, 5000u, 100000u}) {
    std::string tail = "/wp-config.php";
    std::string p = std::string(n - tail.size(), 'a') + tail;
    EXPECT_EQ(vrn_target_detection_by_map_reverse(p.c_str(), set), 1) << n;
    std::string dir = std::string(n - 10, 'b') + "/uploads/x";
    EXPECT_EQ(vrn_target_detection_by_map_reverse(dir.c_str(), set), 1) << n;
    std::string none(n, 'c');
    EXPECT_EQ(vrn_target_detection_by_map_reverse(none.c_str(), set), 0) << n;
  }
  // A parameter of the table's full length is looked at whole: its ending
  // lies in its last bytes.
  std::string full = std::string(1024 - 14, 'd') + "/wp-config.php";
  set_params({full});
  EXPECT_EQ(vrn_target_fpa_postivie_detection_by_map_reverse(), 1);
}

TEST_P(Targets, ParametersOfTheCall) {
  load(target_spec());
  set_script(site_ + "/index.php");
  struct Case {
    std::vector<std::string> params;
    int hit;
  } cases[] = {
      {{}, 0},
      {{"wp-config.php"}, 1},
      {{"abcd"}, 0},  // 4 bytes: never a target hit
      {{"xabcd"}, 1},
      {{"w", "index.php", "uploads/a.php"}, 1},
      {{"index.php", "a", "b"}, 0},
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "wp-config.php"}, 1},  // the tenth
  };
  for (const auto& c : cases) {
    set_params(c.params);
    EXPECT_EQ(vrn_target_fpa_postivie_detection_by_map_reverse(), c.hit)
        << ::testing::PrintToString(c.params);
  }
  // Without a rules copy there is no target set.
  set_params({"wp-config.php"});
  vrn_free_global_copy();
  EXPECT_EQ(vrn_target_fpa_postivie_detection_by_map_reverse(), 0);
}

RuleSpec fp_entry(std::optional<std::string> text, std::optional<std::string> pattern,
                  bool study = false) {
  RuleSpec e;
  e.pattern_text = std::move(text);
  if (pattern) e.pattern = Pattern{*pattern, 0, study};
  return e;
}

RulesSpec fp_spec() {
  RulesSpec s;
  s.fp.keys = {
      {"/site/index.php",
       {
           fp_entry(std::nullopt, ".*"),                  // no text: skipped
           fp_entry("Aempty", ".*"),                      // empty values only
           fp_entry("safe", "safe[0-9]+$", true),
           fp_entry("nopattern", std::nullopt),           // nothing to run
       }},
      {"/site/empty.php", {}},  // a key whose bucket is empty
      {"***", {fp_entry("A", std::nullopt), fp_entry("wild", "wild[a-z]*")}},
  };
  // A rule with a table of its own, without a wildcard key.
  RuleSpec r;
  r.id = 7;
  r.fp.keys = {{"index.php", {fp_entry("own", "own")}}};
  s.rules = {r};
  return s;
}

TEST_P(Targets, FalsePositivesPerScriptAndWildcard) {
  load(fp_spec());
  struct Case {
    std::string script;
    std::optional<std::string> value;
    int len;  // -1: the value's length
    int use_wildcard;
    int fp;
  } cases[] = {
      {"/var/www/site/index.php", "safe12", -1, 0, 1},
      {"/var/www/site/index.php", "safe12xyz", 6, 0, 1},   // only len bytes are checked
      {"/var/www/site/index.php", "safe12xyz", -1, 0, 0},
      {"/var/www/site/index.php", " safe12", -1, 0, 0},    // anchored
      {"/var/www/site/index.php", "", 0, 0, 1},            // the empty-value entry
      {"/var/www/site/index.php", std::string("\0x", 2), 2, 0, 1},
      {"/var/www/site/index.php", "anything", -1, 1, 0},   // ".*" entries are not run
      {"/var/www/site/index.php", std::nullopt, 0, 1, 0},
      // The script's own bucket decides: the wildcard is not consulted.
      {"/var/www/site/index.php", "wildcat", -1, 1, 0},
      {"/other/page.php", "wildcat", -1, 0, 0},
      {"/other/page.php", "wildcat", -1, 1, 1},
      {"/other/page.php", "", 0, 1, 0},                    // empty-value entries skipped
      {"/other/page.php", "safe12", -1, 1, 0},
      {"/var/www/site/empty.php", "wildcat", -1, 1, 1},    // own key, empty bucket
      {"/var/www/site/empty.php", "wildcat", -1, 0, 0},
      {"", "wildcat", -1, 1, 1},                           // no current script
  };
  for (const auto& c : cases) {
    set_script(c.script);
    const char* v = c.value ? c.value->data() : nullptr;
    int len = c.len >= 0 ? c.len : static_cast<int>(c.value->size());
    EXPECT_EQ(vrn_check_fp(v, len, c.use_wildcard), c.fp)
        << c.script << " '" << c.value.value_or("(null)") << "' " << len << " w" << c.use_wildcard;
  }
}

TEST_P(Targets, FalsePositivesOfARuleTable) {
  load(fp_spec());
  const vrn::rule* r = vrn_get_global_data()->rules;
  ASSERT_NE(r, nullptr);
  const fp_table* own = vrn::effective_fp_table(r, vrn::global_copy::global_fp_table());
  ASSERT_EQ(own, &r->fp);
  set_script("/var/www/site/index.php");
  EXPECT_EQ(vrn_check_fp_inner("own", 3, 0, own), 1);
  EXPECT_EQ(vrn_check_fp("own", 3, 0), 0);
  EXPECT_EQ(vrn_check_fp_inner("safe1", 5, 0, own), 0);
  // No "***" key: the wildcard finds nothing.
  set_script("/other/page.php");
  EXPECT_EQ(vrn_check_fp_inner("own", 3, 1, own), 0);
  EXPECT_EQ(vrn_check_fp_inner("own", 3, 1, nullptr), 0);
}

TEST_P(Targets, NoTablesNoHits) {
  RulesSpec empty;
  load(empty);
  set_script("/var/www/site/index.php");
  EXPECT_EQ(vrn_check_fp("", 0, 1), 0);
  EXPECT_EQ(vrn_check_fp("x", 1, 1), 0);
  set_params({"wp-config.php"});
  EXPECT_EQ(vrn_target_fpa_postivie_detection_by_map_reverse(), 0);
  vrn_free_global_copy();
  EXPECT_EQ(vrn_check_fp("", 0, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, Targets,
                         ::testing::Values(CopyForm::region_dump, CopyForm::mapped_dump),
                         vrn_test::form_name);

}  // namespace
