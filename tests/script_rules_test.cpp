// End to end: the script list and per-script rule files installed by the
// builder, looked up through the public interface.
#include <gtest/gtest.h>

#include "builder/install.h"
#include "builder/rules_writer.h"
#include "containers/map_index.h"
#include "rules/records.h"
#include "test_support.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;

std::vector<RuleSpec> rules_with_ids(std::initializer_list<uint64_t> ids) {
  std::vector<RuleSpec> out;
  for (uint64_t id : ids) {
    RuleSpec r;
    r.id = id;
    out.push_back(r);
  }
  return out;
}

uint64_t first_id(const script_rules_entry* e) {
  return e == nullptr ? 0 : static_cast<const vrn::rule*>(e->rules)->id;
}

class ScriptRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    RulesSpec global;
    global.db_signature = 1;
    ASSERT_TRUE(data_.install_rules(global, RulesPlace::plain));
  }
  void TearDown() override {
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_set_data_directory(nullptr);
  }
  void install_list(const std::vector<ScriptListEntry>& entries, Forms forms = {}) {
    std::string err;
    ASSERT_TRUE(data_.install_script_list(entries, forms, &err)) << err;
  }
  void install_rules(const std::string& base, std::initializer_list<uint64_t> ids, Forms forms) {
    std::string err;
    ASSERT_TRUE(data_.install_script_rules(base, rules_with_ids(ids), forms, &err)) << err;
  }
  std::string rel(const std::string& name) { return std::string(kScriptRulesDir) + "/" + name; }

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
  // Distinct current-script identities.
  char key1_ = 0, key2_ = 0, key3_ = 0;
};

TEST_F(ScriptRules, LoadedFromMappedOrRegionDumps) {
  install_list({{"/www/a.php", "a"}, {"/www/b.php", "b"}, {"*", "star"}, {"/www/c.php", "c"}});
  // a: both forms, with different rules, so the id tells which was used.
  install_rules("a", {100}, Forms{true, false});
  install_rules("a", {200, 201}, Forms{false, true});
  install_rules("b", {300}, Forms{true, false});  // region dump only
  install_rules("star", {400}, Forms{false, true});
  ASSERT_TRUE(data_.install_bytes(rel("c.sruledump"), "not a mapped dump"));
  install_rules("c", {500}, Forms{true, false});  // damaged mapped one: falls back
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);

  struct Case {
    const char* name;
    uint64_t id;
  };
  const Case cases[] = {{"/www/a.php", 200}, {"/www/b.php", 300}, {"*", 400}, {"/www/c.php", 500}};
  for (const Case& c : cases) {
    vrn_reset_script_rules();
    script_rules_entry* e = vrn_get_script_rules(c.name, &key1_);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(first_id(e), c.id) << c.name;
    ASSERT_NE(e->region, nullptr);
    ASSERT_NE(e->release, nullptr);
  }
  // The region's whole list is there.
  vrn_reset_script_rules();
  script_rules_entry* a = vrn_get_script_rules("/www/a.php", &key1_);
  ASSERT_NE(a, nullptr);
  auto* second = static_cast<const vrn::rule*>(a->rules)->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, 201u);
  EXPECT_EQ(second->next, nullptr);
}

TEST_F(ScriptRules, NegativeEntriesLastUntilReset) {
  install_list({{"/www/a.php", "a"}, {"/www/n.php", std::nullopt},
                {"/www/long.php", std::string(5000, 'x')}});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  // A base name too long for a path: no rules.
  char long_key = 0;
  EXPECT_EQ(vrn_get_script_rules("/www/long.php", &long_key), nullptr);
  // Listed without files, listed with a null base name, not listed.
  EXPECT_EQ(vrn_get_script_rules("/www/a.php", &key1_), nullptr);
  EXPECT_EQ(vrn_get_script_rules("/www/n.php", &key2_), nullptr);
  EXPECT_EQ(vrn_get_script_rules("/www/zzz.php", &key3_), nullptr);
  // Installing the files does not help until the reset.
  install_rules("a", {7}, Forms{true, false});
  EXPECT_EQ(vrn_get_script_rules("/www/a.php", &key2_), nullptr);
  EXPECT_EQ(vrn_get_script_rules("/www/a.php", &key3_), nullptr);
  vrn_reset_script_rules();
  EXPECT_EQ(first_id(vrn_get_script_rules("/www/a.php", &key1_)), 7u);
  vrn_free_queue();
  install_rules("a", {8}, Forms{true, false});
  EXPECT_EQ(first_id(vrn_get_script_rules("/www/a.php", &key1_)), 8u);
}

