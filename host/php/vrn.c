/*
 * Reference host of the vrn request-inspection library: a PHP 8.2 extension.
 *
 * Phases, as the library expects them:
 *   module start  settings from php.ini, rules loaded, every function the
 *                 rules inspect hooked (its internal handler replaced, the
 *                 original kept);
 *   request start reload check, current script, server variables, the
 *                 request-init verdict (a block ends the request);
 *   each call     parameter table filled from the arguments, the call's data
 *                 handed whole, the verdict asked, the call refused (block)
 *                 or only logged (log);
 *   request end   per-request state released;
 *   module end    handlers restored, everything released.
 * include/include_once/require/require_once are judged through the engine's
 * file-compile hook under those four names, with the path as parameter 0.
 *
 * Nothing here may stop PHP from serving: a missing data directory, no rules
 * or a damaged file leave inspection off with one line in PHP's log.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "php.h"
#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "main/php_streams.h"
#include "zend_compile.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"

#include <vrn.h>

#include "php_vrn.h"

ZEND_DECLARE_MODULE_GLOBALS(vrn)

/* The library's data directory when vrn.data_dir is empty. */
#define VRN_DEFAULT_DATA_DIR "/usr/share/vrn-php-opts"
#define VRN_PATH_MAX 4096
#define VRN_MAX_PARAMS 10
/* The data buffer is kept between calls; a larger one is given back at
 * request end. */
#define VRN_DATA_KEEP (256 * 1024)

/* ---- State ------------------------------------------------------------- */

/* One function the rules may inspect. Records are kept for the life of the
 * process (a closure may hold a copy of a function with our handler, so the
 * original handler must stay findable by name); `hooked` says whether the
 * rules loaded now inspect it. */
typedef struct vrn_hook {
  zend_string *name;          /* the function's own name (persistent) */
  zend_internal_function *fn; /* its record in the function table; null for a construct */
  zif_handler orig;           /* handler before hooking */
  const pd_func_entry *entry; /* pd database entry; null in rules-copy mode */
  bool hooked;
  char code;          /* call-queue code: the entry's letter or the descriptor's first byte */
  signed char data_arg; /* argument whose value is the check's data */
  signed char len_arg;  /* argument that limits the bytes written, or -1 */
} vrn_hook;

/* The language constructs judged through the compile hook. */
enum { VRN_INCLUDE, VRN_INCLUDE_ONCE, VRN_REQUIRE, VRN_REQUIRE_ONCE, VRN_CONSTRUCTS };
static const char *const construct_names[VRN_CONSTRUCTS] = {"include", "include_once", "require",
                                                            "require_once"};

/* Functions whose data is the bytes they write: the argument that holds them
 * and the argument that may cut them. Every other function's data is its
 * parameter 0 in full. */
static const struct {
  const char *name;
  signed char data_arg;
  signed char len_arg;
} writers[] = {
    {"file_put_contents", 1, -1}, {"fwrite", 1, 2},  {"fputs", 1, 2},
    {"gzwrite", 1, 2},            {"gzputs", 1, 2},
};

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
/* The directory of the script list and of each script's rule files; the
 * mapped form of those is BASE.sruledump. */
#define VRN_SCRIPT_DIR "phpvarnoth.compiled.rules"
#define VRN_SCRIPT_FILES 256
#define VRN_RULE_FILES (sizeof rule_files / sizeof rule_files[0])
/* The mapped script list, the table's last file. */
#define VRN_SCRIPT_LIST_DUMP ((int)VRN_RULE_FILES - 1)

typedef struct file_id {
  bool exists;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
} file_id;

/* The mapped script rule files present at a load, by name. */
typedef struct script_files {
  int count;
  char name[VRN_SCRIPT_FILES][256];
  file_id id[VRN_SCRIPT_FILES];
} script_files;

static struct {
  bool started;     /* module start ran with vrn.enabled on */
  bool loaded;      /* rules are loaded and inspection is on */
  bool pd_mode;     /* the pd database answered the enumeration */
  bool block;       /* vrn.action = block */
  bool web;         /* a web server SAPI (not the command line) */
  bool off_logged;  /* the "inspection off" line was written since the last load */
  char data_dir[VRN_PATH_MAX];
  char malware_dir[VRN_PATH_MAX]; /* kept alive while set in the library */
  /* The current script, kept alive while set. The library caches the
   * script rules it found under the address of the name it was handed, so a
   * different script must come in a different buffer: the name moves to the
   * other slot whenever it changes. */
  char script_slots[2][VRN_PATH_MAX];
  int script_slot;
  file_id ids[VRN_RULE_FILES];    /* identity of the rule files at the last load */
  script_files scripts;           /* and of the mapped script rule files */
  script_files scripts_now;       /* scratch of the reload check */
  int in_use;                     /* index of the mapped file in use, or -1 */
  double last_check;              /* monotonic seconds of the last reload check */
  uint32_t refuse_request;        /* rule id that refused the request, 0 none */
  bool refuse_pending;            /* the refusal waits for the first compile */
  HashTable hooks;                /* name -> vrn_hook*, persistent */
  int handle;                     /* our slot of zend_function.reserved, or -1 */
  vrn_hook constructs[VRN_CONSTRUCTS];
  int hooked_count;
  zend_op_array *(*orig_compile_file)(zend_file_handle *, int);
  bool compile_hooked;
  char *data;      /* the check's data buffer (persistent) */
  size_t data_cap;
  char empty[1];   /* data buffer of a call without data */
} g;
/* The current script's name (empty when none is set). */
#define CUR_SCRIPT (g.script_slots[g.script_slot])

