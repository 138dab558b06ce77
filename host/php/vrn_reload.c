/*
 * Rule files: loading the rules (and hooking what they inspect), releasing
 * them, and the reload check at request start, which compares the identity
 * of the rule files with the last load and switches inspection off when a
 * mapped file in use was changed in place.
 */
#include "vrn_host.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

/* The rule files whose identity decides a reload, relative to the data
 * directory. */
static const char *const rule_files[] = {
    "sigs/PA_RULES_VERSION/.rules.v2",
    ".rules.v2",
    "sigs/PA_RULES_VERSION/.rules",
    "sigs/PA_RULES_VERSION/.rulesdump",
    ".rules",
    ".rulesdump",
    "rules_whitelist",
    "phpvarnoth.compiled.rules/autorules.slist",
    "phpvarnoth.compiled.rules/autorules.slistdump",
};
_Static_assert(sizeof rule_files / sizeof rule_files[0] == VRN_RULE_FILES, "VRN_RULE_FILES");
/* The directory of the script list and of each script's rule files; the
 * mapped form of those is BASE.sruledump. */
#define VRN_SCRIPT_DIR "phpvarnoth.compiled.rules"
/* The mapped script list, the table's last file. */
#define VRN_SCRIPT_LIST_DUMP ((int)VRN_RULE_FILES - 1)

double monotonic_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void rule_file_path(size_t i, char *out) {
  snprintf(out, VRN_PATH_MAX, "%s/%s", vrn_host.data_dir, rule_files[i]);
}

/* The identity of the file at path; exists is false when it cannot be
 * stat'ed. */
static bool take_id(const char *path, file_id *id) {
  struct stat st;
  memset(id, 0, sizeof *id);
  if (stat(path, &st) != 0) return false;
  id->exists = true;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtime = st.st_mtim;
  id->mode = st.st_mode;
  id->uid = st.st_uid;
  return true;
}

static void take_ids(file_id *ids) {
  char path[VRN_PATH_MAX];
  for (size_t i = 0; i < VRN_RULE_FILES; i++) {
    rule_file_path(i, path);
    take_id(path, &ids[i]);
  }
}

static void take_script_ids(script_files *sf) {
  char path[VRN_PATH_MAX];
  sf->count = 0;
  snprintf(path, sizeof path, "%s/%s", vrn_host.data_dir, VRN_SCRIPT_DIR);
  DIR *d = opendir(path);
  if (d == NULL) return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL && sf->count < VRN_SCRIPT_FILES) {
    size_t n = strlen(e->d_name);
    if (n < 11 || n >= sizeof sf->name[0] || strcmp(e->d_name + n - 10, ".sruledump") != 0)
      continue;
    snprintf(path, sizeof path, "%s/%s/%s", vrn_host.data_dir, VRN_SCRIPT_DIR, e->d_name);
    if (!take_id(path, &sf->id[sf->count])) continue;
    memcpy(sf->name[sf->count++], e->d_name, n + 1);
  }
  closedir(d);
}

static bool same_content(const file_id *a, const file_id *b) {
  return a->size == b->size && a->mtime.tv_sec == b->mtime.tv_sec &&
         a->mtime.tv_nsec == b->mtime.tv_nsec;
}

/* The same file, unchanged: also its owner and mode, so that a file
 * refused for its permissions is looked at again once they are fixed. */
static bool same_id(const file_id *a, const file_id *b) {
  if (a->exists != b->exists) return false;
  if (!a->exists) return true;
  return a->dev == b->dev && a->ino == b->ino && same_content(a, b) && a->mode == b->mode &&
         a->uid == b->uid;
}

/* The same file (device and inode) with another size or time: written in
 * place rather than replaced by a rename. */
static bool changed_in_place(const file_id *was, const file_id *now) {
  return was->exists && now->exists && was->dev == now->dev && was->ino == now->ino &&
         !same_content(was, now);
}

