// The global rules copy: loading it (or entering pd database mode), its
// release, and the signature number of the rules in use.
//
// Files, all under the data directory (named in util/data_files.h): the lock
// file, read-locked while a region dump is read; the two candidates of the
// rules copy, versioned (A) and plain (B), each as region and mapped dump;
// the default whitelist or an application's own.
#include "rules/global_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/map_index.h"
#include "context/settings.h"
#include "pd/load_error.h"
#include "pd/pd_database.h"
#include "pd/pd_validate.h"
#include "rules/rules_region.h"
#include "rules/script_rules.h"
#include "rules/whitelist.h"
#include "shared-storage/dumper/dump_format.h"
#include "shared-storage/dumper/dump_key.h"
#include "util/data_files.h"
#include "util/kernel_read.h"
#include "util/file_lock.h"
#include "util/coding.h"
#include "util/data_dir.h"
#include "util/paths.h"
#include "vrn/dump.h"
#include "vrn/map.h"
#include "vrn/pd.h"
#include "vrn/rules.h"
#include "vrn/storage.h"
#include "vrn/whitelist.h"

namespace vrn {
namespace {

struct State {
  rules_root* global_root = nullptr;
  RulesRegion rules;  // the restored region that holds the root
  stored_map* func_dict_ref = nullptr;
  stored_map* domain_map_ref = nullptr;
  stored_map* aux_func_dict_ref = nullptr;
  fp_table* fp_table_ref = nullptr;
  rev_ordered_set* target_map_ref = nullptr;
};
State g;
rules_root g_empty_root;  // the root of pd database mode; only whitelist is filled
int g_lock_errno = 0;     // errno of the last failed open or lock of the lock file

// The files the current load read, for vrn_rule_file_path: the rules (pd
// database, or the rules copy's mapped or region dump) and the whitelist
// (when it opened); the script list is asked of its module.
char g_source_path[kPathMax];
char g_whitelist_path[kPathMax];

// Opens the lock file read-only and takes the shared lock over all of it,
// waiting for a writer to finish. Returns the descriptor (closing it drops
// the lock), -1 when the file does not open, -2 when the lock fails.
int open_read_locked() {
  char path[kPathMax];
  if (!data_path(path, sizeof path, data_files::kLock)) {
    g_lock_errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    g_lock_errno = errno;
    return -1;
  }
  if (lock_whole_file(fd, F_RDLCK) != 0) {
    g_lock_errno = errno;
    close(fd);
    return -2;
  }
  return fd;
}

// The reasons of a refused load, for vrn_last_load_error.

void note_lock_refusal(int lock_result) {
  char path[kPathMax];
  if (!data_path(path, sizeof path, data_files::kLock)) snprintf(path, sizeof path, "(path too long)");
  load_error::set("lock file %s: %s: %s", path, lock_result == -1 ? "cannot open" : "cannot lock",
                  strerror(g_lock_errno));
}

// True when `dir` lists no entry but "." and "..".
bool directory_is_empty(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return false;
  bool empty = true;
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

// No ".rules" candidate was found (errno_a and errno_b are the errno of
// their stat, ENOENT for a path too long to form). Says what the data
// directory looks like, and keeps the pd loader's reason when a pd database
// was there but refused.
void note_nothing_installed(const char* rules_a, int errno_a, const char* rules_b, int errno_b) {
  char pd_reason[sizeof "; pd database refused: " + 2 * kPathMax + 256] = "";
  if (pd::last_refusal() != pd::Refusal::kNoFile)
    snprintf(pd_reason, sizeof pd_reason, "; %s", load_error::text());
  const char* dir = data_dir();
  struct stat st;
  if (stat(dir, &st) != 0) {
    load_error::set("data directory %s: %s", dir, strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    load_error::set("data directory %s: not a directory", dir);
  } else if (errno_a != ENOENT) {
    load_error::set("rules %s: cannot look at: %s%s", rules_a, strerror(errno_a), pd_reason);
  } else if (errno_b != ENOENT) {
    load_error::set("rules %s: cannot look at: %s%s", rules_b, strerror(errno_b), pd_reason);
  } else if (directory_is_empty(dir)) {
    load_error::set("data directory %s is empty", dir);
  } else {
    load_error::set("no rules installed: neither %s nor %s exists%s", rules_a, rules_b, pd_reason);
  }
}

// The restore of `r` kept no region.
void note_restore_refusal(const RulesRegion& r) {
  const char* path = r.last_path() != nullptr ? r.last_path() : "(none)";
  switch (r.refusal()) {
    case RegionRefusal::none:
      load_error::clear();
      break;
    case RegionRefusal::lock:
      note_lock_refusal(r.lock_result());
      break;
    case RegionRefusal::no_file:
      if (dump::last_refusal() == DumpRefusal::kOpen) {
        int err = dump::last_open_errno();
        load_error::set("rules %s: cannot open: %s", path, err != 0 ? strerror(err) : "unknown cause");
      } else {
        load_error::set("rules %s: damaged: %s", path, dump::refusal_text(dump::last_refusal()));
      }
      break;
    case RegionRefusal::no_root:
      load_error::set("rules %s: holds no root (pointer 0 is null)", path);
      break;
    default:
      load_error::set("rules %s: damaged: %s", path, refusal_name(r.refusal()));
      break;
  }
}

int stat_errno(const char* path, struct stat* st) { return stat(path, st) == 0 ? 0 : errno; }

void read_whitelist_into(rules_root* root, const global_copy_options* options) {
  char path[kPathMax];
  bool ok;
  if (options != nullptr && options->app_name != nullptr &&
      strncmp(options->app_name, "-1", 2) != 0) {
    char dir[kPathMax];
    ok = data_path(dir, sizeof dir, data_files::kAppWhitelistDir);
    // A name too long for the buffer names no file (a cut path could name
    // another one).
    ok = ok && snprintf(path, sizeof path, "%s%s%s", dir, options->app_name, data_files::kAppWhitelistSuffix) <
                   static_cast<int>(sizeof path);
  } else {
    ok = data_path(path, sizeof path, data_files::kWhitelist);
  }
  // Read even when no file is named: the reader reports the emptied map, and
  // the current script's entry is looked up again in it.
  read_whitelist(&root->whitelist, ok ? path : nullptr, -1);
  copy_path(g_whitelist_path, ok && last_whitelist_opened() ? path : nullptr);
}

bool stat_file(const char* path, struct stat* st) { return stat(path, st) == 0; }

}  // namespace

namespace global_copy {
rules_root* root() { return g.global_root; }
stored_map* func_dict() { return g.func_dict_ref; }
stored_map* domain_map() { return g.domain_map_ref; }
stored_map* aux_func_dict() { return g.aux_func_dict_ref; }
fp_table* global_fp_table() { return g.fp_table_ref; }
rev_ordered_set* target_map() { return g.target_map_ref; }
void* region() { return g.rules.region(); }
}  // namespace global_copy

}  // namespace vrn

using namespace vrn;

extern "C" VRN_API void vrn_free_global_copy(void) {
  vrn::context::verdict_inputs_changed();
  if (g.global_root != nullptr) {
    stored_map* wl = &g.global_root->whitelist;
    // A root in a mapped dump whose file was truncated in place cannot be
    // read (the process would die with SIGBUS): its whitelist map is
    // forgotten instead of emptied, and the mapping is released as it is.
    unsigned char probe[sizeof(rules_root)];
    if (g.rules.mapped() && !read_through_kernel(probe, g.global_root, sizeof probe)) {
      forget_rules_whitelist(wl);
    } else {
      free_rules_whitelist(wl);
      static const unsigned char zero[sizeof(stored_map)] = {};
      if (memcmp(wl, zero, sizeof zero) != 0) map_deinit_(&wl->base);
      memset(static_cast<void*>(g.global_root), 0, sizeof(rules_root));
    }
    g.global_root = nullptr;
  }
  g.func_dict_ref = nullptr;
  g.domain_map_ref = nullptr;
  g.aux_func_dict_ref = nullptr;
  g.fp_table_ref = nullptr;
  g.target_map_ref = nullptr;
  g.rules.reset();
  g_source_path[0] = '\0';
  g_whitelist_path[0] = '\0';
  vrn_reset_script_rules();
  script_rules::release_script_list();
  vrn_pd_database_deinit();
}

extern "C" VRN_API int vrn_make_global_copy(const global_copy_options* options) {
  vrn::context::verdict_inputs_changed();
  vrn_set_database_version(0);
  // Mapped dump first (when chosen), else the region dump under the read
  // lock; a mapped dump without a root ends the load.
  RestorePlan plan;
  plan.kind = RulesRootKind::rules_root;
  plan.rootless_mapped_is_final = true;
  plan.lock = open_read_locked;
  const bool explicit_path = options != nullptr && options->dump_path != nullptr;
  char rules_a[kPathMax], dump_a[kPathMax], rules_b[kPathMax], dump_b[kPathMax];

  if (explicit_path) {
    plan.dump_path = options->dump_path;
  } else if (vrn_pd_database_init() != 0) {
    vrn_set_database_version(1);
    g.global_root = &g_empty_root;
    g.func_dict_ref = nullptr;
    g.aux_func_dict_ref = nullptr;
    g.target_map_ref = nullptr;
    memset(static_cast<void*>(&g_empty_root.whitelist), 0, sizeof g_empty_root.whitelist);
    copy_path(g_source_path, vrn_get_current_db_path());
    read_whitelist_into(&g_empty_root, options);
    vrn_load_script_rules();
    load_error::clear();
    return 0;
  } else {
    bool paths = data_path(rules_a, kPathMax, data_files::kRulesVersioned) &&
                 data_path(dump_a, kPathMax, data_files::kRulesDumpVersioned) &&
                 data_path(rules_b, kPathMax, data_files::kRulesPlain) &&
                 data_path(dump_b, kPathMax, data_files::kRulesDumpPlain);
    struct stat st_a, st_b;
    int errno_a = paths ? stat_errno(rules_a, &st_a) : ENOENT;
    int errno_b = paths ? stat_errno(rules_b, &st_b) : ENOENT;
    bool has_a = errno_a == 0;
    bool has_b = errno_b == 0;
    if (!has_a && !has_b) {
      if (!paths) {
        load_error::set("data directory %s: rule file paths too long", data_dir());
      } else {
        note_nothing_installed(rules_a, errno_a, rules_b, errno_b);
      }
      vrn_free_global_copy();
      return 2;
    }
    bool use_a = has_a && (!has_b || st_a.st_mtim.tv_sec >= st_b.st_mtim.tv_sec);
    const char* rules_path = use_a ? rules_a : rules_b;
    const char* dump_path = use_a ? dump_a : dump_b;
    char* current = pd::current_db_path_buffer();
    memset(current, 0, kPathMax);
    memcpy(current, rules_path, strlen(rules_path) + 1);

    struct stat st_rules, st_dump;
    bool has_dump = stat_file(dump_path, &st_dump);
    if (!stat_file(rules_path, &st_rules)) {
      load_error::set("rules %s: vanished while it was chosen", rules_path);
      vrn_free_global_copy();
      return 2;
    }
    // A mapped dump older than its region dump is passed over.
    if (has_dump && st_dump.st_mtim.tv_sec >= st_rules.st_mtim.tv_sec) plan.mapped_path = dump_path;
    plan.dump_path = rules_path;
  }

  RulesRegion restored;
  bool ok = restored.restore(plan);
  if (!ok) {
    note_restore_refusal(restored);
    // With an explicit path a lock file that does not open (1) or lock (4)
    // changes nothing.
    if (explicit_path && restored.refusal() == RegionRefusal::lock)
      return restored.lock_result() == -1 ? 1 : 4;
    vrn_free_global_copy();
    return restored.refusal() == RegionRefusal::no_root ? 3 : 2;
  }
  // A copy built earlier is not released here (vrn_free_global_copy does
  // that): the host may still hold its root.
  if (g.rules.region() != nullptr) map_index_drop_owned(g.rules.take(nullptr));
  g.rules = static_cast<RulesRegion&&>(restored);
  auto* root = static_cast<rules_root*>(g.rules.root());
  g.global_root = root;
  g.domain_map_ref = &root->domain_map;
  g.func_dict_ref = &root->func_dict;
  g.aux_func_dict_ref = &root->aux_func_dict;
  g.target_map_ref = &root->target_map;
  memset(static_cast<void*>(&root->whitelist), 0, sizeof root->whitelist);
  read_whitelist_into(root, options);
  g.fp_table_ref = &root->fp;
  copy_path(g_source_path, g.rules.last_path());
  vrn_load_script_rules();
  load_error::clear();
  return 0;
}

extern "C" VRN_API int64_t vrn_get_current_db_sig(void) {
  if (const pd_header* h = pd::header()) return static_cast<int64_t>(h->sig);
  if (g.global_root != nullptr) return static_cast<int64_t>(g.global_root->db_signature);
  return 0;
}

// The loaded files in their order; empty texts for those not read.
namespace {
struct LoadedFiles {
  const char* path[3];
};
LoadedFiles loaded_files() { return {{g_source_path, g_whitelist_path, script_rules::script_list_path()}}; }
}  // namespace

extern "C" VRN_API int vrn_rule_file_count(void) {
  if (g.global_root == nullptr) return 0;
  int n = 0;
  for (const char* p : loaded_files().path) n += p[0] != '\0';
  return n;
}

extern "C" VRN_API const char* vrn_rule_file_path(int i) {
  if (g.global_root == nullptr || i < 0) return nullptr;
  LoadedFiles files = loaded_files();
  for (const char* p : files.path) {
    if (p[0] == '\0') continue;
    if (i-- == 0) return p;
  }
  return nullptr;
}