/* ---- Logging ------------------------------------------------------------- */

/* One line in PHP's log (and in the debug log when one is set). */
static void vrn_log(const char *fmt, ...) ZEND_ATTRIBUTE_FORMAT(printf, 1, 2);
static void vrn_log(const char *fmt, ...) {
  char *msg = NULL;
  va_list ap;
  va_start(ap, fmt);
  vspprintf(&msg, 0, fmt, ap);
  va_end(ap);
  if (msg == NULL) return;
  php_log_err(msg);
  if (VRN_G(debug_log) != NULL && VRN_G(debug_log)[0] != '\0')
    vrn_write_debug_log(VRN_G(debug_log), 1, "%s", msg);
  efree(msg);
}

static double monotonic_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* ---- Rule file identity -------------------------------------------------- */

static void rule_file_path(size_t i, char *out) {
  snprintf(out, VRN_PATH_MAX, "%s/%s", g.data_dir, rule_files[i]);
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
  snprintf(path, sizeof path, "%s/%s", g.data_dir, VRN_SCRIPT_DIR);
  DIR *d = opendir(path);
  if (d == NULL) return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL && sf->count < VRN_SCRIPT_FILES) {
    size_t n = strlen(e->d_name);
    if (n < 11 || n >= sizeof sf->name[0] || strcmp(e->d_name + n - 10, ".sruledump") != 0) continue;
    snprintf(path, sizeof path, "%s/%s/%s", g.data_dir, VRN_SCRIPT_DIR, e->d_name);
    if (!take_id(path, &sf->id[sf->count])) continue;
    memcpy(sf->name[sf->count++], e->d_name, n + 1);
  }
  closedir(d);
}

static bool same_id(const file_id *a, const file_id *b) {
  if (a->exists != b->exists) return false;
  if (!a->exists) return true;
  return a->dev == b->dev && a->ino == b->ino && a->size == b->size &&
         a->mtime.tv_sec == b->mtime.tv_sec && a->mtime.tv_nsec == b->mtime.tv_nsec;
}

/* The same file (device and inode) with another size or time: written in
 * place rather than replaced by a rename. */
static bool changed_in_place(const file_id *was, const file_id *now) {
  return was->exists && now->exists && was->dev == now->dev && was->ino == now->ino &&
         !same_id(was, now);
}

