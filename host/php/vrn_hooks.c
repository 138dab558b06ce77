/*
 * Function hooks: every internal function the loaded rules inspect gets
 * vrn_hooked_call as its handler (the original is kept in its record and
 * called when the verdict allows); the verdict of one call is asked here and
 * a refused call fails with a warning and false. The call's parameters and
 * data are made in vrn_args.c.
 */
#include "vrn_host.h"

#include <string.h>

#include "zend_exceptions.h"
#include "main/php_streams.h"

const char *const vrn_construct_names[VRN_CONSTRUCTS] = {"include", "include_once", "require",
                                                         "require_once", "eval"};

void hook_dtor(zval *zv) { pefree(Z_PTR_P(zv), 1); }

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
void on_function(const char *name, const char *descriptor, int hooked, int second,
                        const pd_func_entry *entry) {
  (void)descriptor;
  (void)second;
  if (name == NULL || (hooked == 0 && entry == NULL)) return;
  for (int c = 0; c < VRN_CONSTRUCTS; c++) {
    if (strcmp(name, vrn_construct_names[c]) == 0) {
      vrn_hook *h = &vrn_host.constructs[c];
      h->entry = entry;
      h->code = entry_code(name, entry);
      if (!h->hooked) vrn_host.hooked_count++;
      h->hooked = true;
      return;
    }
  }
  if (vrn_streams_claim(name, entry, entry_code(name, entry))) return;
  size_t len = strlen(name);
  char *lc = zend_str_tolower_dup(name, len);
  zend_function *f = zend_hash_str_find_ptr(CG(function_table), lc, len);
  efree(lc);
  if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) return; /* not in this PHP */
  zend_internal_function *fn = &f->internal_function;
  vrn_hook *h = zend_hash_find_ptr(&vrn_host.hooks, fn->function_name);
  if (h == NULL) {
    h = pecalloc(1, sizeof *h, 1);
    h->name = fn->function_name;
    h->fn = fn;
    h->orig = fn->handler;
    h->spec = vrn_func_spec_find(ZSTR_VAL(fn->function_name));
    vrn_hook_prepare(h);
    zend_hash_add_new_ptr(&vrn_host.hooks, fn->function_name, h);
  }
  if (h->fn != fn) return; /* another record under the same name: leave it */
  h->entry = entry;
  h->code = entry_code(name, entry);
  if (!h->hooked) vrn_host.hooked_count++;
  h->hooked = true;
  if (vrn_host.handle >= 0) fn->reserved[vrn_host.handle] = h;
  fn->handler = vrn_hooked_call;
}

/* Puts every original handler back; the records stay. */
void unhook_all(void) {
  vrn_hook *h;
  ZEND_HASH_FOREACH_PTR(&vrn_host.hooks, h) {
    if (h->hooked && h->fn->handler == vrn_hooked_call) h->fn->handler = h->orig;
    h->hooked = false;
    h->entry = NULL;
  }
  ZEND_HASH_FOREACH_END();
  for (int c = 0; c < VRN_CONSTRUCTS; c++) {
    vrn_host.constructs[c].hooked = false;
    vrn_host.constructs[c].entry = NULL;
  }
  vrn_streams_unhook();
  vrn_host.hooked_count = 0;
}

/* The verdict lines of a call whose check found a rule (rare): kept out of
 * judge() so that its common path stays short. Clears the table. */
static ZEND_COLD zend_never_inline uint32_t judge_found(const char *name, const check_result *res,
                                                    size_t data_len) {
  /* An internal verdict is never acted on, but its rule asks to be seen. */
  bool act = vrn_result_action(res, 1) != 0;
  bool refuse = act && vrn_host.block;
  const char *verdict = !act ? "internal" : refuse ? "refused" : "logged";
  const char *log = VRN_G(debug_log);
  if (log != NULL && log[0] != '\0') {
    vrn_write_debug_log(log, 1, "VERDICT %s rule %u %s in %s", name, res->rule_id,
                        refuse ? "block" : "log", CUR_SCRIPT);
    vrn_print_params_new(name, log);
  }
  vrn_log_verdict(verdict, name, res, data_len);
  vrn_free_func_params_new();
  return refuse ? (res->rule_id != 0 ? res->rule_id : 1) : 0;
}

/* Asks the verdict for the call recorded in the parameter table. Returns
 * the rule id when the call is to be refused, 0 otherwise. The table is
 * cleared before it returns: its lent texts (the call's arguments, paths
 * resolved into the caller's storage) are not kept alive past the check, so
 * nothing may read them later. */
