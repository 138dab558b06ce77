// Restoring rules regions: which file is taken, what is released, and which
// check refuses each damaged field (one field of an intact file replaced,
// located through the intact file's own records).
#include "rules/rules_region.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/rules_writer.h"
#include "builder/script_writer.h"
#include "rules/records.h"
#include "test_support.h"
#include "util/coding.h"

namespace {

using namespace vrn;
using namespace vrn::builder;

RulesSpec sample_rules() {
  RulesSpec s;
  s.db_signature = 9;
  s.param_patterns = {{Pattern{"ev(a)l", 0, true}, 1, 0}};
  s.func_dict = {{"fopen", {'f', 'd', '0'}}, {"eval", {'e', 'x', '1'}}};
  s.domain_map = {"example.com"};
  s.letter_names = {{'f', "files"}};
  s.aux_func_dict = {"mail"};
  s.target_map = {".php", "/.htaccess"};
  RuleSpec a;
  a.pattern_text = "A";
  RuleSpec x;
  x.pattern_text = "x";
  x.pattern = Pattern{"x+"};
  s.fp.keys = {{"***", {a, x}}};
  RuleSpec r0;
  r0.id = 1;
  r0.pattern = Pattern{"m(a)+in", 0, true};
  r0.param0 = {1, std::string("/var/"), std::nullopt, std::nullopt};
  r0.param_suffix = ".php";
  r0.script_match = 1;
  r0.script_suffix = "/index.php";
  r0.func_filter = std::vector<std::string>{"fopen"};
  r0.use_func_filter = 1;
  r0.use_suffix_set = 1;
  r0.suffix_set = {".php"};
  r0.fp.keys = {{"/a.php", {x}}};
  RuleSpec r1;
  r1.id = 2;
  r1.match_kind = 1;
  r1.prefix = "<?php";
  s.rules = {r0, r1};
  s.chains = {{1, "main", 0, {0, 1}, 0}};
  return s;
}

constexpr uint64_t kOutside = 0x4141414141414141ULL;

// Puts the bytes in place (no truncation to zero, which some file systems
// answer with a write-out on close).
void put_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  close(fd);
}

class RulesRegionRestore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(data_.make_lock_file()); }

  // Installs both forms of a region and reads the mapped one.
  void install(const std::function<bool(const std::string&)>& write, const std::string& rel) {
    std::string err;
    ASSERT_TRUE(data_.install_region_dump(rel, write, &err)) << err;
    ASSERT_TRUE(data_.install_mapped_dump(rel, rel + "dump", &err)) << err;
    ASSERT_TRUE(vrn_test::read_file(data_.path(rel + "dump"), &mapped_));
    ASSERT_TRUE(vrn_test::read_file(data_.path(rel), &dump_));
    mapped_path_ = data_.path(rel + "dump");
    dump_path_ = data_.path(rel);
    base_ = load_u64(mapped_.data() + 8);
  }
  // File offset of an address inside the intact mapped region.
  uint64_t off(const void* p) const { return reinterpret_cast<uintptr_t>(p) - base_; }
  uint64_t region_end() const { return base_ + mapped_.size(); }

  RegionRefusal restore_mapped_with(RulesRootKind kind, uint64_t at, uint64_t value, int width = 8) {
    std::string bad = mapped_;
    if (width == 8) store_u64(bad.data() + at, value); else store_u32(bad.data() + at, static_cast<uint32_t>(value));
    put_file(mapped_path_, bad);
    RulesRegion r;
    RestorePlan plan;
    plan.kind = kind;
    plan.mapped_path = mapped_path_.c_str();
    r.restore(plan);
    put_file(mapped_path_, mapped_);
    return r.refusal();
  }

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
  std::string mapped_, dump_, mapped_path_, dump_path_;
  uint64_t base_ = 0;
};

struct FieldCase {
  const char* what;
  uint64_t at;
  uint64_t value;
  RegionRefusal want;
  int width = 8;
};

void expect_refusals(RulesRegionRestore* t, RulesRootKind kind, const std::vector<FieldCase>& cases,
                     const std::function<RegionRefusal(RulesRootKind, uint64_t, uint64_t, int)>& run) {
  for (const FieldCase& c : cases) {
    RegionRefusal got = run(kind, c.at, c.value, c.width);
    EXPECT_EQ(got, c.want) << c.what << ": " << refusal_name(got) << ", expected " << refusal_name(c.want);
  }
}