/* Which mapped rule file the library uses now (-1: none known). */
static int find_in_use(void) {
  char path[VRN_PATH_MAX];
  char dump[VRN_PATH_MAX];
  const char *cur = vrn_get_current_db_path();
  if (cur != NULL && !g.pd_mode) {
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

/* ---- Hooking --------------------------------------------------------------- */

static void hook_dtor(zval *zv) { pefree(Z_PTR_P(zv), 1); }

static void hook_setup_data(vrn_hook *h, const char *name) {
  h->data_arg = 0;
  h->len_arg = -1;
  for (size_t i = 0; i < sizeof writers / sizeof writers[0]; i++) {
    if (strcmp(name, writers[i].name) == 0) {
      h->data_arg = writers[i].data_arg;
      h->len_arg = writers[i].len_arg;
    }
  }
}

static ZEND_NAMED_FUNCTION(vrn_hooked_call);

static char entry_code(const char *name, const pd_func_entry *entry) {
  char info[3] = {0, 0, 0};
  if (entry != NULL) {
    vrn_pd_database_make_info(entry, info);
    return info[0];
  }
  if (vrn_is_function_hooked(name, info) != NULL) return info[0];
  return 0;
}

/* Enumeration callback: hooks what the loaded rules inspect. */
static void on_function(const char *name, const char *descriptor, int hooked, int second,
                        const pd_func_entry *entry) {
  (void)descriptor;
  (void)second;
  if (name == NULL || (hooked == 0 && entry == NULL)) return;
  for (int c = 0; c < VRN_CONSTRUCTS; c++) {
    if (strcmp(name, construct_names[c]) == 0) {
      vrn_hook *h = &g.constructs[c];
      h->entry = entry;
      h->code = entry_code(name, entry);
      if (!h->hooked) g.hooked_count++;
      h->hooked = true;
      return;
    }
  }
  size_t len = strlen(name);
  char *lc = zend_str_tolower_dup(name, len);
  zend_function *f = zend_hash_str_find_ptr(CG(function_table), lc, len);
  efree(lc);
  if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) return; /* not in this PHP */
  zend_internal_function *fn = &f->internal_function;
  vrn_hook *h = zend_hash_find_ptr(&g.hooks, fn->function_name);
  if (h == NULL) {
    h = pecalloc(1, sizeof *h, 1);
    h->name = fn->function_name;
    h->fn = fn;
    h->orig = fn->handler;
    hook_setup_data(h, ZSTR_VAL(fn->function_name));
    zend_hash_add_new_ptr(&g.hooks, fn->function_name, h);
  }
  if (h->fn != fn) return; /* another record under the same name: leave it */
  h->entry = entry;
  h->code = entry_code(name, entry);
  if (!h->hooked) g.hooked_count++;
  h->hooked = true;
  if (g.handle >= 0) fn->reserved[g.handle] = h;
  fn->handler = vrn_hooked_call;
}

/* Puts every original handler back; the records stay. */
static void unhook_all(void) {
  vrn_hook *h;
  ZEND_HASH_FOREACH_PTR(&g.hooks, h) {
    if (h->hooked && h->fn->handler == vrn_hooked_call) h->fn->handler = h->orig;
    h->hooked = false;
    h->entry = NULL;
  }
  ZEND_HASH_FOREACH_END();
  for (int c = 0; c < VRN_CONSTRUCTS; c++) {
    g.constructs[c].hooked = false;
    g.constructs[c].entry = NULL;
  }
  g.hooked_count = 0;
}

/* ---- Loading and release --------------------------------------------------- */

static void rules_release(void) {
  unhook_all();
  vrn_set_cur_php_fname(NULL, NULL, 1);
  vrn_free_global_copy();
  vrn_free_wl_buffer();
  g.loaded = false;
  g.pd_mode = false;
  g.in_use = -1;
}

/* Loads the rules and hooks what they inspect; on failure inspection stays
 * off with one log line (not repeated until a load succeeds). */
static void rules_load(void) {
  take_ids(g.ids);
  take_script_ids(&g.scripts);
  struct stat st;
  if (stat(g.data_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (!g.off_logged)
      vrn_log("vrn: data directory %s is missing; inspection off", g.data_dir);
    g.off_logged = true;
    return;
  }
  int rc = vrn_make_global_copy(NULL);
  if (rc != VRN_COPY_LOADED) {
    vrn_free_global_copy();
    if (!g.off_logged)
      vrn_log("vrn: no rules could be loaded from %s (load result %d); inspection off", g.data_dir,
              rc);
    g.off_logged = true;
    return;
  }
  g.hooked_count = 0;
  g.pd_mode = vrn_func_foreach(on_function) == 1;
  g.loaded = true;
  g.in_use = find_in_use();
  if (g.off_logged) vrn_log("vrn: rules loaded from %s; inspection on", g.data_dir);
  g.off_logged = false;
}

/* At request start, at most once per vrn.reload_interval: reloads when the
 * rule files changed, and switches inspection off when the mapped file in
 * use was changed in place (truncated), until another file is installed. */
static void reload_check(void) {
  zend_long interval = VRN_G(reload_interval);
  if (interval < 0) return;
  double now = monotonic_now();
  if (now - g.last_check < (double)interval) return;
  g.last_check = now;
  if (VRN_G(exclusion)) vrn_load_exclude_list(NULL);
  file_id now_ids[VRN_RULE_FILES];
  take_ids(now_ids);
  script_files *sf = &g.scripts_now;
  take_script_ids(sf);
  bool changed = sf->count != g.scripts.count;
  for (size_t i = 0; i < VRN_RULE_FILES; i++)
    if (!same_id(&g.ids[i], &now_ids[i])) changed = true;
  for (int i = 0; i < sf->count && !changed; i++)
    if (strcmp(sf->name[i], g.scripts.name[i]) != 0 || !same_id(&sf->id[i], &g.scripts.id[i]))
      changed = true;
  if (!changed) return;
  /* A mapped file the library may be using, changed in place: the pd
   * database or rules dump in use, the script list, a script's rules. */
  char path[VRN_PATH_MAX];
  path[0] = '\0';
  long long was = 0, now_size = 0;
  const int watched[2] = {g.in_use, VRN_SCRIPT_LIST_DUMP};
  for (int k = 0; g.loaded && path[0] == '\0' && k < 2; k++) {
    int i = watched[k];
    if (i < 0 || !changed_in_place(&g.ids[i], &now_ids[i])) continue;
    rule_file_path((size_t)i, path);
    was = (long long)g.ids[i].size;
    now_size = (long long)now_ids[i].size;
  }
  for (int i = 0; g.loaded && path[0] == '\0' && i < g.scripts.count; i++) {
    for (int j = 0; j < sf->count; j++) {
      if (strcmp(sf->name[j], g.scripts.name[i]) != 0) continue;
      if (changed_in_place(&g.scripts.id[i], &sf->id[j])) {
        snprintf(path, sizeof path, "%s/%s/%s", g.data_dir, VRN_SCRIPT_DIR, sf->name[j]);
        was = (long long)g.scripts.id[i].size;
        now_size = (long long)sf->id[j].size;
      }
      break;
    }
  }
  if (path[0] != '\0') {
    /* Released before anything touches the mapping again. */
    rules_release();
    memcpy(g.ids, now_ids, sizeof g.ids);
    memcpy(&g.scripts, sf, sizeof g.scripts);
    vrn_log("vrn: rules file %s in use was changed in place (%lld bytes, was %lld); inspection off "
            "until a new file is installed",
            path, now_size, was);
    g.off_logged = true;
    return;
  }
  rules_release();
  rules_load();
}

/* ---- The call's parameters and data ---------------------------------------- */

/* Makes sure the data buffer holds n + 1 bytes. */
static char *data_reserve(size_t n) {
  if (n + 1 > g.data_cap) {
    size_t cap = g.data_cap == 0 ? 4096 : g.data_cap;
    while (cap < n + 1) cap *= 2;
    g.data = perealloc(g.data, cap, 1);
    g.data_cap = cap;
  }
  return g.data;
}

/* Lends a text that stays alive and unchanged, with a zero byte after it,
 * until the table is cleared after the check: a PHP string, a stream's
 * path, a literal. The library reads it in place and writes its table entry
 * only when the table is read. */
static void add_param(const char *s, size_t len) { vrn_add_func_param_lent(s, (uint64_t)len); }

/* Records one argument as PHP prints it: strings as they are, numbers and
 * booleans converted (an integer is formatted by the library, only when
 * read), a stream by the path it was opened with, anything else as the
 * empty text (so the positions of later arguments stay). */
static void add_arg_param(zval *arg) {
  ZVAL_DEREF(arg);
  switch (Z_TYPE_P(arg)) {
    case IS_STRING:
      add_param(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
      return;
    case IS_LONG:
      vrn_add_func_param_int((int64_t)Z_LVAL_P(arg));
      return;
    case IS_DOUBLE: {
      zend_string *s = zend_double_to_str(Z_DVAL_P(arg));
      vrn_add_func_param_new(ZSTR_VAL(s), ZSTR_LEN(s)); /* copied: freed right after */
      zend_string_release(s);
      return;
    }
    case IS_TRUE:
      add_param("1", 1);
      return;
    case IS_RESOURCE:
      if (Z_RES_TYPE_P(arg) == php_file_le_stream() || Z_RES_TYPE_P(arg) == php_file_le_pstream()) {
        php_stream *stream = (php_stream *)Z_RES_VAL_P(arg);
        if (stream != NULL && stream->orig_path != NULL) {
          add_param(stream->orig_path, strlen(stream->orig_path));
          return;
        }
      }
      add_param("", 0);
      return;
    default:
      add_param("", 0);
      return;
  }
}

/* Appends an array's scalar members as file_put_contents writes them. */
static size_t data_from_array(HashTable *ht) {
  size_t len = 0;
  zval *v;
  ZEND_HASH_FOREACH_VAL(ht, v) {
    ZVAL_DEREF(v);
    if (Z_TYPE_P(v) == IS_ARRAY || Z_TYPE_P(v) == IS_OBJECT || Z_TYPE_P(v) == IS_RESOURCE) continue;
    zend_string *s = zval_get_string(v);
    char *d = data_reserve(len + ZSTR_LEN(s));
    memcpy(d + len, ZSTR_VAL(s), ZSTR_LEN(s));
    len += ZSTR_LEN(s);
    zend_string_release(s);
  }
  ZEND_HASH_FOREACH_END();
  data_reserve(len)[len] = '\0';
  return len;
}

/* The check's data: a buffer the library may change (its first byte may be
 * upper-cased), so a string is lent only when it is this process's own
 * (neither interned nor immutable, which may lie in memory shared between
 * processes) and its first byte is restored after the check. */
typedef struct call_data {
  char *buf;
  size_t len;
  char *lent; /* the string lent, whose first byte is restored */
  char first;
} call_data;

static void call_data_fill(call_data *cd, const vrn_hook *h, zend_execute_data *ex, uint32_t nargs) {
  cd->buf = g.empty;
  cd->len = 0;
  cd->lent = NULL;
  g.empty[0] = '\0';
  if (h->data_arg < 0 || (uint32_t)h->data_arg >= nargs) return;
  zval *v = ZEND_CALL_ARG(ex, h->data_arg + 1);
  ZVAL_DEREF(v);
  if (Z_TYPE_P(v) == IS_ARRAY) {
    cd->len = data_from_array(Z_ARRVAL_P(v));
    cd->buf = g.data;
    return;
  }
  if (Z_TYPE_P(v) != IS_STRING) return; /* a stream as the source: its bytes are not read here */
  zend_string *s = Z_STR_P(v);
  size_t len = ZSTR_LEN(s);
  if (h->len_arg >= 0 && (uint32_t)h->len_arg < nargs) {
    zval *l = ZEND_CALL_ARG(ex, h->len_arg + 1);
    ZVAL_DEREF(l);
    if (Z_TYPE_P(l) == IS_LONG && Z_LVAL_P(l) >= 0 && (zend_ulong)Z_LVAL_P(l) < len)
      len = (size_t)Z_LVAL_P(l);
  }
  if (len == ZSTR_LEN(s) && len > 0 && !ZSTR_IS_INTERNED(s) && !(GC_FLAGS(s) & GC_IMMUTABLE)) {
    cd->buf = ZSTR_VAL(s);
    cd->len = len;
    cd->lent = ZSTR_VAL(s);
    cd->first = ZSTR_VAL(s)[0];
    return;
  }
  char *d = data_reserve(len);
  memcpy(d, ZSTR_VAL(s), len);
  d[len] = '\0';
  cd->buf = d;
  cd->len = len;
}

/* Asks the verdict for the call recorded in the parameter table. Returns
 * the rule id when the call is to be refused, 0 otherwise. */
static uint32_t judge(const vrn_hook *h, const char *name, call_data *cd) {
  check_result res;
  if (h->code != 0) vrn_queue_buffer_add(h->code);
  if (g.pd_mode && h->entry != NULL)
    vrn_pd_database_check(&res, h->entry, cd->buf, cd->len, 0, 0, 0);
  else
    vrn_check_chain(NULL, &res, 0, name, cd->buf, cd->len, 0, 0);
  if (cd->lent != NULL) cd->lent[0] = cd->first;
  if (res.found == 0 || res.verdict != VRN_VERDICT_COMMON) return 0;
  const char *log = VRN_G(debug_log);
  bool act = vrn_result_action(&res, 1) != 0;
  if (log != NULL && log[0] != '\0') {
    vrn_write_debug_log(log, 1, "VERDICT %s rule %u %s in %s", name, res.rule_id,
                        act && g.block ? "block" : "log", CUR_SCRIPT);
    vrn_print_params_new(name, log);
  }
  if (!act) return 0;
  if (g.block) return res.rule_id != 0 ? res.rule_id : 1;
  vrn_log("vrn: %s() in %s matched rule %u (logged, not refused)", name, CUR_SCRIPT, res.rule_id);
  return 0;
}

/* The handler of every hooked function. */
static ZEND_NAMED_FUNCTION(vrn_hooked_call) {
  zend_string *fname = execute_data->func->common.function_name;
  vrn_hook *h = g.handle >= 0 ? execute_data->func->internal_function.reserved[g.handle] : NULL;
  if (h == NULL && fname != NULL) h = zend_hash_find_ptr(&g.hooks, fname);
  if (UNEXPECTED(h == NULL)) {
    /* Cannot happen: every function given this handler has a record. */
    zend_throw_error(NULL, "vrn: no original handler for this function");
    return;
  }
  if (h->hooked && g.loaded) {
    uint32_t nargs = ZEND_CALL_NUM_ARGS(execute_data);
    uint32_t n = nargs < VRN_MAX_PARAMS ? nargs : VRN_MAX_PARAMS;
    vrn_free_func_params_new();
    for (uint32_t i = 0; i < n; i++) add_arg_param(ZEND_CALL_ARG(execute_data, i + 1));
    call_data cd;
    call_data_fill(&cd, h, execute_data, nargs);
    uint32_t rule = judge(h, ZSTR_VAL(fname), &cd);
    vrn_free_func_params_new(); /* the lent arguments go with the call */
    if (rule != 0) {
      php_error_docref(NULL, E_WARNING, "Call refused by rule %u", rule);
      RETURN_FALSE;
    }
  } else if (g.loaded) {
    vrn_queue_buffer_anyop();
  }
  h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* ---- include and require ----------------------------------------------------- */

/* The construct being compiled, or -1 when this is not an include. */
static int current_construct(void) {
  zend_execute_data *ex = EG(current_execute_data);
  if (ex == NULL || ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL ||
      ex->opline->opcode != ZEND_INCLUDE_OR_EVAL)
    return -1;
  switch (ex->opline->extended_value) {
    case ZEND_INCLUDE: return VRN_INCLUDE;
    case ZEND_INCLUDE_ONCE: return VRN_INCLUDE_ONCE;
    case ZEND_REQUIRE: return VRN_REQUIRE;
    case ZEND_REQUIRE_ONCE: return VRN_REQUIRE_ONCE;
    default: return -1;
  }
}

/* Ends a request that the request-init verdict refused. */
static ZEND_COLD void refuse_request(void) {
  uint32_t rule = g.refuse_request;
  g.refuse_pending = false;
  if (!g.web) {
    /* An error line and a non-zero exit. Not a fatal error: that path
     * leaks its message when it leaves the compiler. */
    zend_error(E_WARNING, "vrn: request refused by rule %u", rule);
    EG(exit_status) = 1;
    zend_bailout();
  }
  if (!SG(headers_sent)) {
    SG(sapi_headers).http_response_code = 403;
    sapi_add_header("Content-Type: text/plain", sizeof("Content-Type: text/plain") - 1, 1);
  }
  PHPWRITE("Forbidden\n", sizeof("Forbidden\n") - 1);
  zend_bailout();
}

static zend_op_array *vrn_compile_file(zend_file_handle *fh, int type) {
  if (UNEXPECTED(g.refuse_pending) && EG(current_execute_data) == NULL) refuse_request();
  int c;
  if (g.loaded && (c = current_construct()) >= 0 && g.constructs[c].hooked && fh->filename != NULL) {
    const vrn_hook *h = &g.constructs[c];
    zend_string *path = fh->filename;
    vrn_free_func_params_new();
    add_param(ZSTR_VAL(path), ZSTR_LEN(path));
    call_data cd;
    char *d = data_reserve(ZSTR_LEN(path));
    memcpy(d, ZSTR_VAL(path), ZSTR_LEN(path) + 1);
    cd.buf = d;
    cd.len = ZSTR_LEN(path);
    cd.lent = NULL;
    uint32_t rule = judge(h, construct_names[c], &cd);
    vrn_free_func_params_new();
    if (rule != 0) {
      php_error_docref(NULL, E_WARNING, "Call refused by rule %u", rule);
      /* A refused *_once file must not count as included. */
      if (fh->opened_path != NULL) zend_hash_del(&EG(included_files), fh->opened_path);
      if (c == VRN_REQUIRE || c == VRN_REQUIRE_ONCE)
        zend_message_dispatcher(ZMSG_FAILED_REQUIRE_FOPEN, ZSTR_VAL(path));
      return NULL;
    }
  }
  return g.orig_compile_file(fh, type);
}

/* ---- Request start ------------------------------------------------------------ */

static void set_current_script(void) {
  const char *p = SG(request_info).path_translated;
  char next[VRN_PATH_MAX];
  next[0] = '\0';
  if (p != NULL && p[0] != '\0') {
    char real[MAXPATHLEN];
    if (VCWD_REALPATH(p, real) != NULL)
      snprintf(next, sizeof next, "%s", real);
    else
      snprintf(next, sizeof next, "%s", p);
  }
  bool changed = strcmp(next, CUR_SCRIPT) != 0;
  if (changed) {
    g.script_slot = 1 - g.script_slot;
    memcpy(CUR_SCRIPT, next, sizeof next);
  }
  /* Forced: after a reload the whitelist entry must be looked up again. */
  vrn_set_cur_php_fname(CUR_SCRIPT[0] != '\0' ? CUR_SCRIPT : NULL, NULL, 1);
  /* The library's script-rule caches remember the last answer under the
   * last key. The new slot differs from that key, so these lookups fetch
   * the new script's answers and leave them cached under its key; a slot
   * used again later can then never meet an answer of another script. */
  if (changed && CUR_SCRIPT[0] != '\0') {
    vrn_get_script_rules(CUR_SCRIPT, CUR_SCRIPT);
    vrn_get_script_rules("*", CUR_SCRIPT);
  }
}

/* The server variables: the environment on the command line; under a web
 * server the request's own variables, which the SAPI does not put into the
 * process environment. */
static void fill_server_variables(void) {
  if (!g.web) {
    vrn_init_global_server();
    return;
  }
  vrn_clean_global_server();
  zend_is_auto_global_str(ZEND_STRL("_SERVER"));
  zval *server = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SERVER"));
  if (server == NULL || Z_TYPE_P(server) != IS_ARRAY) return;
  zend_string *key;
  zval *val;
  ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(server), key, val) {
    if (key == NULL || Z_TYPE_P(val) != IS_STRING) continue;
    if (vrn_env_filter_check(ZSTR_VAL(key), (uint32_t)ZSTR_LEN(key)) == NULL) continue;
    char entry[1100];
    snprintf(entry, sizeof entry, "%s=%s", ZSTR_VAL(key), Z_STRVAL_P(val));
    vrn_add_value_to_global_server(entry, (int)strlen(entry));
  }
  ZEND_HASH_FOREACH_END();
}

static void request_init_verdict(void) {
  check_result res;
  vrn_check_chain_rinit(&res, 0, 0, 0, CUR_SCRIPT);
  if (res.found == 0 || res.verdict != VRN_VERDICT_COMMON || vrn_result_action(&res, 1) == 0)
    return;
  const char *log = VRN_G(debug_log);
  if (log != NULL && log[0] != '\0')
    vrn_write_debug_log(log, 1, "VERDICT request_init rule %u %s in %s", res.rule_id,
                        g.block ? "block" : "log", CUR_SCRIPT);
  if (!g.block) {
    vrn_log("vrn: request to %s matched request-init rule %u (logged, not refused)", CUR_SCRIPT,
            res.rule_id);
    return;
  }
  vrn_log("vrn: request to %s refused by request-init rule %u", CUR_SCRIPT, res.rule_id);
  g.refuse_request = res.rule_id != 0 ? res.rule_id : 1;
  g.refuse_pending = true;
}

/* ---- Settings ------------------------------------------------------------------- */

/* A vrn.action that is neither block nor log, reported at module start. */
static char bad_action[64];

static ZEND_INI_MH(OnUpdateAction) {
  (void)entry;
  (void)mh_arg2;
  (void)mh_arg3;
  (void)stage;
  if (!zend_string_equals_literal(new_value, "block") && !zend_string_equals_literal(new_value, "log")) {
    snprintf(bad_action, sizeof bad_action, "%s", ZSTR_VAL(new_value));
    return FAILURE; /* the default (block) stays */
  }
  return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

/* System settings only: a script must not turn inspection off. */
PHP_INI_BEGIN()
STD_PHP_INI_ENTRY("vrn.data_dir", "", PHP_INI_SYSTEM, OnUpdateString, data_dir, zend_vrn_globals,
                  vrn_globals)
STD_PHP_INI_ENTRY("vrn.malware_dir", "", PHP_INI_SYSTEM, OnUpdateString, malware_dir,
                  zend_vrn_globals, vrn_globals)
STD_PHP_INI_BOOLEAN("vrn.exclusion", "1", PHP_INI_SYSTEM, OnUpdateBool, exclusion, zend_vrn_globals,
                    vrn_globals)
STD_PHP_INI_ENTRY("vrn.debug_log", "", PHP_INI_SYSTEM, OnUpdateString, debug_log, zend_vrn_globals,
                  vrn_globals)
STD_PHP_INI_BOOLEAN("vrn.counters", "0", PHP_INI_SYSTEM, OnUpdateBool, counters, zend_vrn_globals,
                    vrn_globals)
STD_PHP_INI_ENTRY("vrn.action", "block", PHP_INI_SYSTEM, OnUpdateAction, action, zend_vrn_globals,
                  vrn_globals)
STD_PHP_INI_ENTRY("vrn.reload_interval", "60", PHP_INI_SYSTEM, OnUpdateLong, reload_interval,
                  zend_vrn_globals, vrn_globals)
STD_PHP_INI_BOOLEAN("vrn.enabled", "1", PHP_INI_SYSTEM, OnUpdateBool, enabled, zend_vrn_globals,
                    vrn_globals)
PHP_INI_END()

static PHP_GINIT_FUNCTION(vrn) {
#if defined(COMPILE_DL_VRN) && defined(ZTS)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  memset(vrn_globals, 0, sizeof *vrn_globals);
}

static bool is_command_line_sapi(void) {
  const char *n = sapi_module.name;
  return n == NULL || strcmp(n, "cli") == 0 || strcmp(n, "phpdbg") == 0 || strcmp(n, "embed") == 0;
}

/* ---- Module and request lifecycle ------------------------------------------------ */

static PHP_MINIT_FUNCTION(vrn) {
  REGISTER_INI_ENTRIES();
  memset(&g, 0, sizeof g);
  g.in_use = -1;
  zend_hash_init(&g.hooks, 64, NULL, hook_dtor, 1);
  /* A hooked function keeps its record in a reserved slot, which spares the
   * name lookup on every call. */
  g.handle = zend_get_resource_handle("vrn");
  if (!VRN_G(enabled)) return SUCCESS;
  g.started = true;
  g.web = !is_command_line_sapi();
  g.block = VRN_G(action) == NULL || strcmp(VRN_G(action), "log") != 0;
  if (bad_action[0] != '\0')
    vrn_log("vrn: vrn.action must be block or log, not \"%s\"; block is used", bad_action);

  const char *dir = VRN_G(data_dir);
  if (dir == NULL || dir[0] == '\0') dir = VRN_DEFAULT_DATA_DIR;
  snprintf(g.data_dir, sizeof g.data_dir, "%s", dir);
  size_t dl = strlen(g.data_dir);
  while (dl > 1 && g.data_dir[dl - 1] == '/') g.data_dir[--dl] = '\0';
  if (vrn_set_data_directory(g.data_dir) != 0) {
    vrn_log("vrn: %s cannot be used as the data directory; inspection off", g.data_dir);
    g.started = false;
    return SUCCESS;
  }
  if (VRN_G(malware_dir) != NULL && VRN_G(malware_dir)[0] != '\0') {
    snprintf(g.malware_dir, sizeof g.malware_dir, "%s", VRN_G(malware_dir));
    vrn_set_malware_directory_config(g.malware_dir);
  }
  vrn_set_exclude_list_opt(VRN_G(exclusion) ? 1 : 0);
  if (VRN_G(exclusion)) vrn_load_exclude_list(NULL);
  if (VRN_G(counters)) vrn_counter_saver_set_active(1, 1);
  vrn_queue_buffer_init(0);

  rules_load();
  g.last_check = monotonic_now();
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(vrn) {
  if (g.compile_hooked && zend_compile_file == vrn_compile_file) zend_compile_file = g.orig_compile_file;
  g.compile_hooked = false;
  if (g.started) {
    rules_release();
    vrn_free_exclude_list();
    vrn_free_internal_config();
    vrn_set_malware_directory_config(NULL);
    vrn_free_func_params_new();
    vrn_clean_global_server();
    vrn_clear_prepared_buffer();
  }
  vrn_hook *h;
  ZEND_HASH_FOREACH_PTR(&g.hooks, h) {
    if (g.handle >= 0 && h->fn->reserved[g.handle] == h) h->fn->reserved[g.handle] = NULL;
  }
  ZEND_HASH_FOREACH_END();
  zend_hash_destroy(&g.hooks);
  if (g.data != NULL) pefree(g.data, 1);
  g.data = NULL;
  g.data_cap = 0;
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

static PHP_RINIT_FUNCTION(vrn) {
#if defined(COMPILE_DL_VRN) && defined(ZTS)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  if (!g.started) return SUCCESS;
  /* Installed here rather than at module start so that the hook sees every
   * compile, also when an opcode cache installed its own after us. */
  if (!g.compile_hooked) {
    g.orig_compile_file = zend_compile_file;
    zend_compile_file = vrn_compile_file;
    g.compile_hooked = true;
  }
  g.refuse_request = 0;
  g.refuse_pending = false;
  reload_check();
  if (VRN_G(counters)) vrn_counter_saver_reset();
  vrn_packets_stats_rinit();
  set_current_script();
  fill_server_variables();
  if (g.loaded) request_init_verdict();
  return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(vrn) {
  if (!g.started) return SUCCESS;
  const char *log = VRN_G(debug_log);
  if (VRN_G(counters) && log != NULL && log[0] != '\0') {
    int pos = 0;
    counter_slot *s;
    while ((s = vrn_counter_saver_iterate(&pos)) != NULL)
      vrn_write_debug_log(log, 1, "COUNTER %u %llu ns", s->id, (unsigned long long)s->total);
  }
  g.refuse_pending = false;
  vrn_free_func_params_new();
  vrn_clean_global_server();
  vrn_clear_prepared_buffer();
  if (g.data_cap > VRN_DATA_KEEP) {
    pefree(g.data, 1);
    g.data = NULL;
    g.data_cap = 0;
  }
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(vrn) {
  char buf[64];
  php_info_print_table_start();
  php_info_print_table_header(2, "vrn request inspection", g.loaded ? "on" : "off");
  php_info_print_table_row(2, "Version", PHP_VRN_VERSION);
  php_info_print_table_row(2, "Data directory", g.data_dir);
  php_info_print_table_row(2, "Mode", g.loaded ? (g.pd_mode ? "pd database" : "rules copy") : "none");
  snprintf(buf, sizeof buf, "%d", g.hooked_count);
  php_info_print_table_row(2, "Inspected functions", buf);
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

/* vrn_status(): array — the host's state, for administrators and tests. */
ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_vrn_status, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

static PHP_FUNCTION(vrn_status) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  add_assoc_bool(return_value, "enabled", g.started);
  add_assoc_bool(return_value, "active", g.loaded);
  add_assoc_string(return_value, "mode", g.loaded ? (g.pd_mode ? "pd" : "rules") : "none");
  add_assoc_string(return_value, "action", g.block ? "block" : "log");
  add_assoc_long(return_value, "sig", g.loaded ? (zend_long)vrn_get_current_db_sig() : 0);
  add_assoc_long(return_value, "hooked", g.hooked_count);
  add_assoc_string(return_value, "script", CUR_SCRIPT);
  add_assoc_string(return_value, "data_dir", g.data_dir);
  zval hooked;
  array_init(&hooked);
  vrn_hook *h;
  ZEND_HASH_FOREACH_PTR(&g.hooks, h) {
    if (h->hooked) add_next_index_str(&hooked, zend_string_copy(h->name));
  }
  ZEND_HASH_FOREACH_END();
  for (int c = 0; c < VRN_CONSTRUCTS; c++)
    if (g.constructs[c].hooked) add_next_index_string(&hooked, construct_names[c]);
  add_assoc_zval(return_value, "functions", &hooked);
  func_param_list *server = vrn_get_global_server();
  zval sv;
  array_init(&sv);
  for (func_param_node *n = server != NULL ? server->head : NULL; n != NULL; n = n->next)
    add_next_index_string(&sv, n->value != NULL ? n->value : "");
  add_assoc_zval(return_value, "server", &sv);
}

static const zend_function_entry vrn_functions[] = {
    ZEND_FE(vrn_status, arginfo_vrn_status) ZEND_FE_END};

zend_module_entry vrn_module_entry = {
    STANDARD_MODULE_HEADER,
    "vrn",
    vrn_functions,
    PHP_MINIT(vrn),
    PHP_MSHUTDOWN(vrn),
    PHP_RINIT(vrn),
    PHP_RSHUTDOWN(vrn),
    PHP_MINFO(vrn),
    PHP_VRN_VERSION,
    PHP_MODULE_GLOBALS(vrn),
    PHP_GINIT(vrn),
    NULL,
    NULL,
    STANDARD_MODULE_PROPERTIES_EX};

#ifdef COMPILE_DL_VRN
ZEND_GET_MODULE(vrn)
#endif
