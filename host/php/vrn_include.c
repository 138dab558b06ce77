/*
 * Includes: every file PHP compiles but the main script is judged in the
 * engine's file-compile hook as include, include_once, require or
 * require_once, with the path PHP will compile as parameter 0 (the name as
 * written beside it when it differs). The hook is installed at the first request (vrn.c) so that it
 * sits outside an opcode cache. The compile hook also ends a request that
 * the request-init verdict refused, before its script is compiled.
 *
 * Code compiled from a string (eval, and code an internal caller compiles
 * through the same engine hook) is judged as the construct eval, with the
 * source text as the data and the name PHP gives the compiled code
 * ("/x/y.php(3) : eval()'d code") as parameter 0. Its hook is in place only
 * while the loaded rules name eval (vrn_eval_hook_sync).
 */
#include "vrn_host.h"

#include <stdio.h>
#include <string.h>

#include "zend_compile.h"
#include "zend_exceptions.h"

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

/* The path PHP will compile for fh, resolved through symbolic links by
 * the kernel: an absolute name as it is (PHP opens it so; include_once
 * hands the name it resolved itself); else the file PHP opened when it did
 * so already, or the name found through the include path, the current
 * directory and the including script's directory. An absolute name is not
 * passed through PHP's lookup, whose realpath cache may name a directory
 * by what it was before it was replaced by a link. */
static size_t compiled_path(zend_file_handle *fh, char *out) {
  bool absolute = ZSTR_VAL(fh->filename)[0] == '/';
  zend_string *name = fh->opened_path != NULL && !absolute ? fh->opened_path : fh->filename;
  zend_string *found = NULL;
  if (!absolute && fh->opened_path == NULL && zend_resolve_path != NULL)
    found = zend_resolve_path(name);
  zend_string *p = found != NULL ? found : name;
  size_t n = resolve_path(ZSTR_VAL(p), ZSTR_LEN(p), true, NULL, out, NULL);
  if (n == 0) n = (size_t)snprintf(out, VRN_PATH_MAX, "%s", ZSTR_VAL(p));
  if (n >= VRN_PATH_MAX) n = VRN_PATH_MAX - 1;
  if (found != NULL) zend_string_release(found);
  return n;
}

/* Which construct a compile is judged as: the include or require being
 * run; for a file compiled before or after the main script
 * (auto_prepend_file, auto_append_file) require, as PHP runs those; for a
 * file compiled by an internal function (spl_autoload) include. */
static int construct_of(int type) {
  int c = current_construct();
  if (c >= 0) return c;
  if (EG(current_execute_data) == NULL) return type == ZEND_REQUIRE ? VRN_REQUIRE : VRN_INCLUDE;
  return VRN_INCLUDE;
}