// The first node of a stored map's first non-empty bucket.
const string_map_node* first_node(const stored_map* m) {
  for (uint32_t i = 0; i < m->base.bucket_count; ++i) {
    auto* n = static_cast<const string_map_node*>(load_ptr(static_cast<char*>(m->base.bucket_table) + 8 * i));
    if (n != nullptr) return n;
  }
  return nullptr;
}

TEST_F(RulesRegionRestore, EachDamagedFieldOfTheRulesRootIsRefusedByItsCheck) {
  install([](const std::string& p) { return write_rules_dump(sample_rules(), p); }, ".rules");
  std::vector<FieldCase> cases;
  {
    RulesRegion intact;
    RestorePlan plan;
    plan.kind = RulesRootKind::rules_root;
    plan.mapped_path = mapped_path_.c_str();
    ASSERT_TRUE(intact.restore(plan)) << refusal_name(intact.refusal());
    ASSERT_TRUE(intact.mapped());
    auto* root = static_cast<rules_root*>(intact.root());
    // (A pointer table outside the region is the dump reader's to refuse.)
    const uint64_t table = load_u64(mapped_.data() + 32 + 24) - base_;
    rule* r0 = root->rules;
    rule* r1 = r0->next;
    rule* fp_a = fp_bucket(&root->fp, 0);
    ASSERT_NE(fp_a, nullptr);
    const string_map_node* func_node = first_node(&root->func_dict);
    const string_map_node* letter_node = first_node(&root->letter_names);
    ASSERT_TRUE(func_node && letter_node);
    rule_chain* chain = root->chains;
    cases = {
        {"pointer 0 null", table, 0, RegionRefusal::no_root},
        {"pointer 0 outside", table, kOutside, RegionRefusal::root},
        {"root runs past the end", table, region_end() - 100, RegionRefusal::root},
        {"param_patterns", off(root), kOutside, RegionRefusal::record},
        {"rules list", off(&root->rules), kOutside, RegionRefusal::record},
        {"rules list comes round", off(&r1->next), reinterpret_cast<uintptr_t>(r0), RegionRefusal::list_end},
        {"rule pattern", off(&r0->pattern), kOutside, RegionRefusal::pattern},
        {"rule pattern size read by PCRE", off(r0->pattern) + 4, 0x7FFFFFFF, RegionRefusal::pattern, 4},
        {"study data", off(r0->pattern_extra) + offsetof(pcre_extra, study_data), kOutside,
         RegionRefusal::pattern},
        {"param0 text", off(&r0->param0.text), kOutside, RegionRefusal::text},
        {"param_suffix_len", off(&r0->param_suffix_len), uint64_t{1} << 40, RegionRefusal::text},
        {"script_suffix", off(&r0->script_suffix), region_end() - 4, RegionRefusal::text},
        {"prefix", off(&r1->prefix), kOutside, RegionRefusal::text},
        {"func_filter", off(&r0->func_filter), kOutside, RegionRefusal::map},
        {"func_filter node", off(r0->func_filter->base.bucket_table), kOutside, RegionRefusal::map},
        {"func_filter key", off(r0->func_filter->base.bucket_table), region_end() - kMapNodeHeader,
         RegionRefusal::map},
        {"suffix_set members", off(&r0->suffix_set.members), kOutside, RegionRefusal::set},
        {"suffix_set member count", off(&r0->suffix_set.member_count), 1u << 30, RegionRefusal::set, 4},
        {"rule fp buckets", off(&r0->fp.buckets), kOutside, RegionRefusal::fp_table},
        {"func_dict bucket table", off(&root->func_dict.base.bucket_table), kOutside, RegionRefusal::map},
        {"func_dict bucket count", off(&root->func_dict.base.bucket_count), 1u << 30, RegionRefusal::map, 4},
        {"func_dict chain comes round", off(&func_node->next_in_bucket), reinterpret_cast<uintptr_t>(func_node),
         RegionRefusal::list_end},
        {"func_dict value", off(&func_node->value_ref), region_end() - 2, RegionRefusal::map},
        {"letter_names value", off(&letter_node->value_ref), kOutside, RegionRefusal::map},
        {"domain_map bucket table", off(&root->domain_map.base.bucket_table), kOutside, RegionRefusal::map},
        {"aux_func_dict bucket table", off(&root->aux_func_dict.base.bucket_table), kOutside, RegionRefusal::map},
        {"target_map members", off(&root->target_map.members), kOutside, RegionRefusal::set},
        {"target_map member", off(root->target_map.members), 0, RegionRefusal::set},
        {"global fp keys", off(&root->fp.keys.members), kOutside, RegionRefusal::set},
        {"global fp buckets", off(&root->fp.buckets), kOutside, RegionRefusal::fp_table},
        {"global fp bucket count", off(&root->fp.bucket_count), 1u << 30, RegionRefusal::fp_table, 4},
        {"fp entry", off(root->fp.buckets), kOutside, RegionRefusal::record},
        {"fp entry pattern_text", off(&fp_a->pattern_text), kOutside, RegionRefusal::text},
        {"fp entries come round", off(&fp_a->next), reinterpret_cast<uintptr_t>(fp_a), RegionRefusal::list_end},
        {"chain", off(&root->chains), kOutside, RegionRefusal::record},
        {"chain name", off(&chain->name), kOutside, RegionRefusal::text},
        {"chains come round", off(&chain->next), reinterpret_cast<uintptr_t>(chain), RegionRefusal::list_end},
        {"rule_ref", off(&chain->rule_refs), kOutside, RegionRefusal::record},
        {"rule_ref target not in the rules list", off(&chain->rule_refs->target),
         reinterpret_cast<uintptr_t>(fp_a), RegionRefusal::rule_ref},
        {"rule_ref target null", off(&chain->rule_refs->target), 0, RegionRefusal::rule_ref},
    };
  }
  expect_refusals(this, RulesRootKind::rules_root, cases,
                  [this](RulesRootKind k, uint64_t at, uint64_t v, int w) { return restore_mapped_with(k, at, v, w); });
}

