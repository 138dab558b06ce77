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
  vrn_check_chain_rinit(&res, 0, 0, 0, CUR_SCRIPT);
  if (res.found == 0 || res.verdict != VRN_VERDICT_COMMON || vrn_result_action(&res, 1) == 0)
    return;
  const char *log = VRN_G(debug_log);
  if (log != NULL && log[0] != '\0')
    vrn_write_debug_log(log, 1, "VERDICT request_init rule %u %s in %s", res.rule_id,
                        vrn_host.block ? "block" : "log", CUR_SCRIPT);
  if (!vrn_host.block) {
    vrn_log("vrn: request to %s matched request-init rule %u (logged, not refused)", CUR_SCRIPT,
            res.rule_id);
    return;
  }
  vrn_log("vrn: request to %s refused by request-init rule %u", CUR_SCRIPT, res.rule_id);
  vrn_host.refuse_request = res.rule_id != 0 ? res.rule_id : 1;
  vrn_host.refuse_pending = true;
}

/* ---- Settings ------------------------------------------------------------------- */

/* A vrn.action that is neither block nor log, reported at module start. */
static char bad_action[64];

static ZEND_INI_MH(OnUpdateAction) {
  (void)entry;
  (void)mh_arg2;
  (void)mh_arg3;
  (void)stage;
  if (!zend_string_equals_literal(new_value, "block") &&
      !zend_string_equals_literal(new_value, "log")) {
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
STD_PHP_INI_ENTRY("vrn.rules_owner", "", PHP_INI_SYSTEM, OnUpdateString, rules_owner,
                  zend_vrn_globals, vrn_globals)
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
  if (!VRN_G(enabled)) return SUCCESS;
  vrn_host.started = true;
  vrn_host.web = !is_command_line_sapi();
  vrn_host.block = VRN_G(action) == NULL || strcmp(VRN_G(action), "log") != 0;
  if (bad_action[0] != '\0')
    vrn_log("vrn: vrn.action must be block or log, not \"%s\"; block is used", bad_action);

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
  rules_load();
  vrn_host.last_check = monotonic_now();
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(vrn) {
  dl_guard_remove();
  if (vrn_host.compile_hooked && zend_compile_file == vrn_compile_file)
    zend_compile_file = vrn_host.orig_compile_file;
  vrn_host.compile_hooked = false;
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
  if (VRN_G(counters)) vrn_counter_saver_reset();
  vrn_packets_stats_rinit();
  set_current_script();
  fill_server_variables();
  if (vrn_host.loaded) request_init_verdict();
  return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(vrn) {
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
  add_assoc_bool(return_value, "enabled", vrn_host.started);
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