/* Every compiled file but the main script is judged. */
zend_op_array *vrn_compile_file(zend_file_handle *fh, int type) {
  if (UNEXPECTED(vrn_host.refuse_pending) && EG(current_execute_data) == NULL) refuse_request();
  if (VRN_INSPECTING && fh->filename != NULL && !fh->primary_script) {
    int c = construct_of(type);
    const vrn_hook *h = &vrn_host.constructs[c];
    if (h->hooked) {
      /* The compile's own open (the stream layer) reuses the path. */
      bool memo = vrn_host.streams_judge;
      vrn_path_scope outer = vrn_paths_call_begin(memo);
      char path[VRN_PATH_MAX];
      size_t len = compiled_path(fh, path);
      /* The path and the name lent: both outlive the check. The data is a
       * copy of the path (the library may mark the data's first byte while
       * it reads the parameters). */
      vrn_free_func_params_new();
      add_param_lent(path, len);
      zend_string *raw = fh->filename;
      if (ZSTR_LEN(raw) != len || memcmp(ZSTR_VAL(raw), path, len) != 0)
        add_param_lent(ZSTR_VAL(raw), ZSTR_LEN(raw));
      call_data cd;
      char *d = data_reserve(len);
      memcpy(d, path, len + 1);
      cd.buf = d;
      cd.len = len;
      cd.lent = NULL;
      cd.made = NULL;
      cd.out = NULL;
      uint32_t rule = judge(h, vrn_construct_names[c], &cd);
      if (rule != 0) {
        vrn_paths_call_end(outer);
        vrn_warn_refused(rule);
        /* A refused *_once file must not count as included. */
        if (fh->opened_path != NULL) zend_hash_del(&EG(included_files), fh->opened_path);
        bool internal = EG(current_execute_data) != NULL && current_construct() < 0;
        if ((c == VRN_REQUIRE || c == VRN_REQUIRE_ONCE) && !internal)
          zend_message_dispatcher(ZMSG_FAILED_REQUIRE_FOPEN, ZSTR_VAL(raw));
        return NULL;
      }
      zend_op_array *op = NULL;
      if (!memo) {
        op = vrn_host.orig_compile_file(fh, type);
        vrn_paths_call_end(outer);
        return op;
      }
      /* A fatal error in the compile must not leave its paths in use. */
      zend_try { op = vrn_host.orig_compile_file(fh, type); }
      zend_catch {
        vrn_paths_call_end(outer);
        zend_bailout();
      }
      zend_end_try();
      vrn_paths_call_end(outer);
      return op;
    }
  }
  return vrn_host.orig_compile_file(fh, type);
}

/* Code compiled from a string. A refused compile fails as a compile that
 * cannot be made does: it throws (an Error with the refusal's message) and
 * gives no code, so eval throws where it stands and a caller's try/catch
 * sees it. */
static zend_op_array *vrn_compile_string(zend_string *source, const char *filename,
                                         zend_compile_position position) {
  const vrn_hook *h = &vrn_host.constructs[VRN_EVAL];
  if (!h->hooked || !VRN_INSPECTING)
    return vrn_host.orig_compile_string(source, filename, position);
  vrn_free_func_params_new();
  const char *name = filename != NULL ? filename : "";
  add_param_lent(name, strlen(name));
  /* The source is lent when it is this process's own: the library may
   * mark its first byte, which is put back after the check. */
  call_data cd;
  cd.made = NULL;
  cd.out = NULL;
  size_t len = ZSTR_LEN(source);
  if (len > 0 && !ZSTR_IS_INTERNED(source) && !(GC_FLAGS(source) & GC_IMMUTABLE)) {
    cd.buf = ZSTR_VAL(source);
    cd.lent = ZSTR_VAL(source);
    cd.first = ZSTR_VAL(source)[0];
  } else {
    cd.buf = data_reserve(len);
    memcpy(cd.buf, ZSTR_VAL(source), len);
    cd.buf[len] = '\0';
    cd.lent = NULL;
  }
  cd.len = len;
  uint32_t rule = judge(h, vrn_construct_names[VRN_EVAL], &cd);
  if (rule != 0) {
    vrn_throw_refused(rule);
    return NULL;
  }
  return vrn_host.orig_compile_string(source, filename, position);
}

/* Puts the string-compile hook in place while the loaded rules judge eval,
 * and takes it out while they do not. A hook another extension put after
 * ours calls ours: then ours stays in the chain (passing every compile on
 * while eval is not judged) and is never put in a second time. */
void vrn_eval_hook_sync(void) {
  bool want = vrn_host.constructs[VRN_EVAL].hooked;
  if (want && !vrn_host.eval_hooked) {
    vrn_host.orig_compile_string = zend_compile_string;
    zend_compile_string = vrn_compile_string;
    vrn_host.eval_hooked = true;
  } else if (!want && vrn_host.eval_hooked && zend_compile_string == vrn_compile_string) {
    zend_compile_string = vrn_host.orig_compile_string;
    vrn_host.eval_hooked = false;
  }
}

void vrn_eval_hook_remove(void) {
  if (vrn_host.eval_hooked && zend_compile_string == vrn_compile_string)
    zend_compile_string = vrn_host.orig_compile_string;
  vrn_host.eval_hooked = false;
}
