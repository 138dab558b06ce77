// The global rules copy: loading it (or entering pd database mode), its
// release, and the signature number of the rules in use.
//
// Files, all under the data directory:
//   .vrn-lock                              lock file, read-locked while a
//                                          region dump is read
//   sigs/PA_RULES_VERSION/.rules[dump]     candidate A (region / mapped dump)
//   .rules[dump]                           candidate B
//   rules_whitelist                        default whitelist
//   applications/<app>_rules_whitelist     an application's own whitelist
#include "rules/global_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pd/pd_database.h"
#include "rules/region_bounds.h"
#include "rules/script_rules.h"
#include "rules/whitelist.h"
#include "shared-storage/dumper/dump_key.h"
#include "shared-storage/region.h"
#include "util/file_lock.h"
#include "util/coding.h"
#include "util/data_dir.h"
#include "vrn/dump.h"
#include "vrn/map.h"
#include "vrn/pd.h"
#include "vrn/rules.h"
#include "vrn/storage.h"
#include "vrn/whitelist.h"

namespace vrn {
namespace {

constexpr size_t kPathMax = 4096;

struct State {
  rules_root* global_root;
  void* rules_region;
  brp_region_release rules_region_release;
  stored_map* func_dict_ref;
  stored_map* domain_map_ref;
  stored_map* aux_func_dict_ref;
  fp_table* fp_table_ref;
  rev_ordered_set* target_map_ref;
};
State g;
rules_root g_empty_root;  // the root of pd database mode; only whitelist is filled

void release_free(void* region) { free(region); }

// Opens the lock file read-only and takes the shared lock over all of it,
// waiting for a writer to finish. Returns the descriptor (closing it drops
// the lock), -1 when the file does not open, -2 when the lock fails.
int open_read_locked() {
  char path[kPathMax];
  if (!data_path(path, sizeof path, ".vrn-lock")) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (lock_whole_file(fd, F_RDLCK) != 0) {
    close(fd);
    return -2;
  }
  return fd;
}

void read_whitelist_into(rules_root* root, const global_copy_options* options) {
  char path[kPathMax];
  bool ok;
  if (options != nullptr && options->app_name != nullptr &&
      strncmp(options->app_name, "-1", 2) != 0) {
    char dir[kPathMax];
    ok = data_path(dir, sizeof dir, "applications/");
    // A name too long for the buffer names no file (a cut path could name
    // another one).
    ok = ok && snprintf(path, sizeof path, "%s%s_rules_whitelist", dir, options->app_name) <
                   static_cast<int>(sizeof path);
  } else {
    ok = data_path(path, sizeof path, "rules_whitelist");
  }
  // Read even when no file is named: the reader reports the emptied map, and
  // the current script's entry is looked up again in it.
  read_whitelist(&root->whitelist, ok ? path : nullptr, -1);
}

// Smallest compiled pattern: the part of its header the byte-order fix
// reads and writes.
constexpr size_t kMinPattern = 64;
// Size of PCRE's study data block (size, flags, 32 bytes of start bits,
// minimum length).
constexpr size_t kStudyDataSize = 44;

// Where PCRE keeps its magic number and its tables pointer in a compiled
// pattern, found once by compiling a probe pattern with tables of our own.
struct CompiledLayout {
  bool known = false;
  unsigned char magic[4] = {};
  size_t tables_offset = 0;
};

CompiledLayout probe_layout() {
  CompiledLayout l;
  const unsigned char* tables = pcre_maketables();
  if (tables == nullptr) return l;
  const char* err = nullptr;
  int off = 0;
  pcre* re = pcre_compile("probe", 0, &err, &off, tables);
  size_t size = 0;
  if (re != nullptr && pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) == 0 && size >= 8) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(re);
    int hits = 0;
    for (size_t i = 0; i + 8 <= size; ++i) {
      if (load_ptr(p + i) == tables) {
        l.tables_offset = i;
        ++hits;
      }
    }
    memcpy(l.magic, p, 4);
    l.known = hits == 1;
  }
  if (re != nullptr) pcre_free(re);
  pcre_free(const_cast<unsigned char*>(tables));
  return l;
}

