/*
 * The plain-files stream layer: every open of a local file and every write to
 * a local file opened for writing, whatever PHP API or extension asked for it.
 *
 * Every local open, by a function, a class (SplFileObject), libxml's saves,
 * copy(), an include or an extension using PHP streams, ends in the opener of
 * PHP's plain-files wrapper. Its operations table is replaced by one whose
 * opener judges the open and then calls the original:
 *
 *   stream_open   parameter 0 the path as it will be opened (absolute, `.`,
 *                 `..` and `//` removed, symbolic links resolved, also a
 *                 final link to a file that does not exist yet), parameter 1
 *                 the mode as given; the data is the path. A refusal fails
 *                 the open with a warning.
 *   stream_write  parameter 0 and 1 as for the open of the stream; the data
 *                 is the bytes of one write, preceded by the last bytes of
 *                 the stream's previous write (VRN_STREAM_TAIL) so that a
 *                 text cut by PHP's chunked copies is still found. A refusal
 *                 fails the write (PHP sees an error and reports what it
 *                 reports for a failed write) with a warning.
 *
 * A stream opened for writing gets its own operations table, a copy of the
 * plain one (so its label and every behaviour stay) with write, read, seek,
 * stat, cast, set_option and close wrapped; the table carries the stream's
 * state. This wrapping also keeps data from being lost to a refused write: a
 * `w` open is made without truncation (as `c`), and the file is truncated at
 * the first operation that would show the difference (an allowed write, a
 * read, a seek, a stat, a cast to a descriptor, a mapping) or at the close.
 * Once a write to it was refused (here or by a function hook, through
 * vrn_streams_refused), only an allowed write empties it: the old content
 * stays through the refusal and the close.
 *
 * Only the two names above are judged here, and only when the rules name
 * them; the function hooks are judged as before, each under its own name.
 */

#include "vrn_host.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "main/fopen_wrappers.h"
#include "main/php_streams.h"
#include "main/streams/php_stream_plain_wrapper.h"

/* Bytes of a stream's previous write handed again before the next one. */
#define VRN_STREAM_TAIL 256

enum { VRN_STREAM_OPEN, VRN_STREAM_WRITE, VRN_STREAM_NAMES };
static const char *const stream_names[VRN_STREAM_NAMES] = {"stream_open", "stream_write"};

/* A plain stream opened for writing: its operations table comes first, so
 * the stream's ops pointer leads back to this record. */
typedef struct vrn_wstream {
  php_stream_ops ops;
  bool persistent;
  bool truncate_pending; /* opened as `w` without truncation, not yet truncated */
  bool refused;          /* a write to it was refused */
  int fd;
  char mode[16];         /* the mode as the script gave it */
  size_t path_len;
  size_t tail_len;
  char tail[VRN_STREAM_TAIL];
  char path[]; /* as stream_open judged it */
} vrn_wstream;

static struct {
  vrn_hook hooks[VRN_STREAM_NAMES];
  php_stream_wrapper_ops wops;             /* the wrapper's table with our opener */
  const php_stream_wrapper_ops *orig_wops; /* the table it had, restored at module end */
} st;

static ssize_t ws_write(php_stream *stream, const char *buf, size_t count);

static vrn_wstream *ws_of(php_stream *stream) {
  if (stream == NULL || stream->ops == NULL || stream->ops->write != ws_write) return NULL;
  return (vrn_wstream *)stream->ops;
}

/* Truncates a file whose `w` open was deferred; the script chose `w`, so the
 * truncation it expected happens before it can see the file's content. */
static void ws_truncate(vrn_wstream *w) {
  if (!w->truncate_pending) return;
  w->truncate_pending = false;
  if (w->fd >= 0 && ftruncate(w->fd, 0) != 0) {
    /* Not a regular file (a device, a pipe): `w` would not have emptied it
     * either. */
  }
}

/* Before an operation other than a write: the deferred truncation, unless
 * a write was refused, after which only an allowed write empties the file
 * (the old content is not lost to a read, a seek or the close). */
static void ws_settle(vrn_wstream *w) {
  if (!w->refused) ws_truncate(w);
}


/* ---- Path of an open ------------------------------------------------------ */

/* The path as the open will reach it. PHP opens the name made absolute
 * against its current directory with `.`, `..` and `//` taken lexically;
 * that name is then resolved as the system will walk it (resolve_path:
 * links, /proc/self/fd/N, never PHP's realpath cache, which may still hold
 * a directory since replaced by a link), and a final link to a file that
 * does not exist yet is followed to where the open creates it. */
