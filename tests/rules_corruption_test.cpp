// Damaged rules regions: the global rules copy, the script list and script
// rule files, made by the builder, then damaged the ways a file can be
// without its reader noticing: a mapped dump (no checksum) with one word
// replaced, a region dump with its relocation table changed (the checksum
// covers only the region bytes). Every damaged file is either refused or
// loads into a state whose every stored pointer a lookup follows lies inside
// the loaded region; the lookups themselves then run over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pcre.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "builder/install.h"
#include "builder/rules_writer.h"
#include "rules/global_copy.h"
#include "rules/records.h"
#include "rules/script_rules.h"
#include "shared-storage/region.h"
#include "test_support.h"
#include "util/checked_range.h"
#include "util/coding.h"
#include "util/pcre_run.h"
#include "vrn.h"

namespace {

using namespace vrn::builder;
using vrn::CheckedRange;
using vrn::fp_table;
using vrn::param_matcher;
using vrn::rule;
using vrn::rules_root;
using vrn::stored_map;

// ---------------------------------------------------------------------------
// Samples

Pattern studied(const std::string& s) { return Pattern{s, 0, true}; }

RuleSpec fp_entry(const std::string& text, std::optional<Pattern> p) {
  RuleSpec e;
  e.pattern_text = text;
  e.pattern = std::move(p);
  return e;
}

// A rules tree with a member of every kind the lookups follow.
RulesSpec full_rules() {
  RulesSpec s;
  s.db_signature = 21;
  s.param_patterns = {{studied("ev(a)l"), 1, 0}, {Pattern{"sys"}, 0, 0}};
  s.func_dict = {{"fopen", {'f', 'd', '0'}}, {"eval", {'e', 'x', '1'}}, {"system", {'s', 'c', '2'}}};
  s.domain_map = {"example.com", "mail.test"};
  s.letter_names = {{'f', "files"}, {'e', "evaluation"}};
  s.aux_func_dict = {"fopen", "mail"};
  s.target_map = {".php", "/wp-config.php", "/.htaccess"};
  s.fp.keys = {{"***", {fp_entry("A", std::nullopt), fp_entry("x", studied("x+"))}},
               {"/index.php", {fp_entry("y", Pattern{"y+"})}}};

  RuleSpec r0;
  r0.id = 1001;
  r0.pattern_text = "main";
  r0.pattern = studied("m(a)+in");
  r0.param_any = {2, std::nullopt, std::nullopt, Pattern{"any"}};
  r0.param0 = {1, std::string("/var/"), std::nullopt, std::nullopt};
  r0.param1 = {2, std::nullopt, std::nullopt, studied("p1")};
  r0.param_suffix = ".php";
  r0.script_match = 1;
  r0.script_suffix = "/index.php";
  r0.func_filter = std::vector<std::string>{"fopen", "file_put_contents"};
  r0.use_func_filter = 1;
  r0.use_suffix_set = 1;
  r0.suffix_set = {".php", ".inc"};
  r0.fp.keys = {{"/a.php", {fp_entry("A", std::nullopt), fp_entry("z", Pattern{"z"})}}};
  r0.flags = 1;

  RuleSpec r1;
  r1.id = 1002;
  r1.match_kind = 1;
  r1.prefix = "<?php";
  r1.script_match = 2;
  r1.script_pattern = Pattern{".*\\.php"};
  r1.level = 2;

  RuleSpec r2;
  r2.id = 1003;
  r2.match_kind = 2;
  r2.first_char = 'x';
  r2.param0 = {2, std::nullopt, std::nullopt, Pattern{"q"}};

  s.rules = {r0, r1, r2};
  s.chains = {{1, "main", 0, {0, 1, 2}, 0}, {2, "always", 1, {2}, 0}};
  return s;
}

std::vector<RuleSpec> script_rule_list() {
  RulesSpec s = full_rules();
  return s.rules;
}

const std::vector<ScriptListEntry> kScriptList = {
    {"/www/a.php", "a"}, {"/www/b.php", "b"}, {"*", "star"}, {"/www/n.php", std::nullopt}};
// Names looked up: every listed one and one that is not listed.
const char* const kLookupNames[] = {"/www/a.php", "/www/b.php", "*", "/www/n.php", "/www/zz.php"};

// ---------------------------------------------------------------------------
// Following what lookups follow, with every pointer checked against the
// loaded region. A pointer outside it is a test failure (the loader should
// have refused the file); the bytes are read as well, so that the sanitizer
// sees a read past a restored heap block.

class Follower {
 public:
  explicit Follower(CheckedRange r) : r_(r) {}
  bool ok() const { return ok_; }