// True when the byte-order fix would leave the pattern as it is: it is in
// host byte order already and names no tables of its own. Skipping the call
// then keeps the pages of a mapped dump shared with the file instead of
// copying every page that holds a pattern.
bool already_host_order(const void* pattern, size_t size) {
  static const CompiledLayout layout = probe_layout();
  if (!layout.known || size < layout.tables_offset + 8) return false;
  const unsigned char* p = static_cast<const unsigned char*>(pattern);
  return memcmp(p, layout.magic, 4) == 0 && load_u64(p + layout.tables_offset) == 0;
}

// Passes one stored pattern to PCRE's byte-order fix. False when the pattern
// or its extra block does not lie inside the region.
bool fix_pattern(const RegionBounds& b, int32_t size, void* pattern, void* extra) {
  if (size <= 0) return true;
  size_t need = static_cast<size_t>(size) < kMinPattern ? kMinPattern : static_cast<size_t>(size);
  if (!b.holds(pattern, need)) return false;
  if (extra != nullptr) {
    if (!b.holds(extra, sizeof(pcre_extra))) return false;
    // PCRE follows the study data pointer when it swaps a pattern of the
    // other byte order.
    unsigned long flags;
    void* study;
    memcpy(&flags, static_cast<unsigned char*>(extra) + offsetof(pcre_extra, flags), sizeof flags);
    memcpy(&study, static_cast<unsigned char*>(extra) + offsetof(pcre_extra, study_data),
           sizeof study);
    if ((flags & PCRE_EXTRA_STUDY_DATA) != 0 && !b.holds(study, kStudyDataSize)) return false;
  }
  if (already_host_order(pattern, static_cast<size_t>(size))) return true;
  pcre_pattern_to_host_byte_order(static_cast<pcre*>(pattern), static_cast<pcre_extra*>(extra),
                                  nullptr);
  return true;
}

// Walks the false-positive entries of a table. Every list is bounded by the
// number of records the region could hold, so a damaged link cannot loop.
bool fix_fp_table(const RegionBounds& b, const fp_table* t, size_t max_records) {
  if (t->bucket_count <= 0 || t->buckets == nullptr) return true;
  if (!b.holds(t->buckets, 8 * static_cast<size_t>(t->bucket_count))) return false;
  for (int32_t i = 0; i < t->bucket_count; ++i) {
    size_t n = 0;
    for (rule* e = fp_bucket(t, i); e != nullptr; e = e->next) {
      if (!b.holds(e, sizeof(rule)) || ++n > max_records) return false;
      if (!fix_pattern(b, e->pattern_size, e->pattern, e->pattern_extra)) return false;
    }
  }
  return true;
}

bool fix_matcher(const RegionBounds& b, const param_matcher* m) {
  if (m->kind != 2) return true;
  return fix_pattern(b, m->pattern_size, m->pattern, m->pattern_extra);
}

// Converts every compiled pattern the tree reaches to host byte order with
// PCRE's default tables. False when a record or pattern lies outside the
// region or a list does not end: the region is damaged.
bool byte_order_walk(const RegionBounds& b, rules_root* root) {
  const size_t max_records = (b.hi - b.lo) / sizeof(param_pattern) + 1;
  size_t n = 0;
  for (param_pattern* p = root->param_patterns; p != nullptr; p = p->next) {
    if (!b.holds(p, sizeof *p) || ++n > max_records) return false;
    if (!fix_pattern(b, p->pattern_size, p->pattern, p->pattern_extra)) return false;
  }
  n = 0;
  for (rule* r = root->rules; r != nullptr; r = r->next) {
    if (!b.holds(r, sizeof *r) || ++n > max_records) return false;
    if (!fix_pattern(b, r->pattern_size, r->pattern, r->pattern_extra)) return false;
    if (!fix_matcher(b, &r->param_any) || !fix_matcher(b, &r->param0) ||
        !fix_matcher(b, &r->param1))
      return false;
    if (!fix_fp_table(b, &r->fp, max_records)) return false;
  }
  return fix_fp_table(b, &root->fp, max_records);
}