/* ---- Who may change the rules ------------------------------------------- */

/* One file or directory of the rules: owned by root or the user
 * vrn.rules_owner names, writable by its owner alone, and, for a worker
 * that does not run as root, neither owned nor writable by the worker. On
 * refusal one log line names it, its owner and its mode. */
static bool trusted(const char *path, bool must_exist) {
  struct stat st;
  if (stat(path, &st) != 0) return !must_exist;
  uid_t me = geteuid();
  const char *why = NULL;
  if (st.st_uid != 0 && !(vrn_host.owner_set && st.st_uid == vrn_host.owner))
    why = "is not owned by root or vrn.rules_owner";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    why = "is writable by its group or by others";
  else if (me != 0 && (st.st_uid == me || access(path, W_OK) == 0))
    why = "can be changed by the user PHP runs as";
  if (why == NULL) return true;
  if (!vrn_host.off_logged) {
    struct passwd *pw = getpwuid(st.st_uid);
    vrn_log("vrn: rules file %s %s (owner %s, uid %u, mode %04o); inspection off", path, why,
            pw != NULL ? pw->pw_name : "?", (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777));
  }
  vrn_host.off_logged = true;
  return false;
}

/* The data directory, its rule directories and every rule file in them. */
/* Every entry of one directory under the data directory. */
static bool entries_trusted(const char *sub) {
  char path[VRN_PATH_MAX];
  snprintf(path, sizeof path, "%s/%s", vrn_host.data_dir, sub);
  DIR *d = opendir(path);
  if (d == NULL) return true;
  struct dirent *e;
  bool ok = true;
  while (ok && (e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s/%s", vrn_host.data_dir, sub, e->d_name);
    ok = trusted(path, false);
  }
  closedir(d);
  return ok;
}

static bool rules_trusted(void) {
  char path[VRN_PATH_MAX];
  if (!trusted(vrn_host.data_dir, true)) return false;
  static const char *const dirs[] = {"sigs", "sigs/PA_RULES_VERSION", VRN_SCRIPT_DIR,
                                     "applications"};
  for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; i++) {
    snprintf(path, sizeof path, "%s/%s", vrn_host.data_dir, dirs[i]);
    if (!trusted(path, false)) return false;
  }
  for (size_t i = 0; i < VRN_RULE_FILES; i++) {
    rule_file_path(i, path);
    if (!trusted(path, false)) return false;
  }
  return entries_trusted(VRN_SCRIPT_DIR) && entries_trusted("applications");
}

/* Which mapped rule file the library uses now (-1: none known). */
static int find_in_use(void) {
  char path[VRN_PATH_MAX];
  char dump[VRN_PATH_MAX];
  const char *cur = vrn_get_current_db_path();
  if (cur != NULL && !vrn_host.pd_mode) {
    /* The library names the region dump of the rules copy it chose; the
     * mapped dump beside it, PATHdump, is the file it may map. */
    snprintf(dump, sizeof dump, "%sdump", cur);
    cur = dump;
  }
  for (size_t i = 0; i < VRN_RULE_FILES; i++) {
    rule_file_path(i, path);
    if (cur != NULL && strcmp(cur, path) == 0) return (int)i;
  }
  return -1;
}

void rules_release(void) {
  unhook_all();
  vrn_set_cur_php_fname(NULL, NULL, 1);
  vrn_free_global_copy();
  vrn_free_wl_buffer();
  vrn_host.loaded = false;
  vrn_host.pd_mode = false;
  vrn_host.in_use = -1;
}

/* Loads the rules and hooks what they inspect; on failure inspection stays
 * off with one log line (not repeated until a load succeeds). */