  bool in(const void* p, size_t n, const char* what) {
    if (!ok_) return false;
    if (!r_.holds(p, n)) {
      ok_ = false;
      ADD_FAILURE() << what << " outside the region";
      return false;
    }
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) sum_ += b[i];
    return true;
  }
  bool text(const char* p, const char* what) {
    if (!ok_) return false;
    if (!r_.holds_text(p, r_.length)) {
      ok_ = false;
      ADD_FAILURE() << what << " text outside the region";
      return false;
    }
    sum_ += strlen(p);
    return true;
  }
  // A list of at most as many records as the region holds; false (and a
  // failure) when it goes on.
  bool count(size_t* n, size_t record, const char* what) {
    if (++*n <= r_.length / record + 1) return true;
    ok_ = false;
    ADD_FAILURE() << what << " does not end";
    return false;
  }

  // value: 0 none read, 1..8 that many value bytes, -1 inline text, -2 a
  // pointer to a text (or null).
  void map(stored_map* m, int value, const std::vector<std::string>& probes, const char* what) {
    if (!in(m, sizeof *m, what)) return;
    string_map_base* b = &m->base;
    if (b->bucket_count == 0) return;
    if (!in(b->bucket_table, 8 * size_t{b->bucket_count}, what)) return;
    size_t n = 0;
    for (uint32_t i = 0; i < b->bucket_count; ++i) {
      auto* node = static_cast<vrn::string_map_node*>(
          vrn::load_ptr(static_cast<char*>(b->bucket_table) + 8 * size_t{i}));
      for (; node != nullptr; node = node->next_in_bucket) {
        if (!count(&n, 32, what) || !in(node, vrn::kMapNodeHeader, what) ||
            !text(vrn::map_node_key(node), what))
          return;
        if (value > 0 && !in(node->value_ref, static_cast<size_t>(value), what)) return;
        if (value == -1 && !text(static_cast<const char*>(node->value_ref), what)) return;
        if (value == -2) {
          if (!in(node->value_ref, 8, what)) return;
          auto* t = static_cast<const char*>(vrn::load_ptr(node->value_ref));
          if (t != nullptr && !text(t, what)) return;
        }
      }
    }
    // The map's own lookups and iteration, now known to stay inside.
    for (const std::string& k : probes) sum_ += map_get(m, k.c_str()) != nullptr;
    string_map_iterator it = map_iter_();
    while (map_next_(b, &it) != nullptr) sum_ += map_value(m, &it) != nullptr;
  }

  void set(const rev_ordered_set* s, const char* what) {
    if (!in(s, sizeof *s, what)) return;
    if (s->members == nullptr || s->member_count == 0) return;
    if (!in(s->members, 8 * size_t{s->member_count}, what)) return;
    for (uint32_t i = 0; i < s->member_count; ++i) {
      auto* m = static_cast<const char*>(vrn::load_ptr(reinterpret_cast<char*>(s->members) + 8 * i));
      if (m == nullptr || !text(m, what)) {
        if (ok_) {
          ok_ = false;
          ADD_FAILURE() << what << " null member";
        }
        return;
      }
    }
    for (const char* t : {"/var/www/index.php", "/x/.htaccess", "***", "", "a.inc"})
      sum_ += vrn_rev_ordered_find_partial(s, t, static_cast<uint32_t>(strlen(t))) + 1;
  }