uint32_t judge(const vrn_hook *h, const char *name, call_data *cd) {
  check_result res;
  if (h->code != 0) vrn_queue_buffer_add(h->code);
  if (vrn_host.pd_mode && h->entry != NULL)
    vrn_pd_database_check(&res, h->entry, cd->buf, cd->len, 0, 0, 0);
  else
    vrn_check_chain(NULL, &res, 0, name, cd->buf, cd->len, 0, 0);
  if (cd->lent != NULL) cd->lent[0] = cd->first;
  if (EXPECTED(res.found == 0 ||
               (res.verdict != VRN_VERDICT_COMMON && res.verdict != VRN_VERDICT_INTERNAL))) {
    vrn_free_func_params_new();
    return 0;
  }
  return judge_found(name, &res, cd->len);
}

/* The original handler of a judged call whose paths the stream layer may
 * reuse; then they are out of use, also when a fatal error ends it. */
static void call_original(zif_handler orig, vrn_path_scope outer, INTERNAL_FUNCTION_PARAMETERS) {
  zend_try { orig(INTERNAL_FUNCTION_PARAM_PASSTHRU); }
  zend_catch {
    vrn_paths_call_end(outer);
    zend_bailout();
  }
  zend_end_try();
  vrn_paths_call_end(outer);
}

/* The handler of every hooked function. */
static ZEND_NAMED_FUNCTION(vrn_hooked_call) {
  zend_string *fname = execute_data->func->common.function_name;
  vrn_hook *h = vrn_host.handle >= 0
                    ? execute_data->func->internal_function.reserved[vrn_host.handle]
                    : NULL;
  if (h == NULL && fname != NULL) h = zend_hash_find_ptr(&vrn_host.hooks, fname);
  if (UNEXPECTED(h == NULL)) {
    /* Cannot happen: every function given this handler has a record. */
    zend_throw_error(NULL, "vrn: no original handler for this function");
    return;
  }
  if (h->hooked && VRN_INSPECTING) {
    /* The paths resolved for the check are reused by the opens of this
     * call when the stream layer judges them, and only by them. */
    bool memo = h->has_paths && vrn_host.streams_judge;
    vrn_path_scope outer = vrn_paths_call_begin(memo);
    call_data cd;
    if (!call_prepare(h, execute_data, &cd)) { /* an argument's conversion threw */
      vrn_paths_call_end(outer);
      return;
    }
    uint32_t rule = judge(h, ZSTR_VAL(fname), &cd);
    if (rule != 0) {
      vrn_paths_call_end(outer);
      if (ZEND_CALL_NUM_ARGS(execute_data) > 0) vrn_streams_refused(ZEND_CALL_ARG(execute_data, 1));
      if (cd.made != NULL) zend_string_release(cd.made);
      vrn_warn_refused(rule);
      RETURN_FALSE;
    }
    if (cd.made != NULL) {
      /* The text made for the check is what the call writes. */
      php_stream_write(cd.out, ZSTR_VAL(cd.made), ZSTR_LEN(cd.made));
      vrn_paths_call_end(outer);
      RETVAL_LONG((zend_long)ZSTR_LEN(cd.made));
      zend_string_release(cd.made);
      return;
    }
    /* In a path slot of this call: the calls made inside it take others,
     * and nothing runs between the end of the call and this use. */
    const char *opened = h->spec->opens ? vrn_args_opening(h) : NULL;
    if (memo) {
      call_original(h->orig, outer, INTERNAL_FUNCTION_PARAM_PASSTHRU);
    } else {
      h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
      vrn_paths_call_end(outer);
    }
    if (opened != NULL) vrn_args_opened(return_value, opened);
    return;
  } else if (VRN_INSPECTING) {
    vrn_queue_buffer_anyop();
  }
  h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

/* dl() is refused while inspection is on: the functions of an extension
 * loaded at run time would never be hooked. */
static zif_handler dl_orig;
static zend_internal_function *dl_fn;

static ZEND_NAMED_FUNCTION(vrn_dl) {
  if (vrn_host.loaded) {
    php_error_docref(NULL, E_WARNING, "Loading extensions is refused while inspection is on");
    RETURN_FALSE;
  }
  dl_orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void dl_guard_install(void) {
  zend_function *f = zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("dl"));
  if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) return;
  dl_fn = &f->internal_function;
  dl_orig = dl_fn->handler;
  dl_fn->handler = vrn_dl;
}

void dl_guard_remove(void) {
  if (dl_fn != NULL && dl_fn->handler == vrn_dl) dl_fn->handler = dl_orig;
  dl_fn = NULL;
}