// A pattern run as stored (the script pattern is never converted) whose
// character tables lie outside the region is refused; converted patterns
// lose theirs and load.
TEST_F(RulesRegionRestore, PatternTablesOutsideTheRegion) {
  Pattern own{"a+b", 0, false, true};
  for (uint32_t script_match : {0u, 2u}) {
    RulesSpec s = sample_rules();
    s.rules[1].pattern = own;
    s.rules[1].script_pattern = own;
    s.rules[1].script_match = script_match;
    install([&](const std::string& p) { return write_rules_dump(s, p); }, ".rules");
    RulesRegion r;
    RestorePlan plan;
    plan.mapped_path = mapped_path_.c_str();
    EXPECT_EQ(r.restore(plan), script_match != 2);
    EXPECT_EQ(r.refusal(), script_match == 2 ? RegionRefusal::pattern : RegionRefusal::none);
  }
}

TEST_F(RulesRegionRestore, EachDamagedFieldOfTheScriptFilesIsRefusedByItsCheck) {
  const std::string list_rel = std::string(kScriptRulesDir) + "/autorules.slist";
  install([](const std::string& p) { return write_script_list_dump({{"*", "star"}, {"/a.php", "a"}}, p); },
          list_rel);
  std::vector<FieldCase> cases;
  {
    RulesRegion intact;
    RestorePlan plan;
    plan.kind = RulesRootKind::script_list;
    plan.mapped_path = mapped_path_.c_str();
    ASSERT_TRUE(intact.restore(plan));
    auto* list = static_cast<stored_map*>(intact.root());
    const string_map_node* node = first_node(list);
    const uint64_t table = load_u64(mapped_.data() + 32 + 24) - base_;
    cases = {
        {"list runs past the end", table, region_end() - 8, RegionRefusal::root},
        {"bucket table", off(&list->base.bucket_table), kOutside, RegionRefusal::map},
        {"node", off(list->base.bucket_table), region_end() - 4, RegionRefusal::map},
        {"value", off(&node->value_ref), kOutside, RegionRefusal::map},
        {"base name", off(node->value_ref), kOutside, RegionRefusal::text},
    };
  }
  expect_refusals(this, RulesRootKind::script_list, cases,
                  [this](RulesRootKind k, uint64_t at, uint64_t v, int w) { return restore_mapped_with(k, at, v, w); });

  install([](const std::string& p) { return write_script_rules_dump(sample_rules().rules, p); },
          std::string(kScriptRulesDir) + "/star.srule");
  {
    RulesRegion intact;
    RestorePlan plan;
    plan.kind = RulesRootKind::rule_list;
    plan.mapped_path = mapped_path_.c_str();
    ASSERT_TRUE(intact.restore(plan));
    auto* first = static_cast<rule*>(intact.root());
    cases = {
        {"first rule runs past the end", load_u64(mapped_.data() + 32 + 24) - base_, region_end() - 8,
         RegionRefusal::root},
        {"list comes round", off(&first->next->next), reinterpret_cast<uintptr_t>(first), RegionRefusal::list_end},
        {"second rule", off(&first->next), kOutside, RegionRefusal::record},
        {"script_suffix", off(&first->script_suffix), kOutside, RegionRefusal::text},
        {"main pattern", off(&first->pattern), region_end() - 16, RegionRefusal::pattern},
    };
  }
  expect_refusals(this, RulesRootKind::rule_list, cases,
                  [this](RulesRootKind k, uint64_t at, uint64_t v, int w) { return restore_mapped_with(k, at, v, w); });
}

