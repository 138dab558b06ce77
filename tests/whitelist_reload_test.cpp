// End to end: the current script's whitelist entry across reloads and
// releases of the whitelist. Rules copies (region dump, mapped dump) or a pd
// database and whitelists are made by the builder in a temporary data
// directory; every step goes through the public interface, so that under
// ASan an entry left pointing at released bytes shows as an error.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "builder/install.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "test_support.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

enum class Source { region_dump, mapped_dump, pd_database };

// A whitelist naming /srv/w.php with `id`, after `fill` other records. The
// large form (version 3, at least 24 records) is above the 100000 bytes of
// the static buffer, so it lives in a heap block of its own.
std::string whitelist(bool large, uint32_t id, int fill, uint32_t fill_base = 1000) {
  std::vector<WhitelistRecord> recs;
  for (int i = 0; i < fill; i++) recs.push_back({"/fill/" + std::to_string(i) + ".php", {fill_base + i}});
  recs.push_back({"/srv/w.php", {id}});
  std::string out;
  bool ok = large ? make_whitelist_v3(recs, &out) : make_whitelist_v4(recs, &out);
  EXPECT_TRUE(ok);
  return out;
}

class WhitelistReload : public ::testing::TestWithParam<std::tuple<Source, bool>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    std::string err;
    if (source() == Source::pd_database) {
      PdDatabase db;
      db.sig = 9;
      db.word_count = 1;
      ASSERT_TRUE(install_pd_database(db, data_.path(".rules.v2"), &err)) << err;
    } else {
      RulesSpec s;
      s.db_signature = 9;
      RuleSpec r;
      r.id = 9;
      r.pattern = Pattern{"x+y"};
      s.rules = {r};
      Forms forms;
      if (source() == Source::mapped_dump) forms.mapped = true;
      ASSERT_TRUE(data_.install_rules(s, RulesPlace::plain, forms, &err)) << err;
    }
    install_whitelist(whitelist(large(), 5, fill()));
    ASSERT_GE(whitelist(large(), 5, fill()).size(), large() ? 100000u : 0u);
  }
  void TearDown() override {
    vrn_set_cur_php_fname(nullptr, nullptr, 0);
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_set_data_directory(nullptr);
  }
  Source source() const { return std::get<0>(GetParam()); }
  bool large() const { return std::get<1>(GetParam()); }
  int fill() const { return large() ? 24 : 3; }
  void install_whitelist(const std::string& bytes) { ASSERT_TRUE(data_.install_bytes("rules_whitelist", bytes)); }
  void load() {
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(vrn_get_database_version(), source() == Source::pd_database ? 1 : 0);
  }
  static int listed(uint32_t id) { return vrn_is_file_white_listed(id); }

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
};

// Load, set the script, free, load again, set the same script unforced: the
// entry is the one of the new load.
TEST_P(WhitelistReload, ReloadBetweenSettingAndTest) {
  load();
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 0);
  EXPECT_EQ(listed(5), 1);
  EXPECT_EQ(listed(6), 0);
  vrn_free_global_copy();
  EXPECT_EQ(listed(5), 0);  // no copy, no entry
  load();                   // the unchanged file
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 0);
  EXPECT_EQ(listed(5), 1);
  // Another whitelist, with the script's record elsewhere in the file.
  install_whitelist(whitelist(large(), 6, fill() + 5));
  vrn_free_global_copy();
  load();
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 0);
  EXPECT_EQ(listed(6), 1);
  EXPECT_EQ(listed(5), 0);
  // Loading finds the entry again without the script being set.
  install_whitelist(whitelist(large(), 7, 1));
  vrn_free_global_copy();
  load();
  EXPECT_EQ(listed(7), 1);
  // A load without any whitelist file leaves no entry.
  ASSERT_TRUE(data_.remove("rules_whitelist"));
  vrn_free_global_copy();
  load();
  EXPECT_EQ(listed(7), 0);
}

TEST_P(WhitelistReload, FreeWlBuffer) {
  load();
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 0);
  vrn_free_wl_buffer();  // the copy's whitelist keeps its buffer
  EXPECT_EQ(listed(5), 1);
  vrn_free_global_copy();
  vrn_free_wl_buffer();
  EXPECT_EQ(listed(5), 0);
  vrn_free_wl_buffer();
  load();
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 0);
  EXPECT_EQ(listed(5), 1);
}

