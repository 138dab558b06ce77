/*
 * Log lines: one line in PHP's log for what an administrator must see,
 * copied into the library's debug log when one is set.
 *
 *   verdict lines  every verdict the host acts on or a rule asks to log
 *                  (refused, logged in log mode, internal rules), written
 *                  directly, so a call made under @ leaves its line too;
 *   load lines     each load and reload: what was loaded, or why not;
 *   other lines    inspection switched off or on, a refused setting.
 *
 * vrn.log_format chooses plain key=value lines or one JSON object a line;
 * README.md documents both. Every text taken from the request or the rules
 * is escaped, so a line can neither be split nor carry control bytes.
 */
#include "vrn_host.h"

#include "zend_exceptions.h"

#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SAPI.h"
#include "main/php_open_temporary_file.h"
#include "ext/standard/php_smart_string.h"

/* Longest part of a parameter a verdict line shows. */
#define VRN_SUBJECT_MAX 256
/* Longest info text shown. */
#define VRN_INFO_MAX 512

/* ---- Where a line goes ---------------------------------------------------- */

/* PHP's error log. The root parent of a web server's workers (Apache with
 * mod_php, php-fpm's master), at module start, never creates that file:
 * created by root it could not be written by the workers afterwards, whose
 * lines would then go elsewhere. Its lines go to the server's own log
 * instead. */
static void write_line(const char *msg) {
  const char *el = PG(error_log);
  if (vrn_host.web && php_during_module_startup() && geteuid() == 0 && el != NULL &&
      el[0] != '\0' && strcmp(el, "syslog") != 0 && access(el, F_OK) != 0 &&
      sapi_module.log_message != NULL) {
    sapi_module.log_message(msg, LOG_NOTICE);
    return;
  }
  php_log_err(msg);
}

static void write_debug(const char *msg) {
  if (VRN_G(debug_log) != NULL && VRN_G(debug_log)[0] != '\0')
    vrn_write_debug_log(VRN_G(debug_log), 1, "%s", msg);
}

/* ---- Line building ---------------------------------------------------------- */

static bool json_lines(void) {
  const char *f = VRN_G(log_format);
  return f != NULL && strcmp(f, "json") == 0;
}

/* Appends `len` bytes escaped: quote and backslash with a backslash, every
 * byte outside printable ASCII as \xHH (text) or \u00HH (JSON). */
static void put_escaped(smart_string *s, const char *p, size_t len, bool json) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)p[i];
    if (c == '"' || c == '\\') {
      smart_string_appendc(s, '\\');
      smart_string_appendc(s, (char)c);
    } else if (c < 0x20 || c >= 0x7f) {
      smart_string_appendl(s, json ? "\\u00" : "\\x", json ? 4 : 2);
      smart_string_appendc(s, hex[c >> 4]);
      smart_string_appendc(s, hex[c & 15]);
    } else {
      smart_string_appendc(s, (char)c);
    }
  }
}

/* A field: ` key="value"` (text) or `,"key":"value"` (JSON); the first
 * field of a JSON line opens the object. */
static void put_key(smart_string *s, const char *key, bool json) {
  if (json) {
    smart_string_appendc(s, s->len == 0 ? '{' : ',');
    smart_string_appendc(s, '"');
    smart_string_appends(s, key);
    smart_string_appendl(s, "\":", 2);
  } else {
    smart_string_appendc(s, ' ');
    smart_string_appends(s, key);
    smart_string_appendc(s, '=');
  }
}

static void put_str(smart_string *s, const char *key, const char *p, size_t len, bool json) {
  put_key(s, key, json);
  smart_string_appendc(s, '"');
  put_escaped(s, p, len, json);
  smart_string_appendc(s, '"');
}

static void put_num(smart_string *s, const char *key, long long v, bool json) {
  put_key(s, key, json);
  smart_string_append_long(s, v);
}

/* A word: bare in text lines, a string in JSON. */
static void put_word(smart_string *s, const char *key, const char *w, bool json) {
  if (json) {
    put_str(s, key, w, strlen(w), json);
    return;
  }
  put_key(s, key, json);
  smart_string_appends(s, w);
}

/* Starts a line: "vrn:" and the time (text), or {"vrn":EVENT,"time":...}. */
static void line_start(smart_string *s, const char *event, bool json) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  struct tm tm;
  time_t t = tv.tv_sec;
  gmtime_r(&t, &tm);
  char when[40];
  snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000));
  if (json) {
    put_str(s, "vrn", event, strlen(event), json);
    put_str(s, "time", when, strlen(when), json);
  } else {
    smart_string_appendl(s, "vrn:", 4);
    put_word(s, "time", when, json);
    put_word(s, "event", event, json);
  }
}

static void line_end(smart_string *s, bool json) {
  if (json) smart_string_appendc(s, '}');
  smart_string_0(s);
  write_line(s->c);
  write_debug(s->c);
  smart_string_free(s);
}

