/*
 * Includes: include, include_once, require and require_once are judged in
 * the engine's file-compile hook under those names, with the path as
 * parameter 0. The hook is installed at the first request (vrn.c) so that it
 * sits outside an opcode cache. The compile hook also ends a request that
 * the request-init verdict refused, before its script is compiled.
 */
#include "vrn_host.h"

#include <string.h>

#include "zend_compile.h"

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

zend_op_array *vrn_compile_file(zend_file_handle *fh, int type) {
  if (UNEXPECTED(vrn_host.refuse_pending) && EG(current_execute_data) == NULL) refuse_request();
  int c;
  if (vrn_host.loaded && (c = current_construct()) >= 0 && vrn_host.constructs[c].hooked &&
      fh->filename != NULL) {
    const vrn_hook *h = &vrn_host.constructs[c];
    zend_string *path = fh->filename;
    vrn_free_func_params_new();
    add_param(ZSTR_VAL(path), ZSTR_LEN(path));
    call_data cd;
    char *d = data_reserve(ZSTR_LEN(path));
    memcpy(d, ZSTR_VAL(path), ZSTR_LEN(path) + 1);
    cd.buf = d;
    cd.len = ZSTR_LEN(path);
    cd.lent = NULL;
    uint32_t rule = judge(h, vrn_construct_names[c], &cd);
    if (rule != 0) {
      php_error_docref(NULL, E_WARNING, "Call refused by rule %u", rule);
      /* A refused *_once file must not count as included. */
      if (fh->opened_path != NULL) zend_hash_del(&EG(included_files), fh->opened_path);
      if (c == VRN_REQUIRE || c == VRN_REQUIRE_ONCE)
        zend_message_dispatcher(ZMSG_FAILED_REQUIRE_FOPEN, ZSTR_VAL(path));
      return NULL;
    }
  }
  return vrn_host.orig_compile_file(fh, type);
}