TEST_F(ScriptRules, CachesAreKeyedByThePointer) {
  install_list({{"/www/a.php", "a"}, {"/www/b.php", "b"}, {"*", "star"}, {"*x", "starx"}});
  install_rules("a", {1}, Forms{true, true});
  install_rules("b", {2}, Forms{true, false});
  install_rules("star", {3}, Forms{true, true});
  install_rules("starx", {4}, Forms{true, false});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);

  EXPECT_EQ(first_id(vrn_get_script_rules("/www/a.php", &key1_)), 1u);
  // Same key, another script: the cached answer for the first one.
  EXPECT_EQ(first_id(vrn_get_script_rules("/www/b.php", &key1_)), 1u);
  // "*" has a cache of its own; "*x" is an ordinary name.
  EXPECT_EQ(first_id(vrn_get_script_rules("*", &key1_)), 3u);
  EXPECT_EQ(first_id(vrn_get_script_rules("*x", &key1_)), 1u);
  EXPECT_EQ(first_id(vrn_get_script_rules("*x", &key2_)), 4u);
  EXPECT_EQ(first_id(vrn_get_script_rules("*", &key1_)), 3u);
  // A new key looks the name up (the entry of an earlier lookup is reused).
  EXPECT_EQ(first_id(vrn_get_script_rules("/www/b.php", &key3_)), 2u);
  EXPECT_EQ(vrn_get_script_rules("/www/b.php", &key3_), vrn_get_script_rules("/www/b.php", &key2_));
  // A cached negative answer stays negative under its key.
  EXPECT_EQ(vrn_get_script_rules("/www/none.php", &key1_), nullptr);
  EXPECT_EQ(vrn_get_script_rules("/www/a.php", &key1_), nullptr);
  // Null key or name: nothing.
  EXPECT_EQ(vrn_get_script_rules("/www/a.php", nullptr), nullptr);
  EXPECT_EQ(vrn_get_script_rules(nullptr, &key2_), nullptr);
  // The reset clears both caches.
  vrn_reset_script_rules();
  EXPECT_EQ(first_id(vrn_get_script_rules("/www/a.php", &key1_)), 1u);
}

TEST_F(ScriptRules, ScriptListFromMappedOrRegionDump) {
  // The mapped list names "m", the region list "r".
  install_list({{"*", "r"}}, Forms{true, false});
  install_list({{"*", "m"}}, Forms{false, true});
  install_rules("m", {1}, Forms{true, false});
  install_rules("r", {2}, Forms{true, false});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(first_id(vrn_get_script_rules("*", &key1_)), 1u);
  vrn_free_global_copy();
  EXPECT_EQ(vrn_get_script_rules("*", &key2_), nullptr);  // list released

  ASSERT_TRUE(data_.remove(rel("autorules.slistdump")));
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(first_id(vrn_get_script_rules("*", &key1_)), 2u);
  vrn_free_global_copy();

  // No list at all: every lookup is null and nothing is remembered.
  ASSERT_TRUE(data_.remove(rel("autorules.slist")));
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_script_rules("*", &key1_), nullptr);
  install_list({{"*", "r"}}, Forms{true, false});
  vrn_load_script_rules();
  EXPECT_EQ(first_id(vrn_get_script_rules("*", &key1_)), 2u);
}

// A reload that finds a mapped list without a root takes the region list, or
// none: the list of the earlier load is not kept.
TEST_F(ScriptRules, RootlessMappedListReplacesTheEarlierList) {
  install_rules("m", {1}, Forms{true, false});
  install_rules("r", {2}, Forms{true, false});
  RulesSpec rootless;
  rootless.without_root = true;
  ASSERT_TRUE(write_rules_dump(rootless, data_.path(rel("rootless"))));
  struct Case {
    const char* region_list;  // base name for "*" in autorules.slist, or none
    bool rootless_region;     // autorules.slist holds a region without a root
    uint64_t id;              // 0: no rules
  };
  const Case cases[] = {{nullptr, false, 0}, {nullptr, true, 0}, {"r", false, 2}};
  for (const Case& c : cases) {
    vrn_free_global_copy();
    data_.remove(rel("autorules.slist"));
    install_list({{"*", "m"}}, Forms{false, true});
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    ASSERT_EQ(first_id(vrn_get_script_rules("*", &key1_)), 1u);

    ASSERT_TRUE(data_.install_mapped_dump(rel("rootless"), rel("autorules.slistdump")));
    if (c.region_list != nullptr) install_list({{"*", c.region_list}}, Forms{true, false});
    if (c.rootless_region) {
      ASSERT_TRUE(write_rules_dump(rootless, data_.path(rel("autorules.slist"))));
    }
    vrn_load_script_rules();
    vrn_reset_script_rules();
    EXPECT_EQ(first_id(vrn_get_script_rules("*", &key2_)), c.id)
        << (c.region_list ? c.region_list : "none") << " " << c.rootless_region;
  }
}