  void pattern(int32_t size, const void* code, const void* extra, const char* what) {
    if (size <= 0) return;
    if (!in(code, 64, what)) return;
    if (extra != nullptr) {
      if (!in(extra, sizeof(pcre_extra), what)) return;
      unsigned long flags = vrn::load_u64(static_cast<const char*>(extra) + offsetof(pcre_extra, flags));
      const void* study = vrn::load_ptr(static_cast<const char*>(extra) + offsetof(pcre_extra, study_data));
      if ((flags & PCRE_EXTRA_STUDY_DATA) != 0 && !in(study, 44, what)) return;
    }
    for (const char* subject : {"maain", "xx", "", "any.php"})
      sum_ += vrn::pcre_run(code, extra, subject, static_cast<int>(strlen(subject)),
                            PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE) > 0;
  }

  void fp(const fp_table* t, const char* what) {
    set(&t->keys, what);
    if (!ok_ || t->bucket_count <= 0 || t->buckets == nullptr) return;
    if (!in(t->buckets, 8 * static_cast<size_t>(t->bucket_count), what)) return;
    for (int32_t i = 0; i < t->bucket_count && ok_; ++i) {
      size_t n = 0;
      for (rule* e = vrn::fp_bucket(t, i); e != nullptr && ok_; e = e->next) {
        if (!count(&n, sizeof(rule), what) || !in(e, sizeof(rule), what)) return;
        if (e->pattern_text != nullptr && !in(e->pattern_text, 1, what)) return;
        pattern(e->pattern_size, e->pattern, e->pattern_extra, what);
      }
    }
  }

  void matcher(const param_matcher* m, const char* what) {
    if (m->kind == 1 && m->text_len > 0) in(m->text, static_cast<size_t>(m->text_len), what);
    if (m->kind == 2) pattern(m->pattern_size, m->pattern, nullptr, what);
  }

  // Everything the recognizer reads of a rule, under the conditions it reads it.
  void one_rule(rule* r) {
    if (!in(r, sizeof *r, "rule")) return;
    pattern(r->pattern_size, r->pattern, r->pattern_extra, "rule pattern");
    matcher(&r->param_any, "param_any");
    matcher(&r->param0, "param0");
    matcher(&r->param1, "param1");
    if (r->param_suffix != nullptr && r->param_suffix_len != 0)
      in(r->param_suffix, r->param_suffix_len, "param_suffix");
    if (r->script_match == 1 && r->script_suffix != nullptr && r->script_suffix_len != 0)
      in(r->script_suffix, r->script_suffix_len, "script_suffix");
    if (r->script_match == 2) pattern(r->script_pattern_size, r->script_pattern, nullptr, "script_pattern");
    if (r->use_func_filter != 0 && r->func_filter != nullptr)
      map(r->func_filter, 0, {"fopen", "eval"}, "func_filter");
    if (r->use_suffix_set != 0) set(&r->suffix_set, "suffix_set");
    if (r->fp.bucket_count > 0) fp(&r->fp, "rule fp table");
    if (r->match_kind == 1 && r->prefix != nullptr && r->prefix_len != 0)
      in(r->prefix, r->prefix_len, "prefix");
  }

  void rule_list(rule* head) {
    size_t n = 0;
    for (rule* r = head; r != nullptr && ok_; r = r->next) {
      if (!count(&n, sizeof(rule), "rules list")) return;
      one_rule(r);
    }
  }