// The chains and their rule references, which every chain check walks:
// records inside the region, referenced rules inside it, lists that end.
// A rule_ref is in one list only, so all the lists together hold at most
// as many records as the region has room for.
bool chains_inside(const RegionBounds& b, const rules_root* root) {
  const size_t max_chains = (b.hi - b.lo) / sizeof(rule_chain) + 1;
  const size_t max_refs = (b.hi - b.lo) / sizeof(rule_ref) + 1;
  size_t chains = 0, refs = 0;
  for (const rule_chain* c = root->chains; c != nullptr; c = c->next) {
    if (!b.holds(c, sizeof *c) || ++chains > max_chains) return false;
    for (const rule_ref* ref = c->rule_refs; ref != nullptr; ref = ref->next) {
      if (!b.holds(ref, sizeof *ref) || ++refs > max_refs) return false;
      if (ref->target != nullptr && !b.holds(ref->target, sizeof(rule))) return false;
    }
  }
  return true;
}

bool stat_file(const char* path, struct stat* st) { return stat(path, st) == 0; }

enum class Tree { usable, no_root, damaged };

// Checks a restored rules region and finds its root (pointer 0). A root that
// is null is the region's own answer; a pointer table, a root, any record or
// pattern the byte-order walk reaches, or a chain, rule reference or
// referenced rule that lies outside the region means the file is damaged. The walk converts the patterns on the way; it reads
// nothing that the whitelist fills later, so it can run before the copy is
// taken into use, and a damaged region is released without touching the copy
// in use.
Tree check_tree(void* region, bool mapped, rules_root** root_out) {
  *root_out = nullptr;
  RegionBounds b = region_bounds(region, mapped);
  if (!b.holds(region, kMinRegionSize)) return Tree::damaged;
  const RegionHeader* h = region_header(region);
  if (h->pointer_table != nullptr && h->pointer_count != 0 &&
      !b.holds(h->pointer_table, kPointerSize))
    return Tree::damaged;
  auto* root = static_cast<rules_root*>(region_root(region, b));
  if (root == nullptr) return Tree::no_root;
  if (!b.holds(root, sizeof(rules_root)) || !byte_order_walk(b, root) || !chains_inside(b, root))
    return Tree::damaged;
  *root_out = root;
  return Tree::usable;
}

}  // namespace

namespace global_copy {
rules_root* root() { return g.global_root; }
stored_map* func_dict() { return g.func_dict_ref; }
stored_map* domain_map() { return g.domain_map_ref; }
stored_map* aux_func_dict() { return g.aux_func_dict_ref; }
fp_table* global_fp_table() { return g.fp_table_ref; }
rev_ordered_set* target_map() { return g.target_map_ref; }
void* region() { return g.rules_region; }
}  // namespace global_copy

}  // namespace vrn

using namespace vrn;

extern "C" VRN_API void vrn_free_global_copy(void) {
  if (g.global_root != nullptr) {
    stored_map* wl = &g.global_root->whitelist;
    free_rules_whitelist(wl);
    static const unsigned char zero[sizeof(stored_map)] = {};
    if (memcmp(wl, zero, sizeof zero) != 0) map_deinit_(&wl->base);
    memset(static_cast<void*>(g.global_root), 0, sizeof(rules_root));
    g.global_root = nullptr;
  }
  g.func_dict_ref = nullptr;
  g.domain_map_ref = nullptr;
  g.aux_func_dict_ref = nullptr;
  g.fp_table_ref = nullptr;
  g.target_map_ref = nullptr;
  if (g.rules_region != nullptr) {
    if (g.rules_region_release != nullptr) g.rules_region_release(g.rules_region);
    g.rules_region = nullptr;
    g.rules_region_release = nullptr;
  }
  vrn_reset_script_rules();
  script_rules::release_script_list();
  vrn_pd_database_deinit();
}