/* One line in PHP's log (and in the debug log when one is set). */
void vrn_log(const char *fmt, ...) {
  char *msg = NULL;
  va_list ap;
  va_start(ap, fmt);
  vspprintf(&msg, 0, fmt, ap);
  va_end(ap);
  if (msg == NULL) return;
  if (json_lines()) {
    /* The same line as a JSON object: {"vrn":"message",...,"text":...}. */
    smart_string s = {0};
    line_start(&s, "message", true);
    const char *text = strncmp(msg, "vrn: ", 5) == 0 ? msg + 5 : msg;
    put_str(&s, "text", text, strlen(text), true);
    line_end(&s, true);
  } else {
    write_line(msg);
    write_debug(msg);
  }
  efree(msg);
}

/* ---- Rule info text ----------------------------------------------------------- */

/* The address ranges mapped from the pd database at its load. Only a pd
 * database rule's info is text (a rules-copy rule's info is an opaque
 * word), and it is read only inside these ranges, never past their end. */
#define VRN_MAPS_MAX 8
static struct {
  int count;
  uintptr_t start[VRN_MAPS_MAX], end[VRN_MAPS_MAX];
} pd_maps;

void vrn_log_note_mapping(const char *path) {
  pd_maps.count = 0;
  if (path == NULL || path[0] == '\0') return;
  /* The mappings list names files by their real path. */
  char real[PATH_MAX];
  if (realpath(path, real) != NULL) path = real;
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == NULL) return;
  char line[VRN_PATH_MAX + 128];
  size_t plen = strlen(path);
  while (fgets(line, sizeof line, f) != NULL && pd_maps.count < VRN_MAPS_MAX) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == ' ')) line[--n] = '\0';
    if (n <= plen || strcmp(line + n - plen, path) != 0 || line[n - plen - 1] != ' ') continue;
    unsigned long a, b;
    if (sscanf(line, "%lx-%lx", &a, &b) != 2 || b <= a) continue;
    pd_maps.start[pd_maps.count] = (uintptr_t)a;
    pd_maps.end[pd_maps.count] = (uintptr_t)b;
    pd_maps.count++;
  }
  fclose(f);
}

/* The info text of a verdict (length in *len), or null when it has none. */
static const char *rule_info(const check_result *res, size_t *len) {
  uintptr_t p = (uintptr_t)res->rule_info;
  if (p == 0 || !vrn_host.pd_mode) return NULL;
  for (int i = 0; i < pd_maps.count; i++) {
    if (p < pd_maps.start[i] || p >= pd_maps.end[i]) continue;
    size_t room = pd_maps.end[i] - p;
    const char *t = (const char *)p;
    const char *z = memchr(t, '\0', room < VRN_INFO_MAX ? room : VRN_INFO_MAX);
    *len = z != NULL ? (size_t)(z - t) : (room < VRN_INFO_MAX ? room : VRN_INFO_MAX);
    return *len > 0 ? t : NULL;
  }
  return NULL;
}

/* ---- Verdict lines ---------------------------------------------------------------- */

/* The info of the last verdict line, for the warning that follows it. */
static char last_info[VRN_INFO_MAX * 4 + 1];
static uint32_t last_rule;

/* A member of $_SERVER, or null. */
static zval *server_var(const char *name, size_t len) {
  if (!vrn_host.web) return NULL;
  zval *server = zend_hash_str_find(&EG(symbol_table), ZEND_STRL("_SERVER"));
  if (server == NULL || Z_TYPE_P(server) != IS_ARRAY) return NULL;
  zval *v = zend_hash_str_find(Z_ARRVAL_P(server), name, len);
  return v != NULL && Z_TYPE_P(v) == IS_STRING ? v : NULL;
}

void vrn_log_verdict(const char *verdict, const char *func, const check_result *res,
                     size_t data_len) {
  bool json = json_lines();
  smart_string s = {0};
  line_start(&s, "verdict", json);
  put_word(&s, "verdict", verdict, json);
  put_num(&s, "rule", res->rule_id, json);
  size_t info_len = 0;
  const char *info = rule_info(res, &info_len);
  last_rule = res->rule_id;
  last_info[0] = '\0';
  if (info != NULL) {
    put_str(&s, "info", info, info_len, json);
    smart_string w = {0};
    put_escaped(&w, info, info_len, false);
    smart_string_0(&w);
    snprintf(last_info, sizeof last_info, "%s", w.c != NULL ? w.c : "");
    smart_string_free(&w);
  }
  put_word(&s, "func", func, json);
  put_str(&s, "script", CUR_SCRIPT, strlen(CUR_SCRIPT), json);
  if (EG(current_execute_data) != NULL && zend_is_executing()) {
    const char *file = zend_get_executed_filename();
    put_str(&s, "file", file, strlen(file), json);
    put_num(&s, "line", (long long)zend_get_executed_lineno(), json);
  }
  zval *uri = server_var(ZEND_STRL("REQUEST_URI"));
  if (uri != NULL) put_str(&s, "uri", Z_STRVAL_P(uri), Z_STRLEN_P(uri), json);
  zval *client = server_var(ZEND_STRL("REMOTE_ADDR"));
  if (client != NULL) put_str(&s, "client", Z_STRVAL_P(client), Z_STRLEN_P(client), json);
  /* The judged path or parameter 0, as the parameter table holds it. */
  int idx = 0, plen = 0;
  const char *p = vrn_get_params_new_numb() > 0 ? vrn_get_params_index_new(&idx, &plen) : NULL;
  if (p != NULL && plen >= 0) {
    put_str(&s, "subject", p, (size_t)plen < VRN_SUBJECT_MAX ? (size_t)plen : VRN_SUBJECT_MAX,
            json);
    put_num(&s, "subject_len", plen, json);
  }
  put_num(&s, "len", (long long)data_len, json);
  bool limit = vrn_last_check_limit_hit() != 0;
  if (json) {
    put_key(&s, "limit", json);
    smart_string_appends(&s, limit ? "true" : "false");
  } else {
    put_word(&s, "limit", limit ? "yes" : "no", json);
  }
  line_end(&s, json);
}