  void root(rules_root* root) {
    if (!in(root, sizeof *root, "root")) return;
    size_t n = 0;
    for (param_pattern* p = root->param_patterns; p != nullptr && ok_; p = p->next) {
      if (!count(&n, sizeof *p, "param_patterns") || !in(p, sizeof *p, "param_pattern")) return;
      pattern(p->pattern_size, p->pattern, p->pattern_extra, "param_pattern");
    }
    map(&root->func_dict, vrn::kFuncDescriptorSize, {"fopen", "eval", "nothing"}, "func_dict");
    map(&root->domain_map, 0, {"example.com", "other.org"}, "domain_map");
    map(&root->letter_names, -1, {"f", "z"}, "letter_names");
    map(&root->aux_func_dict, 0, {"mail", "fopen", "x"}, "aux_func_dict");
    set(&root->target_map, "target_map");
    fp(&root->fp, "global fp table");
    rule_list(root->rules);
    n = 0;
    for (rule_chain* c = root->chains; c != nullptr && ok_; c = c->next) {
      if (!count(&n, sizeof *c, "chains") || !in(c, sizeof *c, "chain")) return;
      if (c->name != nullptr && !text(c->name, "chain name")) return;
      size_t k = 0;
      for (rule_ref* ref = c->rule_refs; ref != nullptr && ok_; ref = ref->next) {
        if (!count(&k, sizeof *ref, "rule_refs") || !in(ref, sizeof *ref, "rule_ref")) return;
        if (!in(ref->target, sizeof(rule), "rule_ref target")) return;
        sum_ += ref->target->level;
      }
    }
  }

 private:
  CheckedRange r_;
  bool ok_ = true;
  uint64_t sum_ = 0;
};

// The bytes of a restored region: a mapped one from its file header, a
// region dump's heap block as the file announced it.
CheckedRange mapped_range(void* region) {
  uint64_t data_size = vrn::load_u64(static_cast<unsigned char*>(region) - 8);
  uint64_t size = vrn::region_header(region)->region_size;
  return CheckedRange(region, size < data_size ? size : data_size);
}
CheckedRange heap_range(void* region) {
  uint64_t size = vrn::region_header(region)->region_size;
  uint64_t usable = malloc_usable_size(region);
  return CheckedRange(region, size < usable ? size : usable);
}
CheckedRange range_of(void* region, bool mapped) {
  return mapped ? mapped_range(region) : heap_range(region);
}

// ---------------------------------------------------------------------------
// Damages

// Puts `bytes` into the file at `path` in place: no truncation to zero
// (which makes some file systems write the file out on close, a few
// milliseconds each time), only to the new length.
void put_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  close(fd);
}

struct Damage {
  std::string bytes;
  std::string what;
};

uint64_t mmap_ptr_of(const std::string& mapped) { return vrn::load_u64(mapped.data() + 8); }

// Relocation entries of a region dump file: (word offset, target offset).
std::vector<std::pair<uint64_t, uint64_t>> relocations(const std::string& dump) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t m = vrn::load_u64(dump.data() + 13);
  for (uint64_t i = 0; i < m; ++i)
    out.emplace_back(vrn::load_u64(dump.data() + 21 + 16 * i), vrn::load_u64(dump.data() + 29 + 16 * i));
  return out;
}

// One word of a mapped dump replaced: at every pointer word (from the region
// dump's relocation table) by many values, and at every `stride`-th other
// offset by a few. Offsets for which `skip` is true are left alone.
std::vector<Damage> mapped_word_damages(const std::string& mapped, const std::string& dump, size_t stride,
                                        const std::function<bool(uint64_t)>& skip) {
  std::vector<Damage> out;
  const uint64_t base = mmap_ptr_of(mapped) + 32;
  const uint64_t n = mapped.size() - 32;
  auto add = [&](uint64_t at, uint64_t v) {
    if (at + 8 > mapped.size() || skip(at)) return;
    Damage d{mapped, "word at " + std::to_string(at) + " = " + std::to_string(v)};
    vrn::store_u64(d.bytes.data() + at, v);
    out.push_back(std::move(d));
  };
  for (const auto& [word, target] : relocations(dump)) {
    uint64_t at = 32 + word;
    uint64_t old = vrn::load_u64(mapped.data() + at);
    for (uint64_t v : {uint64_t{0}, ~uint64_t{0}, old + 1, old - 1, old + 8, old - 8, old + 24, old - 24,
                       old + 100, base - 8, base + n - 1, base + n, base + n - 8, old ^ (uint64_t{1} << 40),
                       base + 16, base + 24, old + 464, old - 464})
      add(at, v);
  }
  for (uint64_t at = 0; at + 8 <= mapped.size(); at += stride) {
    uint64_t old = vrn::load_u64(mapped.data() + at);
    for (uint64_t v : {~uint64_t{0}, old ^ 0xFF, old + 0x100000}) add(at, v);
  }
  return out;
}

