/*
 * Module and settings: the php.ini entries, the module and request phases,
 * what request start sets (the current script, the server variables, the
 * request-init verdict) and vrn_status().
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
 *
 * Nothing here may stop PHP from serving: a missing data directory, no rules
 * or a damaged file leave inspection off with one line in PHP's log.
 */
#include "vrn_host.h"

#include <stdarg.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "php_ini.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_extensions.h"

ZEND_DECLARE_MODULE_GLOBALS(vrn)

vrn_host_state vrn_host;

/* The library's data directory when vrn.data_dir is empty. */
#define VRN_DEFAULT_DATA_DIR "/usr/share/vrn-php-opts"

/* Ends a request that the request-init verdict refused. */
ZEND_COLD void refuse_request(void) {
  uint32_t rule = vrn_host.refuse_request;
  vrn_host.refuse_pending = false;
  if (!vrn_host.web) {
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
    vrn_host.script_slot = 1 - vrn_host.script_slot;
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
  if (!vrn_host.web) {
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
  vrn_free_func_params_new();
  vrn_check_chain_rinit(&res, 0, 0, 0, CUR_SCRIPT);
  if (res.found == 0 ||
      (res.verdict != VRN_VERDICT_COMMON && res.verdict != VRN_VERDICT_INTERNAL))
    return;
  bool act = vrn_result_action(&res, 1) != 0;
  bool refuse = act && vrn_host.block;
  const char *log = VRN_G(debug_log);
  if (log != NULL && log[0] != '\0')
    vrn_write_debug_log(log, 1, "VERDICT request_init rule %u %s in %s", res.rule_id,
                        refuse ? "block" : "log", CUR_SCRIPT);
  vrn_log_verdict(!act ? "internal" : refuse ? "refused" : "logged", "request", &res, 0);
  if (!refuse) return;
  vrn_host.refuse_request = res.rule_id != 0 ? res.rule_id : 1;
  vrn_host.refuse_pending = true;
}

/* ---- Settings ------------------------------------------------------------------- */

/* Settings are read where they take effect, so that a value set for a
 * directory or a virtual host (Apache's php_admin_value and
 * php_admin_flag, a php-fpm pool's php_admin_value) is honoured:
 *   at request start  vrn.enabled (off only: inspection that was off at
 *                     module start cannot be switched on for one request),
 *                     vrn.action;
 *   at each use       vrn.log_format, vrn.debug_log, vrn.reload_interval;
 *   at module start   vrn.data_dir, vrn.malware_dir, vrn.exclusion,
 *                     vrn.counters, vrn.rules_owner: the rules and the library's settings
 *                     belong to the process, so another value set later is
 *                     refused with a log line rather than accepted and
 *                     ignored.
 * Every entry stays system-level: neither a script (ini_set) nor a
 * .user.ini or .htaccess php_value may change it. */

/* A vrn.action or vrn.log_format refused at module start, reported then. */
static char bad_setting[160];

/* Whether a change is made after module start: a request's or a worker's
 * own value (not the restore at its end). */
static bool after_start(int stage) {
  return stage == ZEND_INI_STAGE_ACTIVATE || stage == ZEND_INI_STAGE_RUNTIME ||
         stage == ZEND_INI_STAGE_HTACCESS;
}

/* Refusal lines of values set after module start. A worker's own values
 * (a php-fpm pool's) are set before its first request, possibly before the
 * pool's own error_log: their lines wait for that request. A directory's
 * value comes again with every request: its line is written once. */
#define VRN_PENDING 4
static char pending[VRN_PENDING][sizeof bad_setting];
static int pending_count;
static char last_refused[sizeof bad_setting];

static void setting_refused(const char *msg) {
  if (strcmp(msg, last_refused) == 0) return;
  for (int i = 0; i < pending_count; i++)
    if (strcmp(pending[i], msg) == 0) return;
  if (!vrn_host.in_request) {
    if (pending_count < VRN_PENDING) snprintf(pending[pending_count++], sizeof pending[0], "%s", msg);
    return;
  }
  snprintf(last_refused, sizeof last_refused, "%s", msg);
  vrn_log("vrn: %s", msg);
}

static void flush_refused(void) {
  int n = pending_count;
  pending_count = 0;
  for (int i = 0; i < n; i++) setting_refused(pending[i]);
}

/* A value refused: reported when it comes after module start, at module
 * start otherwise (the log is not ready while the entries are registered). */
static void refuse_setting(int stage, const char *fmt, ...) ZEND_ATTRIBUTE_FORMAT(printf, 2, 3);
static void refuse_setting(int stage, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char msg[sizeof bad_setting];
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (after_start(stage))
    setting_refused(msg);
  else
    snprintf(bad_setting, sizeof bad_setting, "%s", msg);
}

static ZEND_INI_MH(OnUpdateAction) {
  if (!zend_string_equals_literal(new_value, "block") &&
      !zend_string_equals_literal(new_value, "log")) {
    refuse_setting(stage, "vrn.action must be block or log, not \"%.64s\"; %s is used",
                   ZSTR_VAL(new_value), VRN_G(action) != NULL ? VRN_G(action) : "block");
    return FAILURE; /* the value before stays (the default: block) */
  }
  return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

static ZEND_INI_MH(OnUpdateLogFormat) {
  if (!zend_string_equals_literal(new_value, "text") &&
      !zend_string_equals_literal(new_value, "json")) {
    refuse_setting(stage, "vrn.log_format must be text or json, not \"%.64s\"; %s is used",
                   ZSTR_VAL(new_value), VRN_G(log_format) != NULL ? VRN_G(log_format) : "text");
    return FAILURE;
  }
  return OnUpdateString(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

static ZEND_INI_MH(OnUpdateEnabled) {
  if (after_start(stage) && !vrn_host.started && zend_ini_parse_bool(new_value)) {
    refuse_setting(stage, "vrn.enabled cannot switch inspection on after start-up (it was off "
                          "then); the value is refused");
    return FAILURE;
  }
  return OnUpdateBool(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
}

/* A setting fixed at module start: a different value later is refused. */
static ZEND_INI_MH(OnUpdateFixed) {
  if (after_start(stage) && vrn_host.started && entry->value != NULL &&
      !zend_string_equals(entry->value, new_value)) {
    refuse_setting(stage, "%s cannot change after start-up (\"%.60s\" is kept, \"%.60s\" refused)",
                   ZSTR_VAL(entry->name), ZSTR_VAL(entry->value), ZSTR_VAL(new_value));
    return FAILURE;
  }
  return ((ZEND_INI_MH((*)))mh_arg3)(entry, new_value, mh_arg1, mh_arg2, NULL, stage);
}

#define VRN_FIXED_ENTRY(name, def, update, field)                                          \
  ZEND_INI_ENTRY3_EX(name, def, PHP_INI_SYSTEM, OnUpdateFixed,                              \
                     (void *)XtOffsetOf(zend_vrn_globals, field), (void *)&vrn_globals,     \
                     (void *)update, NULL)

/* System settings only: a script must not turn inspection off. */
PHP_INI_BEGIN()
VRN_FIXED_ENTRY("vrn.data_dir", "", OnUpdateString, data_dir)
VRN_FIXED_ENTRY("vrn.malware_dir", "", OnUpdateString, malware_dir)
VRN_FIXED_ENTRY("vrn.exclusion", "1", OnUpdateBool, exclusion)
VRN_FIXED_ENTRY("vrn.counters", "0", OnUpdateBool, counters)
STD_PHP_INI_ENTRY("vrn.debug_log", "", PHP_INI_SYSTEM, OnUpdateString, debug_log, zend_vrn_globals,
                  vrn_globals)
STD_PHP_INI_ENTRY("vrn.action", "block", PHP_INI_SYSTEM, OnUpdateAction, action, zend_vrn_globals,
                  vrn_globals)
STD_PHP_INI_ENTRY("vrn.log_format", "text", PHP_INI_SYSTEM, OnUpdateLogFormat, log_format,
                  zend_vrn_globals, vrn_globals)
STD_PHP_INI_ENTRY("vrn.reload_interval", "60", PHP_INI_SYSTEM, OnUpdateLong, reload_interval,
                  zend_vrn_globals, vrn_globals)
STD_PHP_INI_BOOLEAN("vrn.enabled", "1", PHP_INI_SYSTEM, OnUpdateEnabled, enabled, zend_vrn_globals,
                    vrn_globals)
VRN_FIXED_ENTRY("vrn.rules_owner", "", OnUpdateString, rules_owner)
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

/* Code run through FFI calls C directly: nothing of it passes the host. */
static void ffi_warning(void) {
  zval *v = cfg_get_entry("ffi.enable", sizeof("ffi.enable") - 1);
  const char *s = NULL;
  if (v != NULL && Z_TYPE_P(v) == IS_STRING) s = Z_STRVAL_P(v);
  if (s == NULL) s = zend_ini_string_ex("ffi.enable", sizeof("ffi.enable") - 1, 0, NULL);
  if (s == NULL) return;
  if (strcasecmp(s, "1") == 0 || strcasecmp(s, "on") == 0 || strcasecmp(s, "true") == 0 ||
      strcasecmp(s, "yes") == 0)
    vrn_log("vrn: ffi.enable is on: what scripts do through FFI is not inspected");
}

/* vrn.rules_owner: a user name or uid trusted to own the rules beside root.
 * An unknown user leaves inspection off (one log line). */
static bool rules_owner_setting(void) {
  const char *o = VRN_G(rules_owner);
  vrn_host.owner_set = false;
  if (o == NULL || o[0] == '\0') return true;
  struct passwd *pw = getpwnam(o);
  if (pw != NULL) {
    vrn_host.owner = pw->pw_uid;
  } else {
    char *end = NULL;
    unsigned long u = strtoul(o, &end, 10);
    if (end == o || *end != '\0') {
      vrn_log("vrn: vrn.rules_owner names no user (\"%s\"); inspection off", o);
      return false;
    }
    vrn_host.owner = (uid_t)u;
  }
  vrn_host.owner_set = true;
  return true;
}

/* ---- Module and request lifecycle ------------------------------------------------ */

static PHP_MINIT_FUNCTION(vrn) {
  REGISTER_INI_ENTRIES();
  memset(&vrn_host, 0, sizeof vrn_host);
  vrn_host.in_use = -1;
  zend_hash_init(&vrn_host.hooks, 64, NULL, hook_dtor, 1);
  /* A hooked function keeps its record in a reserved slot, which spares the
   * name lookup on every call. */
  vrn_host.handle = zend_get_resource_handle("vrn");
  vrn_host.block = VRN_G(action) == NULL || strcmp(VRN_G(action), "log") != 0;
  if (!VRN_G(enabled)) return SUCCESS;
  vrn_host.started = true;
  vrn_host.request_on = true;
  vrn_host.web = !is_command_line_sapi();
  if (bad_setting[0] != '\0') vrn_log("vrn: %s", bad_setting);

  ffi_warning();
  if (!rules_owner_setting()) {
    vrn_host.started = false;
    return SUCCESS;
  }

  const char *dir = VRN_G(data_dir);
  if (dir == NULL || dir[0] == '\0') dir = VRN_DEFAULT_DATA_DIR;
  snprintf(vrn_host.data_dir, sizeof vrn_host.data_dir, "%s", dir);
  size_t dl = strlen(vrn_host.data_dir);
  while (dl > 1 && vrn_host.data_dir[dl - 1] == '/') vrn_host.data_dir[--dl] = '\0';
  if (vrn_set_data_directory(vrn_host.data_dir) != 0) {
    vrn_log("vrn: %s cannot be used as the data directory; inspection off", vrn_host.data_dir);
    vrn_host.started = false;
    return SUCCESS;
  }
  if (VRN_G(malware_dir) != NULL && VRN_G(malware_dir)[0] != '\0') {
    snprintf(vrn_host.malware_dir, sizeof vrn_host.malware_dir, "%s", VRN_G(malware_dir));
    vrn_set_malware_directory_config(vrn_host.malware_dir);
  }
  vrn_set_exclude_list_opt(VRN_G(exclusion) ? 1 : 0);
  if (VRN_G(exclusion)) vrn_load_exclude_list(NULL);
  if (VRN_G(counters)) vrn_counter_saver_set_active(1, 1);
  vrn_queue_buffer_init(0);

  vrn_streams_startup();
  rules_load(false);
  vrn_host.last_check = monotonic_now();
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(vrn) {
  dl_guard_remove();
  if (vrn_host.compile_hooked && zend_compile_file == vrn_compile_file)
    zend_compile_file = vrn_host.orig_compile_file;
  vrn_host.compile_hooked = false;
  vrn_eval_hook_remove();
  if (vrn_host.started) {
    rules_release();
    vrn_streams_shutdown();
    vrn_free_exclude_list();
    vrn_free_internal_config();
    vrn_set_malware_directory_config(NULL);
    vrn_free_func_params_new();
    vrn_clean_global_server();
    vrn_clear_prepared_buffer();
  }
  vrn_hook *h;
  ZEND_HASH_FOREACH_PTR(&vrn_host.hooks, h) {
    if (vrn_host.handle >= 0 && h->fn->reserved[vrn_host.handle] == h)
      h->fn->reserved[vrn_host.handle] = NULL;
  }
  ZEND_HASH_FOREACH_END();
  zend_hash_destroy(&vrn_host.hooks);
  if (vrn_host.data != NULL) pefree(vrn_host.data, 1);
  vrn_host.data = NULL;
  vrn_host.data_cap = 0;
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

static PHP_RINIT_FUNCTION(vrn) {
#if defined(COMPILE_DL_VRN) && defined(ZTS)
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  vrn_host.in_request = true;
  if (pending_count > 0) flush_refused();
  if (!vrn_host.started) return SUCCESS;
  /* Installed here rather than at module start so that the hook sees every
   * compile, also when an opcode cache installed its own after us. */
  if (!vrn_host.compile_hooked) {
    vrn_host.orig_compile_file = zend_compile_file;
    zend_compile_file = vrn_compile_file;
    vrn_host.compile_hooked = true;
    /* dl() of the command line is registered after the modules start. */
    dl_guard_install();
  }
  vrn_host.refuse_request = 0;
  vrn_host.refuse_pending = false;
  reload_check();
  vrn_eval_hook_sync();
  /* This request's own settings (a directory's or a virtual host's). */
  vrn_host.request_on = VRN_G(enabled);
  vrn_host.block = VRN_G(action) == NULL || strcmp(VRN_G(action), "log") != 0;
  if (!vrn_host.request_on) return SUCCESS;
  if (VRN_G(counters)) vrn_counter_saver_reset();
  vrn_packets_stats_rinit();
  set_current_script();
  fill_server_variables();
  if (vrn_host.loaded) request_init_verdict();
  return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(vrn) {
  vrn_host.in_request = false;
  if (!vrn_host.started) return SUCCESS;
  const char *log = VRN_G(debug_log);
  if (VRN_G(counters) && log != NULL && log[0] != '\0') {
    int pos = 0;
    counter_slot *s;
    while ((s = vrn_counter_saver_iterate(&pos)) != NULL)
      vrn_write_debug_log(log, 1, "COUNTER %u %llu ns", s->id, (unsigned long long)s->total);
  }
  vrn_host.refuse_pending = false;
  vrn_args_request_end();
  vrn_free_func_params_new();
  vrn_clean_global_server();
  vrn_clear_prepared_buffer();
  if (vrn_host.data_cap > VRN_DATA_KEEP) {
    pefree(vrn_host.data, 1);
    vrn_host.data = NULL;
    vrn_host.data_cap = 0;
  }
  return SUCCESS;
}

static PHP_MINFO_FUNCTION(vrn) {
  char buf[64];
  php_info_print_table_start();
  php_info_print_table_header(2, "vrn request inspection", vrn_host.loaded ? "on" : "off");
  php_info_print_table_row(2, "Version", PHP_VRN_VERSION);
  php_info_print_table_row(2, "Data directory", vrn_host.data_dir);
  php_info_print_table_row(
      2, "Mode", vrn_host.loaded ? (vrn_host.pd_mode ? "pd database" : "rules copy") : "none");
  snprintf(buf, sizeof buf, "%d", vrn_host.hooked_count);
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
  add_assoc_bool(return_value, "enabled", vrn_host.started && vrn_host.request_on);
  add_assoc_bool(return_value, "active", vrn_host.loaded);
  add_assoc_string(return_value, "mode",
                   vrn_host.loaded ? (vrn_host.pd_mode ? "pd" : "rules") : "none");
  add_assoc_string(return_value, "action", vrn_host.block ? "block" : "log");
  add_assoc_long(return_value, "sig", vrn_host.loaded ? (zend_long)vrn_get_current_db_sig() : 0);
  add_assoc_long(return_value, "hooked", vrn_host.hooked_count);
  add_assoc_string(return_value, "script", CUR_SCRIPT);
  add_assoc_string(return_value, "data_dir", vrn_host.data_dir);
  zval hooked;
  array_init(&hooked);
  vrn_hook *h;
  ZEND_HASH_FOREACH_PTR(&vrn_host.hooks, h) {
    if (h->hooked) add_next_index_str(&hooked, zend_string_copy(h->name));
  }
  ZEND_HASH_FOREACH_END();
  for (int c = 0; c < VRN_CONSTRUCTS; c++)
    if (vrn_host.constructs[c].hooked) add_next_index_string(&hooked, vrn_construct_names[c]);
  vrn_streams_list(&hooked);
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