void vrn_warn_refused(uint32_t rule) {
  if (rule == last_rule && last_info[0] != '\0')
    php_error_docref(NULL, E_WARNING, "Call refused by rule %u (%s)", rule, last_info);
  else
    php_error_docref(NULL, E_WARNING, "Call refused by rule %u", rule);
}

void vrn_throw_refused(uint32_t rule) {
  if (rule == last_rule && last_info[0] != '\0')
    zend_throw_error(NULL, "Code refused by rule %u (%s)", rule, last_info);
  else
    zend_throw_error(NULL, "Code refused by rule %u", rule);
}

/* ---- Load lines ------------------------------------------------------------------ */

/* Under plain CGI every request is a process of its own that starts the
 * module and loads the rules again, so its load line, or a load failure,
 * would repeat on every request. There a load line is written only when it
 * differs from the last one this user's CGI processes wrote for the data
 * directory, which is kept in a small file of the temporary directory. */
static bool one_process_per_request(void) {
  const char *n = sapi_module.name;
  return n != NULL && strcmp(n, "cgi-fcgi") == 0 && getenv("GATEWAY_INTERFACE") != NULL &&
         php_during_module_startup();
}

/* True when `key` is what the last CGI process wrote (the line is then
 * left out); otherwise `key` is stored. Any trouble with the file: false,
 * so the line is written. */
static bool written_before(const char *key) {
  zend_ulong h = zend_inline_hash_func(vrn_host.data_dir, strlen(vrn_host.data_dir));
  char path[VRN_PATH_MAX];
  snprintf(path, sizeof path, "%s/vrn-cgi-%u-%lx", php_get_temporary_directory(),
           (unsigned)geteuid(), (unsigned long)h);
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  char was[1024];
  size_t klen = strlen(key);
  bool same = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    ssize_t n = pread(fd, was, sizeof was, 0);
    same = n >= 0 && (size_t)n == klen && memcmp(was, key, klen) == 0;
    if (!same && ftruncate(fd, 0) == 0 && pwrite(fd, key, klen, 0) != (ssize_t)klen) same = false;
  }
  close(fd);
  return same;
}

/* A load line's key: the line without its time. */
static bool startup_line_repeats(const smart_string *s) {
  if (!one_process_per_request() || s->c == NULL) return false;
  const char *t = strstr(s->c, "time");
  const char *rest = t != NULL ? strchr(t, ' ') : NULL;
  if (rest == NULL) rest = t != NULL ? strchr(t, ',') : NULL;
  return written_before(rest != NULL ? rest : s->c);
}

static void load_line_end(smart_string *s, bool json) {
  if (json) smart_string_appendc(s, '}');
  smart_string_0(s);
  if (!startup_line_repeats(s)) {
    write_line(s->c);
    write_debug(s->c);
  }
  smart_string_free(s);
}

void vrn_log_load(const char *event, int functions) {
  bool json = json_lines();
  smart_string s = {0};
  line_start(&s, event, json);
  put_str(&s, "data_dir", vrn_host.data_dir, strlen(vrn_host.data_dir), json);
  put_num(&s, "sig", (long long)vrn_get_current_db_sig(), json);
  put_word(&s, "mode", vrn_host.pd_mode ? "pd" : "rules", json);
  const char *file = vrn_get_current_db_path();
  if (file != NULL && file[0] != '\0') put_str(&s, "file", file, strlen(file), json);
  put_num(&s, "rules", (long long)vrn_get_rule_count(), json);
  put_num(&s, "functions", functions, json);
  load_line_end(&s, json);
}

void vrn_log_load_failed(const char *event, const char *reason) {
  bool json = json_lines();
  smart_string s = {0};
  line_start(&s, event, json);
  put_str(&s, "data_dir", vrn_host.data_dir, strlen(vrn_host.data_dir), json);
  put_str(&s, "reason", reason, strlen(reason), json);
  put_word(&s, "inspection", "off", json);
  load_line_end(&s, json);
}