void rules_load(void) {
  take_ids(vrn_host.ids);
  take_script_ids(&vrn_host.scripts);
  struct stat st;
  if (stat(vrn_host.data_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!vrn_host.off_logged)
      vrn_log("vrn: data directory %s is missing; inspection off", vrn_host.data_dir);
    vrn_host.off_logged = true;
    return;
  }
  if (!rules_trusted()) return;
  int rc = vrn_make_global_copy(NULL);
  if (rc != VRN_COPY_LOADED) {
    vrn_free_global_copy();
    if (!vrn_host.off_logged)
      vrn_log("vrn: no rules could be loaded from %s (load result %d); inspection off",
              vrn_host.data_dir, rc);
    vrn_host.off_logged = true;
    return;
  }
  vrn_host.hooked_count = 0;
  vrn_host.pd_mode = vrn_func_foreach(on_function) == 1;
  vrn_host.loaded = true;
  vrn_host.in_use = find_in_use();
  if (vrn_host.off_logged) vrn_log("vrn: rules loaded from %s; inspection on", vrn_host.data_dir);
  vrn_host.off_logged = false;
}

/* At request start, at most once per vrn.reload_interval: reloads when the
 * rule files changed, and switches inspection off when the mapped file in
 * use was changed in place (truncated), until another file is installed. */
void reload_check(void) {
  zend_long interval = VRN_G(reload_interval);
  if (interval < 0) return;
  double now = monotonic_now();
  if (now - vrn_host.last_check < (double)interval) return;
  vrn_host.last_check = now;
  if (VRN_G(exclusion)) vrn_load_exclude_list(NULL);
  file_id now_ids[VRN_RULE_FILES];
  take_ids(now_ids);
  script_files *sf = &vrn_host.scripts_now;
  take_script_ids(sf);
  bool changed = sf->count != vrn_host.scripts.count;
  for (size_t i = 0; i < VRN_RULE_FILES; i++)
    if (!same_id(&vrn_host.ids[i], &now_ids[i])) changed = true;
  for (int i = 0; i < sf->count && !changed; i++)
    if (strcmp(sf->name[i], vrn_host.scripts.name[i]) != 0 ||
        !same_id(&sf->id[i], &vrn_host.scripts.id[i]))
      changed = true;
  if (!changed) return;
  /* A mapped file the library may be using, changed in place: the pd
   * database or rules dump in use, the script list, a script's rules. */
  char path[VRN_PATH_MAX];
  path[0] = '\0';
  long long was = 0, now_size = 0;
  const int watched[2] = {vrn_host.in_use, VRN_SCRIPT_LIST_DUMP};
  for (int k = 0; vrn_host.loaded && path[0] == '\0' && k < 2; k++) {
    int i = watched[k];
    if (i < 0 || !changed_in_place(&vrn_host.ids[i], &now_ids[i])) continue;
    rule_file_path((size_t)i, path);
    was = (long long)vrn_host.ids[i].size;
    now_size = (long long)now_ids[i].size;
  }
  for (int i = 0; vrn_host.loaded && path[0] == '\0' && i < vrn_host.scripts.count; i++) {
    for (int j = 0; j < sf->count; j++) {
      if (strcmp(sf->name[j], vrn_host.scripts.name[i]) != 0) continue;
      if (changed_in_place(&vrn_host.scripts.id[i], &sf->id[j])) {
        snprintf(path, sizeof path, "%s/%s/%s", vrn_host.data_dir, VRN_SCRIPT_DIR, sf->name[j]);
        was = (long long)vrn_host.scripts.id[i].size;
        now_size = (long long)sf->id[j].size;
      }
      break;
    }
  }
  if (path[0] != '\0') {
    /* Released before anything touches the mapping again. */
    rules_release();
    memcpy(vrn_host.ids, now_ids, sizeof vrn_host.ids);
    memcpy(&vrn_host.scripts, sf, sizeof vrn_host.scripts);
    vrn_log("vrn: rules file %s in use was changed in place (%lld bytes, was %lld); inspection off "
            "until a new file is installed",
            path, now_size, was);
    vrn_host.off_logged = true;
    return;
  }
  rules_release();
  rules_load();
}