// A region dump whose relocation moves pointer 0 to the region's last bytes
// is refused at the root; the same file with its table intact loads.
TEST_F(RulesRegionRestore, RegionDumpWithAMovedRelocation) {
  install([](const std::string& p) { return write_rules_dump(sample_rules(), p); }, ".rules");
  RestorePlan plan;
  plan.dump_path = dump_path_.c_str();
  RulesRegion r;
  ASSERT_TRUE(r.restore(plan));
  EXPECT_FALSE(r.mapped());
  const uint64_t n = load_u64(dump_.data() + 1);
  const uint64_t table_off = load_u64(static_cast<unsigned char*>(r.region()) + 24) -
                             reinterpret_cast<uintptr_t>(r.region());
  r.reset();
  const uint64_t m = load_u64(dump_.data() + 13);
  bool moved = false;
  for (uint64_t i = 0; i < m; ++i) {
    if (load_u64(dump_.data() + 21 + 16 * i) != table_off) continue;
    std::string bad = dump_;
    store_u64(bad.data() + 29 + 16 * i, n - 8);
    put_file(dump_path_, bad);
    EXPECT_FALSE(r.restore(plan));
    EXPECT_EQ(r.refusal(), RegionRefusal::root);
    EXPECT_EQ(r.region(), nullptr);
    moved = true;
  }
  EXPECT_TRUE(moved);
}

// Mapped first; a damaged one falls back to the region dump, a rootless
// one ends the restore only when the plan says so; the lock is taken only
// for the region dump, and its failure is reported.
TEST_F(RulesRegionRestore, PlanOrderFallbackAndLock) {
  RulesSpec rootless = sample_rules();
  rootless.without_root = true;
  install([&](const std::string& p) { return write_rules_dump(rootless, p); }, ".rules");
  static int lock_calls;
  lock_calls = 0;
  RestorePlan plan;
  plan.mapped_path = mapped_path_.c_str();
  plan.dump_path = dump_path_.c_str();
  plan.rootless_mapped_is_final = true;
  plan.lock = [] { return ++lock_calls, -2; };
  RulesRegion r;
  EXPECT_FALSE(r.restore(plan));
  EXPECT_EQ(r.refusal(), RegionRefusal::no_root);
  EXPECT_TRUE(r.mapped_found());
  EXPECT_EQ(lock_calls, 0);
  plan.rootless_mapped_is_final = false;
  EXPECT_FALSE(r.restore(plan));
  EXPECT_EQ(r.refusal(), RegionRefusal::lock);
  EXPECT_EQ(r.lock_result(), -2);
  EXPECT_EQ(lock_calls, 1);

  // A damaged mapped dump beside an intact region dump: the region dump.
  install([](const std::string& p) { return write_rules_dump(sample_rules(), p); }, ".rules");
  std::string bad = mapped_;
  store_u64(bad.data() + (load_u64(mapped_.data() + 32 + 24) - base_), kOutside);  // pointer 0
  put_file(mapped_path_, bad);
  plan.mapped_path = mapped_path_.c_str();
  plan.dump_path = dump_path_.c_str();
  plan.lock = [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); };
  ASSERT_TRUE(r.restore(plan));
  EXPECT_FALSE(r.mapped());
  EXPECT_TRUE(r.mapped_found());
  EXPECT_EQ(static_cast<rules_root*>(r.root())->db_signature, 9u);
  // Only after the mapped dump was there.
  plan.dump_only_after_mapped = true;
  plan.mapped_path = nullptr;
  EXPECT_FALSE(r.restore(plan));
  EXPECT_EQ(r.region(), nullptr);
  EXPECT_EQ(r.refusal(), RegionRefusal::no_file);

  // take() hands the region over; moving a region releases the one replaced.
  plan.dump_only_after_mapped = false;
  ASSERT_TRUE(r.restore(plan));
  brp_region_release release = nullptr;
  void* taken = r.take(&release);
  EXPECT_EQ(r.region(), nullptr);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(release, free);
  release(taken);
  RulesRegion a, b;
  ASSERT_TRUE(a.restore(plan));
  ASSERT_TRUE(b.restore(plan));
  a = static_cast<RulesRegion&&>(b);  // a's first region is freed (LeakSanitizer sees a leak otherwise)
  EXPECT_EQ(b.region(), nullptr);
  EXPECT_NE(a.region(), nullptr);
}

}  // namespace
