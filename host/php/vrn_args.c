/*
 * Arguments and paths: what the library sees of a call. The parameter table
 * gets the first arguments as text; the check's data is the argument that
 * holds what the call acts on (the bytes a writer writes, else parameter 0),
 * lent in place when the string is the process's own, copied otherwise.
 */
#include "vrn_host.h"

#include <string.h>

#include "main/php_streams.h"

/* Makes sure the data buffer holds n + 1 bytes. */
char *data_reserve(size_t n) {
  if (n + 1 > vrn_host.data_cap) {
    size_t cap = vrn_host.data_cap == 0 ? 4096 : vrn_host.data_cap;
    while (cap < n + 1) cap *= 2;
    vrn_host.data = perealloc(vrn_host.data, cap, 1);
    vrn_host.data_cap = cap;
  }
  return vrn_host.data;
}

void add_param(const char *s, size_t len) { vrn_add_func_param_new(s, (uint64_t)len); }

/* Records one argument as PHP prints it: strings as they are, numbers and
 * booleans converted, a stream by the path it was opened with, anything
 * else as the empty text (so the positions of later arguments stay). */
void add_arg_param(zval *arg) {
  char buf[64];
  ZVAL_DEREF(arg);
  switch (Z_TYPE_P(arg)) {
    case IS_STRING:
      add_param(Z_STRVAL_P(arg), Z_STRLEN_P(arg));
      return;
    case IS_LONG: {
      int n = snprintf(buf, sizeof buf, ZEND_LONG_FMT, Z_LVAL_P(arg));
      add_param(buf, (size_t)n);
      return;
    }
    case IS_DOUBLE: {
      zend_string *s = zend_double_to_str(Z_DVAL_P(arg));
      add_param(ZSTR_VAL(s), ZSTR_LEN(s));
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

void call_data_fill(call_data *cd, const vrn_hook *h, zend_execute_data *ex, uint32_t nargs) {
  cd->buf = vrn_host.empty;
  cd->len = 0;
  cd->lent = NULL;
  vrn_host.empty[0] = '\0';
  if (h->data_arg < 0 || (uint32_t)h->data_arg >= nargs) return;
  zval *v = ZEND_CALL_ARG(ex, h->data_arg + 1);
  ZVAL_DEREF(v);
  if (Z_TYPE_P(v) == IS_ARRAY) {
    cd->len = data_from_array(Z_ARRVAL_P(v));
    cd->buf = vrn_host.data;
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