TEST_F(ScriptRules, EmptyScriptRulesFileIsNegative) {
  install_list({{"*", "empty"}});
  install_rules("empty", {}, Forms{true, true});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_EQ(vrn_get_script_rules("*", &key1_), nullptr);
}

// A mapped dump carries no checksum: a list of rules that leaves the region
// is not taken (the recognizer would walk it on every check); the region
// dump beside it is read instead.
TEST_F(ScriptRules, MappedRulesWithADamagedListFallBack) {
  install_list({{"*", "star"}});
  install_rules("star", {600, 601}, Forms{false, true});
  install_rules("star", {700}, Forms{true, false});
  std::string bytes;
  ASSERT_TRUE(vrn_test::read_file(data_.path(rel("star.sruledump")), &bytes));
  auto file_off = [&](uint64_t addr) { return addr - vrn::load_u64(bytes.data() + 8); };
  // Region header at file offset 32; its pointer table word at 32 + 24.
  uint64_t table = vrn::load_u64(bytes.data() + 32 + 24);
  uint64_t first = vrn::load_u64(bytes.data() + file_off(table));
  uint64_t second = vrn::load_u64(bytes.data() + file_off(first) + offsetof(vrn::rule, next));
  struct Case {
    const char* what;
    uint64_t file_offset, value, want;
  } cases[] = {
      {"intact", 0, 0, 600},
      {"next outside the region", file_off(first) + offsetof(vrn::rule, next), 0x4141414141414141ULL,
       700},
      {"a list that loops", file_off(second) + offsetof(vrn::rule, next), first, 700},
  };
  for (const Case& c : cases) {
    std::string damaged = bytes;
    if (c.file_offset != 0) vrn::store_u64(damaged.data() + c.file_offset, c.value);
    ASSERT_TRUE(data_.install_bytes(rel("star.sruledump"), damaged));
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    EXPECT_EQ(first_id(vrn_get_script_rules("*", &key1_)), c.want) << c.what;
    vrn_free_global_copy();
  }
}

}  // namespace

namespace {

// Script lists under one hosting prefix of 16 bytes fall into one bucket of
// the stored map; the walk's index answers them, and a list reinstalled in
// its place (a mapped dump lands at the same address) is answered from its
// own nodes, never from the index of the list it replaced.
TEST_F(ScriptRules, SharedPrefixListsAnsweredThroughTheirIndex) {
  const size_t before = vrn::map_index_count();
  for (Forms forms : {Forms{true, false}, Forms{false, true}}) {  // region, then mapped over it
    for (int generation = 0; generation < 2; generation++) {
      std::vector<ScriptListEntry> list;
      for (int i = 0; i < 300; i++) {
        std::string base = i % 2 == generation ? "odd" : "even";
        list.push_back({"/var/www/vhosts/s" + std::to_string(i) + "/index.php", base});
      }
      install_list(list, forms);
      install_rules("odd", {11}, Forms{true, false});
      install_rules("even", {22}, Forms{true, false});
      ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
      EXPECT_GT(vrn::map_index_count(), before);
      char keys[300];
      for (int i = 0; i < 300; i++) {
        std::string name = "/var/www/vhosts/s" + std::to_string(i) + "/index.php";
        uint64_t want = (i % 2 == generation) ? 11 : 22;
        ASSERT_EQ(first_id(vrn_get_script_rules(name.c_str(), &keys[i])), want) << name << " generation " << generation << " mapped " << forms.mapped;
      }
      EXPECT_EQ(vrn_get_script_rules("/var/www/vhosts/s300/index.php", &key1_), nullptr);
      vrn_free_global_copy();
      EXPECT_EQ(vrn::map_index_count(), before);
    }
  }
}

}  // namespace