// The relocation table of a region dump changed: each entry's target moved,
// its word moved, the entry deleted, two targets swapped.
std::vector<Damage> relocation_damages(const std::string& dump) {
  std::vector<Damage> out;
  const uint64_t n = vrn::load_u64(dump.data() + 1);
  const auto relocs = relocations(dump);
  for (size_t i = 0; i < relocs.size(); ++i) {
    const size_t e = 21 + 16 * i;
    const auto [word, target] = relocs[i];
    auto with = [&](size_t at, uint64_t v, const std::string& what) {
      Damage d{dump, "entry " + std::to_string(i) + " " + what};
      vrn::store_u64(d.bytes.data() + at, v);
      out.push_back(std::move(d));
    };
    for (uint64_t t : {uint64_t{0}, target + 1, target - 1, target + 8, target - 8, target + 40, n - 1, n - 8,
                       uint64_t{8}, uint64_t{16}})
      with(e + 8, t, "target " + std::to_string(t));
    for (uint64_t w : {word + 8, word - 8, word + 1, uint64_t{8}, uint64_t{24}})
      with(e, w, "word " + std::to_string(w));
    Damage del{dump, "entry " + std::to_string(i) + " deleted"};
    del.bytes.erase(e, 16);
    vrn::store_u64(del.bytes.data() + 13, relocs.size() - 1);
    out.push_back(std::move(del));
    if (i + 1 < relocs.size()) {
      Damage sw{dump, "entries " + std::to_string(i) + " and next swap targets"};
      vrn::store_u64(sw.bytes.data() + e + 8, relocs[i + 1].second);
      vrn::store_u64(sw.bytes.data() + e + 24, target);
      out.push_back(std::move(sw));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

class RulesCorruption : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vrn_set_data_directory(dir_.path().c_str()), 0);
    ASSERT_TRUE(data_.make_lock_file());
    RulesSpec global;
    global.db_signature = 1;
    ASSERT_TRUE(data_.install_rules(global, RulesPlace::plain));
    // The request the lookups answer for.
    vrn_set_cur_php_fname(script_.c_str(), nullptr, 1);
    for (const char* p : {"/var/www/x.php", "http://example.com/a", "evaluation", "r"})
      ASSERT_EQ(vrn_add_func_param_new(p, strlen(p)), 0);
  }
  void TearDown() override {
    vrn_free_func_params_new();
    vrn_set_cur_php_fname(nullptr, nullptr, 1);
    vrn_reset_logger_rce();
    vrn_free_global_copy();
    vrn_free_wl_buffer();
    vrn_set_data_directory(nullptr);
  }
  std::string rel(const std::string& name) { return std::string(kScriptRulesDir) + "/" + name; }
  std::string read(const std::string& r) {
    std::string bytes;
    EXPECT_TRUE(vrn_test::read_file(data_.path(r), &bytes)) << r;
    return bytes;
  }
  void install_script_files(Forms forms) {
    std::string err;
    for (const char* base : {"a", "b", "star"})
      ASSERT_TRUE(data_.install_script_rules(base, script_rule_list(), forms, &err)) << err;
  }

  // Looks every name up (each under a key of its own) and follows the rules
  // of every entry found.
  void lookup_script_rules() {
    char keys[sizeof kLookupNames / sizeof kLookupNames[0]];
    size_t i = 0;
    for (const char* name : kLookupNames) {
      script_rules_entry* e = vrn_get_script_rules(name, &keys[i++]);
      if (e == nullptr) continue;
      Follower f(range_of(e->region, e->release == mmapdumpfile_free));
      f.rule_list(static_cast<rule*>(e->rules));
      if (!f.ok()) return;
      ask_rule_lookups(static_cast<rule*>(e->rules));
    }
  }

  // The loaded script list, followed as the lookups follow it.
  bool follow_script_list(bool mapped) {
    stored_map* list = vrn::script_rules::script_list();
    if (list == nullptr) return false;
    Follower f(range_of(vrn::script_rules::script_list_region(), mapped));
    f.map(list, -2, {"*", "/www/a.php", "/nothing"}, "script list");
    return f.ok();
  }

  // The loaded copy followed member by member, then asked through the
  // library's own lookups over it.
  bool follow_global_copy(bool mapped) {
    rules_root* root = vrn::global_copy::root();
    EXPECT_NE(root, nullptr);
    if (root == nullptr) return false;
    Follower f(range_of(vrn::global_copy::region(), mapped));
    f.root(root);
    if (!f.ok()) return false;
    ask_lookups(root);
    return true;
  }

  static void ask_lookups(rules_root* root) {
    char out[3];
    uint64_t sum = 0;
    sum += vrn_is_function_hooked("fopen", out) != nullptr;
    sum += vrn_is_function_hooked("nothing", out) != nullptr;
    sum += vrn_is_eval_in_func_list();
    sum += vrn_check_fp("xx", 2, 1) + vrn_check_fp("", 0, 1) + vrn_check_fp("yy", 2, 0);
    sum += vrn_target_fpa_postivie_detection_by_map_reverse();
    sum += vrn_target_detection_by_map_reverse("/var/www/.htaccess", vrn::global_copy::target_map());
    ask_rule_lookups(root->rules);
    char letter = 'a';
    vrn_param_check(&letter, 0, 0x6);
    {
      // The listings, into nothing.
      fflush(stdout);
      int saved = dup(1);
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      vrn_print_func_dict_letter();
      vrn_print_func_dict();
      vrn_print_groups_dict();
      fflush(stdout);
      dup2(saved, 1);
      close(saved);
      close(null);
    }
    sink = sum + static_cast<uint64_t>(letter);
  }

  // The false-positive check over each rule's own table.
  static void ask_rule_lookups(rule* head) {
    for (rule* r = head; r != nullptr; r = r->next)
      if (r->fp.bucket_count > 0) sink = sink + vrn_check_fp_inner("zz", 2, 1, &r->fp);
  }
  static inline volatile uint64_t sink = 0;

  vrn_test::TempDir dir_;
  DataDir data_{dir_.path()};
  const std::string script_ = "/var/www/index.php";
};