static void resolve_open_path(const char *filename, char *out) {
  char cur[MAXPATHLEN];
  if (expand_filepath_with_mode(filename, cur, NULL, 0, CWD_EXPAND) == NULL) {
    snprintf(out, MAXPATHLEN, "%s", filename);
    return;
  }
  char dir[MAXPATHLEN];
  const char *base = NULL;
  for (int hops = 0; hops < 8; hops++) {
    if (!resolve_path(cur, strlen(cur), true, base, out)) {
      snprintf(out, MAXPATHLEN, "%s", cur);
      return;
    }
    /* An existing link was followed; one still there is dangling. */
    char target[MAXPATHLEN];
    ssize_t n = readlink(out, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = '\0';
    snprintf(dir, sizeof dir, "%s", out);
    char *slash = strrchr(dir, '/');
    if (slash == dir) slash[1] = '\0';
    else if (slash != NULL) *slash = '\0';
    memcpy(cur, target, (size_t)n + 1);
    base = dir;
  }
}

/* ---- Judging ------------------------------------------------------------------ */

/* Judges one stream call: parameters path and mode, the given data. Returns
 * the rule id to refuse with, or 0. */
static uint32_t judge_stream(int which, const char *path, size_t path_len, const char *mode,
                             call_data *cd) {
  vrn_free_func_params_new();
  add_param(path, path_len);
  add_param(mode, strlen(mode));
  return judge(&st.hooks[which], stream_names[which], cd);
}

/* The bytes of one write with the stream's tail before them, in the data
 * buffer (the library may change the buffer it is handed). */
static uint32_t judge_write(vrn_wstream *w, const char *buf, size_t count) {
  char *d = data_reserve(w->tail_len + count);
  memcpy(d, w->tail, w->tail_len);
  memcpy(d + w->tail_len, buf, count);
  d[w->tail_len + count] = '\0';
  /* The library may upper-case the data's first byte: kept here, since the
   * tail is taken from this buffer. */
  char first = d[0];
  call_data cd = {.buf = d, .len = w->tail_len + count, .lent = NULL};
  uint32_t rule = judge_stream(VRN_STREAM_WRITE, w->path, w->path_len, w->mode, &cd);
  if (rule != 0) return rule;
  d = vrn_host.data;
  d[0] = first;
  size_t all = w->tail_len + count;
  size_t keep = all < VRN_STREAM_TAIL ? all : VRN_STREAM_TAIL;
  memmove(w->tail, d + all - keep, keep);
  w->tail_len = keep;
  return 0;
}

/* ---- The operations of a stream opened for writing ------------------------------- */

static ssize_t ws_write(php_stream *stream, const char *buf, size_t count) {
  vrn_wstream *w = (vrn_wstream *)stream->ops;
  if (count > 0 && vrn_host.loaded && st.hooks[VRN_STREAM_WRITE].hooked) {
    uint32_t rule = judge_write(w, buf, count);
    if (rule != 0) {
      w->refused = true;
      php_error_docref(NULL, E_WARNING, "Write refused by rule %u", rule);
      return -1;
    }
  }
  ws_truncate(w);
  return php_stream_stdio_ops.write(stream, buf, count);
}

static ssize_t ws_read(php_stream *stream, char *buf, size_t count) {
  ws_settle((vrn_wstream *)stream->ops);
  return php_stream_stdio_ops.read(stream, buf, count);
}

static int ws_seek(php_stream *stream, zend_off_t offset, int whence, zend_off_t *newoffset) {
  ws_settle((vrn_wstream *)stream->ops);
  return php_stream_stdio_ops.seek(stream, offset, whence, newoffset);
}

static int ws_stat(php_stream *stream, php_stream_statbuf *ssb) {
  ws_settle((vrn_wstream *)stream->ops);
  return php_stream_stdio_ops.stat(stream, ssb);
}

static int ws_cast(php_stream *stream, int castas, void **ret) {
  /* A descriptor or FILE handed out may be written past this table. */
  if (ret != NULL) ws_settle((vrn_wstream *)stream->ops);
  return php_stream_stdio_ops.cast(stream, castas, ret);
}

static int ws_set_option(php_stream *stream, int option, int value, void *ptrparam) {
  vrn_wstream *w = (vrn_wstream *)stream->ops;
  if (option == PHP_STREAM_OPTION_MMAP_API) ws_settle(w);
  int rc = php_stream_stdio_ops.set_option(stream, option, value, ptrparam);
  /* ftruncate(): the script set the size itself. */
  if (option == PHP_STREAM_OPTION_TRUNCATE_API && value == PHP_STREAM_TRUNCATE_SET_SIZE)
    w->truncate_pending = false;
  return rc;
}

static int ws_close(php_stream *stream, int close_handle) {
  vrn_wstream *w = (vrn_wstream *)stream->ops;
  ws_settle(w);
  stream->ops = &php_stream_stdio_ops;
  pefree(w, w->persistent);
  return php_stream_stdio_ops.close(stream, close_handle);
}

static bool mode_writes(const char *mode) { return strpbrk(mode, "waxc+") != NULL; }

/* ---- The opener ------------------------------------------------------------------ */

static php_stream *vrn_plain_opener(php_stream_wrapper *wrapper, const char *filename,
                                    const char *mode, int options, zend_string **opened_path,
                                    php_stream_context *context STREAMS_DC) {
  if (!vrn_host.loaded || filename == NULL || mode == NULL)
    return st.orig_wops->stream_opener(wrapper, filename, mode, options, opened_path,
                                       context STREAMS_REL_CC);
  bool judge_open = st.hooks[VRN_STREAM_OPEN].hooked;
  bool writes = mode_writes(mode);
  char path[MAXPATHLEN];
  path[0] = '\0';
  if (judge_open || (writes && st.hooks[VRN_STREAM_WRITE].hooked)) resolve_open_path(filename, path);
  if (judge_open) {
    size_t len = strlen(path);
    char *d = data_reserve(len);
    memcpy(d, path, len + 1);
    call_data cd = {.buf = d, .len = len, .lent = NULL};
    uint32_t rule = judge_stream(VRN_STREAM_OPEN, path, len, mode, &cd);
    if (rule != 0) {
      php_error_docref(NULL, E_WARNING, "Open refused by rule %u", rule);
      errno = EACCES;
      return NULL;
    }
  }
  if (!writes)
    return st.orig_wops->stream_opener(wrapper, filename, mode, options, opened_path,
                                       context STREAMS_REL_CC);
  /* `w` without the truncation: the file is emptied when the script first
   * does something that shows it, or at its close, and not at all when a
   * write to it was refused before. */
  char opened_mode[16];
  snprintf(opened_mode, sizeof opened_mode, "%s", mode);
  bool defer = opened_mode[0] == 'w';
  if (defer) opened_mode[0] = 'c';
  php_stream *stream = st.orig_wops->stream_opener(wrapper, filename, opened_mode, options,
                                                   opened_path, context STREAMS_REL_CC);
  if (stream == NULL || stream->ops != &php_stream_stdio_ops) return stream;
  if (path[0] == '\0') snprintf(path, sizeof path, "%s", filename);
  size_t len = strlen(path);
  vrn_wstream *w = pecalloc(1, sizeof *w + len + 1, stream->is_persistent);
  w->ops = php_stream_stdio_ops;
  w->ops.write = ws_write;
  w->ops.read = ws_read;
  w->ops.close = ws_close;
  w->ops.seek = ws_seek;
  w->ops.cast = ws_cast;
  w->ops.stat = ws_stat;
  w->ops.set_option = ws_set_option;
  w->persistent = stream->is_persistent;
  w->fd = -1;
  int fd;
  if (php_stream_stdio_ops.cast(stream, PHP_STREAM_AS_FD, (void **)&fd) == SUCCESS) w->fd = fd;
  w->truncate_pending = defer;
  snprintf(w->mode, sizeof w->mode, "%s", mode);
  memcpy(w->path, path, len + 1);
  w->path_len = len;
  stream->ops = &w->ops;
  /* stream_get_meta_data shows the mode the script asked for. */
  snprintf(stream->mode, sizeof stream->mode, "%s", mode);
  return stream;
}

/* ---- What the rest of the host calls ------------------------------------------------ */

/* Module start: the plain-files wrapper's opener replaced by ours. */
void vrn_streams_startup(void) {
  st.orig_wops = php_plain_files_wrapper.wops;
  st.wops = *st.orig_wops;
  st.wops.stream_opener = vrn_plain_opener;
  php_plain_files_wrapper.wops = &st.wops;
}

/* Module end: the original opener back. */
void vrn_streams_shutdown(void) {
  if (st.orig_wops != NULL && php_plain_files_wrapper.wops == &st.wops)
    php_plain_files_wrapper.wops = st.orig_wops;
  st.orig_wops = NULL;
}

/* Enumeration of the loaded rules: takes the stream-layer names. */
bool vrn_streams_claim(const char *name, const pd_func_entry *entry, char code) {
  for (int i = 0; i < VRN_STREAM_NAMES; i++) {
    if (strcmp(name, stream_names[i]) != 0) continue;
    vrn_hook *h = &st.hooks[i];
    h->entry = entry;
    h->code = code;
    if (!h->hooked) vrn_host.hooked_count++;
    h->hooked = true;
    return true;
  }
  return false;
}

void vrn_streams_unhook(void) {
  for (int i = 0; i < VRN_STREAM_NAMES; i++) {
    st.hooks[i].hooked = false;
    st.hooks[i].entry = NULL;
  }
}

/* The stream-layer names the rules inspect, for vrn_status(). */
void vrn_streams_list(zval *arr) {
  for (int i = 0; i < VRN_STREAM_NAMES; i++)
    if (st.hooks[i].hooked) add_next_index_string(arr, stream_names[i]);
}

/* A function hook refused a call whose first argument is this stream (a
 * write): a deferred truncation is not done at its close. */
void vrn_streams_refused(zval *arg) {
  if (arg == NULL) return;
  ZVAL_DEREF(arg);
  if (Z_TYPE_P(arg) != IS_RESOURCE) return;
  if (Z_RES_TYPE_P(arg) != php_file_le_stream() && Z_RES_TYPE_P(arg) != php_file_le_pstream()) return;
  vrn_wstream *w = ws_of((php_stream *)Z_RES_VAL_P(arg));
  if (w != NULL) w->refused = true;
}