extern "C" VRN_API int vrn_make_global_copy(const global_copy_options* options) {
  vrn_set_database_version(0);
  void* region = nullptr;
  brp_region_release release = nullptr;
  Tree tree = Tree::damaged;
  rules_root* root = nullptr;

  if (options != nullptr && options->dump_path != nullptr) {
    int fd = open_read_locked();
    if (fd == -1) return 1;
    if (fd == -2) return 4;
    region = brp_restore_dump(options->dump_path, rules_dump_key);
    release = release_free;
    close(fd);
    if (region != nullptr) tree = check_tree(region, false, &root);
  } else if (vrn_pd_database_init() != 0) {
    vrn_set_database_version(1);
    g.global_root = &g_empty_root;
    g.func_dict_ref = nullptr;
    g.aux_func_dict_ref = nullptr;
    g.target_map_ref = nullptr;
    memset(static_cast<void*>(&g_empty_root.whitelist), 0, sizeof g_empty_root.whitelist);
    read_whitelist_into(&g_empty_root, options);
    vrn_load_script_rules();
    return 0;
  } else {
    char rules_a[kPathMax], dump_a[kPathMax], rules_b[kPathMax], dump_b[kPathMax];
    bool paths = data_path(rules_a, kPathMax, "sigs/PA_RULES_VERSION/.rules") &&
                 data_path(dump_a, kPathMax, "sigs/PA_RULES_VERSION/.rulesdump") &&
                 data_path(rules_b, kPathMax, ".rules") && data_path(dump_b, kPathMax, ".rulesdump");
    struct stat st_a, st_b;
    bool has_a = paths && stat_file(rules_a, &st_a);
    bool has_b = paths && stat_file(rules_b, &st_b);
    if (!has_a && !has_b) {
      vrn_free_global_copy();
      return 2;
    }
    bool use_a = has_a && (!has_b || st_a.st_mtim.tv_sec >= st_b.st_mtim.tv_sec);
    const char* rules_path = use_a ? rules_a : rules_b;
    const char* dump_path = use_a ? dump_a : dump_b;
    char* current = pd::current_db_path_buffer();
    memset(current, 0, kPdPathMax);
    memcpy(current, rules_path, strlen(rules_path) + 1);

    struct stat st_rules, st_dump;
    bool has_dump = stat_file(dump_path, &st_dump);
    if (!stat_file(rules_path, &st_rules)) {
      vrn_free_global_copy();
      return 2;
    }
    if (has_dump && st_dump.st_mtim.tv_sec >= st_rules.st_mtim.tv_sec) {
      region = brp_restore_mmap_dump(dump_path, &release);
      if (region != nullptr) tree = check_tree(region, true, &root);
      if (region != nullptr && tree == Tree::damaged) {
        // Not restorable: the region dump is read instead.
        if (release != nullptr) release(region);
        region = nullptr;
      }
      if (region == nullptr) release = nullptr;
    }
    if (region == nullptr) {
      int fd = open_read_locked();
      if (fd < 0) {
        vrn_free_global_copy();
        return 2;
      }
      region = brp_restore_dump(rules_path, rules_dump_key);
      release = release_free;
      close(fd);
      if (region != nullptr) tree = check_tree(region, false, &root);
    }
  }

  if (region == nullptr) {
    vrn_free_global_copy();
    return 2;
  }
  if (tree != Tree::usable) {
    if (release != nullptr) release(region);
    vrn_free_global_copy();
    return tree == Tree::no_root ? 3 : 2;
  }
  g.rules_region = region;
  g.rules_region_release = release;
  g.global_root = root;
  g.domain_map_ref = &root->domain_map;
  g.func_dict_ref = &root->func_dict;
  g.aux_func_dict_ref = &root->aux_func_dict;
  g.target_map_ref = &root->target_map;
  memset(static_cast<void*>(&root->whitelist), 0, sizeof root->whitelist);
  read_whitelist_into(root, options);
  g.fp_table_ref = &root->fp;
  vrn_load_script_rules();
  return 0;
}

extern "C" VRN_API int64_t vrn_get_current_db_sig(void) {
  if (const pd_header* h = pd::header()) return static_cast<int64_t>(h->sig);
  if (g.global_root != nullptr) return static_cast<int64_t>(g.global_root->db_signature);
  return 0;
}