TEST_F(RulesCorruption, IntactFilesLoadAndFollow) {
  ASSERT_TRUE(data_.install_rules(full_rules(), RulesPlace::plain, Forms{true, true}));
  ASSERT_TRUE(data_.install_script_list(kScriptList, Forms{true, true}));
  install_script_files(Forms{true, true});
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  EXPECT_TRUE(follow_global_copy(true));
  EXPECT_TRUE(follow_script_list(true));
  char key = 0;
  script_rules_entry* e = vrn_get_script_rules("*", &key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(static_cast<rule*>(e->rules)->id, 1001u);
  lookup_script_rules();
}

// A mapped script list with one word replaced anywhere: refused, or every
// lookup stays inside it.
TEST_F(RulesCorruption, MappedScriptListWithOneWordReplaced) {
  ASSERT_TRUE(data_.install_script_list(kScriptList, Forms{true, true}));
  install_script_files(Forms{true, false});
  const std::string dump = read(rel("autorules.slist"));
  const std::string mapped = read(rel("autorules.slistdump"));
  ASSERT_TRUE(data_.remove(rel("autorules.slist")));  // no fallback
  auto damages = mapped_word_damages(mapped, dump, 1, [](uint64_t) { return false; });
  size_t loaded = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    vrn_free_global_copy();
    put_file(data_.path(rel("autorules.slistdump")), d.bytes);
    vrn_load_script_rules();
    if (vrn::script_rules::script_list() == nullptr) continue;
    ++loaded;
    if (!follow_script_list(true)) break;
    lookup_script_rules();
    if (HasFailure()) break;
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_LT(loaded, damages.size());
}

// Mapped script rule files with one word replaced (outside the compiled
// patterns' code, which PCRE runs as it finds it).
TEST_F(RulesCorruption, MappedScriptRulesWithOneWordReplaced) {
  ASSERT_TRUE(data_.install_script_list(kScriptList, Forms{true, false}));
  install_script_files(Forms{true, true});
  const std::string dump = read(rel("star.srule"));
  const std::string mapped = read(rel("star.sruledump"));
  ASSERT_TRUE(data_.remove(rel("star.srule")));
  // Where the compiled patterns lie: from the intact file.
  std::vector<std::pair<uint64_t, uint64_t>> code;
  {
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    char key = 0;
    script_rules_entry* e = vrn_get_script_rules("*", &key);
    ASSERT_NE(e, nullptr);
    auto off = [&](const void* p) { return reinterpret_cast<uintptr_t>(p) - mmap_ptr_of(mapped); };
    auto add = [&](const void* p, int32_t size) {
      if (size > 8) code.emplace_back(off(p) + 8, off(p) + size);
    };
    for (rule* r = static_cast<rule*>(e->rules); r != nullptr; r = r->next) {
      add(r->pattern, r->pattern_size);
      for (const param_matcher* m : {&r->param_any, &r->param0, &r->param1}) add(m->pattern, m->pattern_size);
      add(r->script_pattern, r->script_pattern_size);
      for (int32_t i = 0; i < r->fp.bucket_count; ++i)
        for (rule* x = vrn::fp_bucket(&r->fp, i); x != nullptr; x = x->next) add(x->pattern, x->pattern_size);
    }
    vrn_free_global_copy();
  }
  auto in_code = [&](uint64_t at) {
    for (const auto& [b, e] : code)
      if (at + 8 > b && at < e) return true;
    return false;
  };
  auto damages = mapped_word_damages(mapped, dump, 3, in_code);
  ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
  size_t loaded = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    vrn_reset_script_rules();
    put_file(data_.path(rel("star.sruledump")), d.bytes);
    char key = 0;
    script_rules_entry* e = vrn_get_script_rules("*", &key);
    if (e == nullptr) continue;
    ++loaded;
    Follower f(mapped_range(e->region));
    f.rule_list(static_cast<rule*>(e->rules));
    if (!f.ok()) break;
    ask_rule_lookups(static_cast<rule*>(e->rules));
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_LT(loaded, damages.size());
}

// Region dumps of the script list, a script's rules and the rules copy with
// their relocation tables changed: refused, or everything stays inside the
// restored block.
TEST_F(RulesCorruption, RegionDumpsWithDamagedRelocations) {
  ASSERT_TRUE(data_.install_script_list(kScriptList, Forms{true, false}));
  install_script_files(Forms{true, false});
  ASSERT_TRUE(data_.install_rules(full_rules(), RulesPlace::plain, Forms{true, false}));
  size_t loaded = 0, total = 0;

  const std::string list = read(rel("autorules.slist"));
  for (const Damage& d : relocation_damages(list)) {
    SCOPED_TRACE("script list " + d.what);
    vrn_free_global_copy();
    put_file(data_.path(rel("autorules.slist")), d.bytes);
    vrn_load_script_rules();
    ++total;
    if (vrn::script_rules::script_list() == nullptr) continue;
    ++loaded;
    if (!follow_script_list(false)) return;
    lookup_script_rules();
    if (HasFailure()) return;
  }
  put_file(data_.path(rel("autorules.slist")), list);

  const std::string star = read(rel("star.srule"));
  vrn_free_global_copy();
  vrn_load_script_rules();
  for (const Damage& d : relocation_damages(star)) {
    SCOPED_TRACE("script rules " + d.what);
    vrn_reset_script_rules();
    put_file(data_.path(rel("star.srule")), d.bytes);
    char key = 0;
    ++total;
    script_rules_entry* e = vrn_get_script_rules("*", &key);
    if (e == nullptr) continue;
    ++loaded;
    Follower f(heap_range(e->region));
    f.rule_list(static_cast<rule*>(e->rules));
    if (!f.ok()) return;
    ask_rule_lookups(static_cast<rule*>(e->rules));
  }

  const std::string rules = read(".rules");
  std::string path = data_.path(".rules");
  global_copy_options opts{path.c_str(), nullptr};
  for (const Damage& d : relocation_damages(rules)) {
    SCOPED_TRACE("rules " + d.what);
    vrn_free_global_copy();
    put_file(path, d.bytes);
    ++total;
    if (vrn_make_global_copy(&opts) != 0) continue;
    ++loaded;
    if (!follow_global_copy(false)) return;
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_LT(loaded, total);
}

// A mapped rules dump with one word replaced: refused (the region dump
// beside it cannot be read without the lock file), or every member the
// lookups follow stays inside it.
TEST_F(RulesCorruption, MappedRulesDumpWithOneWordReplaced) {
  ASSERT_TRUE(data_.install_rules(full_rules(), RulesPlace::plain, Forms{true, true}));
  ASSERT_TRUE(data_.set_mtime(".rules", 1000));
  const std::string dump = read(".rules");
  const std::string mapped = read(".rulesdump");
  std::vector<std::pair<uint64_t, uint64_t>> code;
  {
    ASSERT_EQ(vrn_make_global_copy(nullptr), 0);
    auto off = [&](const void* p) { return reinterpret_cast<uintptr_t>(p) - mmap_ptr_of(mapped); };
    auto add = [&](const void* p, int32_t size) {
      if (size > 8) code.emplace_back(off(p) + 8, off(p) + size);
    };
    auto add_fp = [&](const fp_table* t) {
      for (int32_t i = 0; i < t->bucket_count; ++i)
        for (rule* x = vrn::fp_bucket(t, i); x != nullptr; x = x->next) add(x->pattern, x->pattern_size);
    };
    rules_root* root = vrn::global_copy::root();
    for (param_pattern* p = root->param_patterns; p != nullptr; p = p->next) add(p->pattern, p->pattern_size);
    for (rule* r = root->rules; r != nullptr; r = r->next) {
      add(r->pattern, r->pattern_size);
      for (const param_matcher* m : {&r->param_any, &r->param0, &r->param1}) add(m->pattern, m->pattern_size);
      add(r->script_pattern, r->script_pattern_size);
      add_fp(&r->fp);
    }
    add_fp(&root->fp);
    vrn_free_global_copy();
  }
  auto in_code = [&](uint64_t at) {
    for (const auto& [b, e] : code)
      if (at + 8 > b && at < e) return true;
    return false;
  };
  ASSERT_TRUE(data_.remove(kLockFile));
  auto damages = mapped_word_damages(mapped, dump, 5, in_code);
  size_t loaded = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    vrn_free_global_copy();
    put_file(data_.path(".rulesdump"), d.bytes);
    if (vrn_make_global_copy(nullptr) != 0) continue;
    ++loaded;
    if (!follow_global_copy(true)) break;
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_LT(loaded, damages.size());
}

}  // namespace