// The host reads other whitelists into its own map: the copy's entries keep
// their bytes, whatever the size of the other file.
TEST_P(WhitelistReload, HostReadsOtherWhitelists) {
  load();
  vrn_set_cur_php_fname("/srv/w.php", nullptr, 0);
  const struct {
    const char* what;
    std::string bytes;
  } others[] = {
      {"same size", whitelist(large(), 7, fill(), 2000)},
      {"larger", whitelist(large(), 7, fill() + 30)},
      {"smaller", whitelist(large(), 7, 0)},
      {"other version", whitelist(!large(), 7, 2)},
  };
  ASSERT_EQ(others[0].bytes.size(), whitelist(large(), 5, fill()).size());
  for (const auto& o : others) {
    std::string path = dir_.file("other_whitelist");
    vrn_test::write_file(path, o.bytes);
    rules_whitelist_map host{};
    vrn_read_whitelist_from_file(&host, path.c_str());
    EXPECT_EQ(listed(5), 1) << o.what;
    vrn_set_cur_php_fname("/srv/w.php", nullptr, 1);
    EXPECT_EQ(listed(5), 1) << o.what;
    EXPECT_EQ(listed(7), 0) << o.what;
    // The host's own map answers for its own file.
    vrn_set_cur_php_fname("/srv/w.php", &host, 1);
    EXPECT_EQ(listed(7), 1) << o.what;
    EXPECT_EQ(listed(5), 0) << o.what;
    // Releasing the map the entry came from takes the entry with it.
    vrn_free_rules_whitelist(&host);
    EXPECT_EQ(listed(7), 0) << o.what;
    vrn_set_cur_php_fname("/srv/w.php", nullptr, 1);
    EXPECT_EQ(listed(5), 1) << o.what;
    // Reading into and releasing another map leaves the copy's entry alone.
    vrn_read_whitelist_from_file(&host, path.c_str());
    vrn_free_rules_whitelist(&host);
    EXPECT_EQ(listed(5), 1) << o.what;
  }
  vrn_free_global_copy();
  EXPECT_EQ(listed(5), 0);
}

// Reading a file into a map that still holds entries keeps the buffers
// those entries point into, and lets go of the ones it no longer needs.
TEST_P(WhitelistReload, RereadIntoTheSameMap) {
  std::string first = dir_.file("first"), second = dir_.file("second");
  vrn_test::write_file(first, whitelist(large(), 7, fill()));
  std::vector<WhitelistRecord> recs = {{"/other.php", {8}}};
  std::string bytes;
  ASSERT_TRUE(make_whitelist_v4(recs, &bytes));
  vrn_test::write_file(second, bytes);
  rules_whitelist_map host{};
  vrn_read_whitelist_from_file(&host, first.c_str());
  vrn_set_cur_php_fname("/srv/w.php", &host, 1);
  ASSERT_EQ(listed(7), 1);
  for (int i = 0; i < 3; i++) {
    vrn_read_whitelist_from_file(&host, second.c_str());  // /srv/w.php stays from the first file
    EXPECT_EQ(listed(7), 1);
    vrn_set_cur_php_fname("/other.php", &host, 1);
    EXPECT_EQ(listed(8), 1);
    vrn_set_cur_php_fname("/srv/w.php", &host, 1);
    vrn_read_whitelist_from_file(&host, first.c_str());  // replaces /srv/w.php
    EXPECT_EQ(listed(7), 1);
  }
  vrn_free_rules_whitelist(&host);
  EXPECT_EQ(listed(7), 0);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Source, bool>>& info) {
  static const char* const kSources[] = {"RegionDump", "MappedDump", "PdDatabase"};
  return std::string(kSources[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "LargeWhitelist" : "SmallWhitelist");
}

INSTANTIATE_TEST_SUITE_P(Sources, WhitelistReload,
                         ::testing::Combine(::testing::Values(Source::region_dump, Source::mapped_dump,
                                                              Source::pd_database),
                                            ::testing::Bool()),
                         case_name);

}  // namespace
