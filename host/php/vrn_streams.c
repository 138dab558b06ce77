/*
 * The plain-files stream layer: every open of a local file and every write to
 * a local file opened for writing, whatever PHP API or extension asked for it.
 *
 * Every local open, by a function, a class (SplFileObject), libxml's saves,
 * copy(), an include or an extension using PHP streams, ends in the opener of
 * PHP's plain-files wrapper; a stream made from a descriptor (php://fd/N)
 * ends in the php:// wrapper's. Both openers are replaced by ones that judge
 * the open and call the original:
 *
 *   stream_open   parameter 0 the path as it will be opened (absolute, `.`,
 *                 `..` and `//` removed, symbolic links resolved, also a
 *                 final link to a file that does not exist yet), parameter 1
 *                 the mode as given; the data is the path. A refusal fails
 *                 the open with a warning.
 *   stream_write  parameter 0 and 1 as for the open of the stream; the data
 *                 is the bytes of one write, preceded by the last bytes of
 *                 the stream's previous write (VRN_STREAM_TAIL) so that a
 *                 text cut by PHP's chunked copies is still found; the
 *                 first write of an open for appending is preceded by the
 *                 file's last bytes. A refusal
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
 * Two writers that reach a file past these tables are judged here too: a
 * gzip stream, which writes through the plain stream's descriptor (its
 * writes judged as stream_write of the plain stream), and PHP's own log and
 * mail log, opened with open(2) (a run-time change of error_log or mail.log
 * judged as stream_open of the file for appending).
 *
 * Only the two names above are judged here, and only when the rules name
 * them; the function hooks are judged as before, each under its own name.
 */

#include "vrn_host.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
  /* While the truncation is pending: the file as it was at the open, and
   * the list of the streams whose truncation is pending. */
  struct stat at_open;
  struct vrn_wstream *prev, *next;
  char mode[16];         /* the mode as the script gave it */
  size_t path_len;
  size_t tail_len;
  char tail[VRN_STREAM_TAIL];
  char path[]; /* as stream_open judged it */
} vrn_wstream;

/* A registered wrapper whose opener is ours: a copy of the wrapper and its
 * table with the opener replaced stands in the wrappers' table under the
 * scheme's name while the original is kept to call and to put back. */
typedef struct {
  const char *scheme;
  php_stream_wrapper wrapper;
  php_stream_wrapper_ops wops;
  php_stream_wrapper *orig; /* the wrapper registered before; null while not in place */
} vrn_wrapped;

typedef php_stream *(*vrn_opener)(php_stream_wrapper *wrapper, const char *filename, const char *mode,
                                  int options, zend_string **opened_path,
                                  php_stream_context *context STREAMS_DC);

static void wrapped_install(vrn_wrapped *w, const char *scheme, vrn_opener opener) {
  HashTable *wrappers = php_stream_get_url_stream_wrappers_hash_global();
  php_stream_wrapper *orig = zend_hash_str_find_ptr(wrappers, scheme, strlen(scheme));
  if (orig == NULL || orig->wops == NULL || orig->wops->stream_opener == NULL) return;
  w->scheme = scheme;
  w->orig = orig;
  w->wrapper = *orig;
  w->wops = *orig->wops;
  w->wops.stream_opener = opener;
  w->wrapper.wops = &w->wops;
  zend_hash_str_update_ptr(wrappers, scheme, strlen(scheme), &w->wrapper);
}

/* Puts the original back, unless another wrapper replaced ours since. */
static void wrapped_remove(vrn_wrapped *w) {
  if (w->orig == NULL) return;
  HashTable *wrappers = php_stream_get_url_stream_wrappers_hash_global();
  size_t n = strlen(w->scheme);
  if (zend_hash_str_find_ptr(wrappers, w->scheme, n) == &w->wrapper)
    zend_hash_str_update_ptr(wrappers, w->scheme, n, w->orig);
  w->orig = NULL;
}

static struct {
  vrn_hook hooks[VRN_STREAM_NAMES];
  php_stream_wrapper_ops wops;             /* the wrapper's table with our opener */
  const php_stream_wrapper_ops *orig_wops; /* the table it had, restored at module end */
  vrn_wrapped php;                         /* php:// with our opener */
  vrn_wstream *pending;                    /* streams whose truncation is pending */
  php_stream *last_cast;                   /* the last stream opened for writing cast to a descriptor */
  zend_internal_function *gzopen_fn;       /* gzopen, whose handler is ours */
  zif_handler gzopen_orig;
  vrn_wrapped gz;                          /* compress.zlib:// with our opener */
} st;

static ssize_t ws_write(php_stream *stream, const char *buf, size_t count);

static vrn_wstream *ws_of(php_stream *stream) {
  if (stream == NULL || stream->ops == NULL || stream->ops->write != ws_write) return NULL;
  return (vrn_wstream *)stream->ops;
}

static void ws_unlist(vrn_wstream *w) {
  if (w->prev != NULL) w->prev->next = w->next;
  else if (st.pending == w) st.pending = w->next;
  if (w->next != NULL) w->next->prev = w->prev;
  w->prev = w->next = NULL;
}

/* Truncates a file whose `w` open was deferred; the script chose `w`, so the
 * truncation it expected happens before it can see the file's content. A
 * file that someone else changed meanwhile (another handle, a descriptor, a
 * process) is left as it is: emptying it now would destroy what was
 * written after the open, which the truncation at the open would have
 * kept. */
static void ws_truncate(vrn_wstream *w) {
  if (!w->truncate_pending) return;
  w->truncate_pending = false;
  ws_unlist(w);
  struct stat now;
  if (w->fd < 0 || fstat(w->fd, &now) != 0 || !S_ISREG(now.st_mode)) return;
  const struct stat *was = &w->at_open;
  if (now.st_size != was->st_size || now.st_mtim.tv_sec != was->st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != was->st_mtim.tv_nsec || now.st_ctim.tv_sec != was->st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != was->st_ctim.tv_nsec)
    return;
  if (ftruncate(w->fd, 0) != 0) {
    /* Nothing more to do: the write or close that follows reports its own
     * failure. */
  }
}

/* Before an operation other than a write: the deferred truncation, unless
 * a write was refused, after which only an allowed write empties the file
 * (the old content is not lost to a read, a seek or the close). */
static void ws_settle(vrn_wstream *w) {
  if (!w->refused) ws_truncate(w);
}

/* Another open or a stat of a file whose truncation is pending: it is done
 * first, so that the file is seen as `w` left it. */
static void settle_file(dev_t dev, ino_t ino) {
  vrn_wstream *w = st.pending;
  while (w != NULL) {
    vrn_wstream *next = w->next;
    if (w->at_open.st_dev == dev && w->at_open.st_ino == ino) ws_settle(w);
    w = next;
  }
}

static void settle_path(const char *path) {
  struct stat sb;
  if (st.pending != NULL && path != NULL && stat(path, &sb) == 0) settle_file(sb.st_dev, sb.st_ino);
}


/* ---- Path of an open ------------------------------------------------------ */

/* The path as the open will reach it. PHP opens the name made absolute
 * against its current directory with `.`, `..` and `//` taken lexically;
 * that name is then resolved as the host resolves every file parameter
 * (resolve_path: links, /proc/self/fd/N), and for an open that may create
 * the file a final link to a file that does not exist yet is followed to
 * where the open creates it (an open for reading fails on it). */
static void resolve_open_path(const char *filename, bool creates, char *out) {
  char cur[MAXPATHLEN];
  if (expand_filepath_with_mode(filename, cur, NULL, 0, CWD_EXPAND) == NULL) {
    snprintf(out, MAXPATHLEN, "%s", filename);
    return;
  }
  char dir[MAXPATHLEN];
  const char *base = NULL;
  for (int hops = 0; hops < 8; hops++) {
    bool whole;
    if (!resolve_path(cur, strlen(cur), true, base, out, &whole)) {
      snprintf(out, MAXPATHLEN, "%s", cur);
      return;
    }
    /* A path resolved whole ends in no link; otherwise its last name, kept
     * as written, may be a link whose target is not there yet. */
    if (!creates || whole) return;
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
  /* Both outlive the check (the caller's buffer or the stream's record,
   * the mode of the open or of the record): lent. */
  vrn_free_func_params_new();
  add_param_lent(path, path_len);
  add_param_lent(mode, strlen(mode));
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
  if (ret != NULL) {
    ws_settle((vrn_wstream *)stream->ops);
    if (castas == PHP_STREAM_AS_FD) st.last_cast = stream;
  }
  return php_stream_stdio_ops.cast(stream, castas, ret);
}

static int ws_set_option(php_stream *stream, int option, int value, void *ptrparam) {
  vrn_wstream *w = (vrn_wstream *)stream->ops;
  if (option == PHP_STREAM_OPTION_MMAP_API) ws_settle(w);
  int rc = php_stream_stdio_ops.set_option(stream, option, value, ptrparam);
  /* ftruncate(): the script set the size itself. */
  if (option == PHP_STREAM_OPTION_TRUNCATE_API && value == PHP_STREAM_TRUNCATE_SET_SIZE &&
      w->truncate_pending) {
    w->truncate_pending = false;
    ws_unlist(w);
  }
  return rc;
}

static int ws_close(php_stream *stream, int close_handle) {
  vrn_wstream *w = (vrn_wstream *)stream->ops;
  ws_settle(w);
  if (w->truncate_pending) ws_unlist(w); /* kept after a refused write */
  stream->ops = &php_stream_stdio_ops;
  pefree(w, w->persistent);
  return php_stream_stdio_ops.close(stream, close_handle);
}

static bool mode_writes(const char *mode) { return strpbrk(mode, "waxc+") != NULL; }

/* ---- The openers ----------------------------------------------------------------- */

static bool open_allowed(const char *path, const char *mode);
static int vrn_plain_url_stat(php_stream_wrapper *wrapper, const char *url, int flags,
                              php_stream_statbuf *ssb, php_stream_context *context);
static void wrap_for_writing(php_stream *stream, const char *path, const char *mode, bool defer);

static php_stream *vrn_plain_opener(php_stream_wrapper *wrapper, const char *filename,
                                    const char *mode, int options, zend_string **opened_path,
                                    php_stream_context *context STREAMS_DC) {
  settle_path(filename);
  if (!vrn_host.loaded || filename == NULL || mode == NULL)
    return st.orig_wops->stream_opener(wrapper, filename, mode, options, opened_path,
                                       context STREAMS_REL_CC);
  bool judge_open = st.hooks[VRN_STREAM_OPEN].hooked;
  bool writes = mode_writes(mode);
  char path[MAXPATHLEN];
  path[0] = '\0';
  if (judge_open || (writes && st.hooks[VRN_STREAM_WRITE].hooked)) resolve_open_path(filename, writes, path);
  if (judge_open && !open_allowed(path, mode)) return NULL;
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
  wrap_for_writing(stream, path, mode, defer);
  return stream;
}

/* php://fd/N (and php://stdout, php://stderr when they are files): a plain
 * stream made from a descriptor, past the plain-files opener. One that
 * names a regular file is judged as an open of that file (its path as the
 * system names the descriptor's file) and, when the descriptor can write,
 * wrapped as a plain open for writing is (without the deferred
 * truncation: such an open never truncates). */
static php_stream *vrn_php_opener(php_stream_wrapper *wrapper, const char *path,
                                  const char *mode, int options, zend_string **opened_path,
                                  php_stream_context *context STREAMS_DC) {
  php_stream *stream = st.php.orig->wops->stream_opener(wrapper, path, mode, options, opened_path,
                                                        context STREAMS_REL_CC);
  if (stream == NULL || !vrn_host.loaded || stream->ops != &php_stream_stdio_ops || mode == NULL)
    return stream;
  int fd;
  struct stat sb;
  if (php_stream_stdio_ops.cast(stream, PHP_STREAM_AS_FD, (void **)&fd) != SUCCESS ||
      fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
    return stream;
  settle_file(sb.st_dev, sb.st_ino);
  char link[64];
  char real[MAXPATHLEN];
  vrn_fd_link(link, fd);
  ssize_t n = readlink(link, real, sizeof real - 1);
  if (n <= 0) snprintf(real, sizeof real, "%s", path);
  else real[n] = '\0';
  if (st.hooks[VRN_STREAM_OPEN].hooked && !open_allowed(real, mode)) {
    php_stream_close(stream);
    return NULL;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1 && (fl & O_ACCMODE) != O_RDONLY) wrap_for_writing(stream, real, mode, false);
  return stream;
}

/* A stat of a path (filesize, file_exists, ...) sees a file whose `w`
 * truncation is pending as emptied. */
static int vrn_plain_url_stat(php_stream_wrapper *wrapper, const char *url, int flags,
                              php_stream_statbuf *ssb, php_stream_context *context) {
  if (st.pending != NULL) {
    const char *p = url;
    if (strncasecmp(p, "file://", 7) == 0) p += 7;
    settle_path(p);
  }
  return st.orig_wops->url_stat(wrapper, url, flags, ssb, context);
}

/* Judges an open; false (with a warning) when it is refused. */
static bool open_allowed(const char *path, const char *mode) {
  size_t len = strlen(path);
  char *d = data_reserve(len);
  memcpy(d, path, len + 1);
  call_data cd = {.buf = d, .len = len, .lent = NULL};
  uint32_t rule = judge_stream(VRN_STREAM_OPEN, path, len, mode, &cd);
  if (rule == 0) return true;
  php_error_docref(NULL, E_WARNING, "Open refused by rule %u", rule);
  errno = EACCES;
  return false;
}

/* Gives a plain stream that can write its own operations table. */
static void wrap_for_writing(php_stream *stream, const char *path, const char *mode, bool defer) {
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
  if (defer && w->fd >= 0 && fstat(w->fd, &w->at_open) == 0 && S_ISREG(w->at_open.st_mode) &&
      w->at_open.st_size > 0) {
    /* An empty or new file has nothing to lose. */
    w->truncate_pending = true;
    w->next = st.pending;
    if (st.pending != NULL) st.pending->prev = w;
    st.pending = w;
  }
  /* An open for appending continues the file: its first write is judged
   * after the file's last bytes, as a later write of one stream is after
   * the earlier one's, so that a text appended in pieces by separate opens
   * (file_put_contents with FILE_APPEND) is still found. Read with pread,
   * so the stream's position is not moved; a descriptor that cannot read
   * (`a`) is reopened for reading through its /proc name, which reaches the
   * same file whatever its path has become. */
  struct stat sb;
  if (strchr(mode, 'a') != NULL && w->fd >= 0 && fstat(w->fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
      sb.st_size > 0) {
    size_t want = sb.st_size < VRN_STREAM_TAIL ? (size_t)sb.st_size : VRN_STREAM_TAIL;
    off_t at = sb.st_size - (off_t)want;
    ssize_t got = pread(w->fd, w->tail, want, at);
    if (got < 0 && errno == EBADF) {
      char link[64];
      vrn_fd_link(link, w->fd);
      int rfd = open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (rfd >= 0) {
        got = pread(rfd, w->tail, want, at);
        close(rfd);
      }
    }
    w->tail_len = got > 0 ? (size_t)got : 0;
  }
  snprintf(w->mode, sizeof w->mode, "%s", mode);
  memcpy(w->path, path, len + 1);
  w->path_len = len;
  stream->ops = &w->ops;
  /* stream_get_meta_data shows the mode the script asked for. */
  snprintf(stream->mode, sizeof stream->mode, "%s", mode);
}

/* ---- Compressed streams ------------------------------------------------------------ */

/* A gzip stream (gzopen, compress.zlib://) writes through the descriptor of
 * the plain stream it opened, past that stream's write: its own writes are
 * judged as stream_write of the plain stream (its path, mode and tail), with
 * the bytes before compression. The gzip stream's state starts with zlib's
 * handle and then the plain stream; that pointer is taken only when it is
 * the stream that was just cast to a descriptor by the open. */
typedef struct vrn_gzstream {
  php_stream_ops ops;
  const php_stream_ops *orig;
  bool persistent;
} vrn_gzstream;

static ssize_t gz_write(php_stream *stream, const char *buf, size_t count);

static php_stream *gz_inner(php_stream *stream) {
  return stream->abstract != NULL ? ((php_stream **)stream->abstract)[1] : NULL;
}

static ssize_t gz_write(php_stream *stream, const char *buf, size_t count) {
  vrn_gzstream *g = (vrn_gzstream *)stream->ops;
  vrn_wstream *w = ws_of(gz_inner(stream));
  if (w != NULL && count > 0 && vrn_host.loaded && st.hooks[VRN_STREAM_WRITE].hooked) {
    uint32_t rule = judge_write(w, buf, count);
    if (rule != 0) {
      w->refused = true;
      php_error_docref(NULL, E_WARNING, "Write refused by rule %u", rule);
      return -1;
    }
  }
  return g->orig->write(stream, buf, count);
}

static int gz_close(php_stream *stream, int close_handle) {
  vrn_gzstream *g = (vrn_gzstream *)stream->ops;
  const php_stream_ops *orig = g->orig;
  stream->ops = orig;
  pefree(g, g->persistent);
  return orig->close(stream, close_handle);
}

/* After a gzip open: the stream made on a plain stream opened for writing
 * gets its own operations table with the write judged. */
static void gz_wrap(php_stream *stream) {
  php_stream *cast = st.last_cast;
  st.last_cast = NULL;
  if (stream == NULL || cast == NULL || stream->ops == NULL ||
      stream->ops->label == NULL || strcmp(stream->ops->label, "ZLIB") != 0 ||
      stream->ops->write == NULL || gz_inner(stream) != cast || ws_of(cast) == NULL)
    return;
  vrn_gzstream *g = pecalloc(1, sizeof *g, stream->is_persistent);
  g->ops = *stream->ops;
  g->orig = stream->ops;
  g->persistent = stream->is_persistent;
  g->ops.write = gz_write;
  g->ops.close = gz_close;
  stream->ops = &g->ops;
}

static ZEND_NAMED_FUNCTION(vrn_gzopen) {
  st.last_cast = NULL;
  st.gzopen_orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
  php_stream *stream = NULL;
  if (Z_TYPE_P(return_value) == IS_RESOURCE &&
      (Z_RES_TYPE_P(return_value) == php_file_le_stream() ||
       Z_RES_TYPE_P(return_value) == php_file_le_pstream()))
    stream = (php_stream *)Z_RES_VAL_P(return_value);
  gz_wrap(stream);
}

static php_stream *vrn_gz_opener(php_stream_wrapper *wrapper, const char *path, const char *mode,
                                 int options, zend_string **opened_path,
                                 php_stream_context *context STREAMS_DC) {
  st.last_cast = NULL;
  php_stream *stream = st.gz.orig->wops->stream_opener(wrapper, path, mode, options, opened_path,
                                                       context STREAMS_REL_CC);
  gz_wrap(stream);
  return stream;
}

static void gz_install(void) {
  zend_function *f = zend_hash_str_find_ptr(CG(function_table), ZEND_STRL("gzopen"));
  if (f != NULL && f->type == ZEND_INTERNAL_FUNCTION) {
    st.gzopen_fn = &f->internal_function;
    st.gzopen_orig = st.gzopen_fn->handler;
    st.gzopen_fn->handler = vrn_gzopen;
  }
  wrapped_install(&st.gz, "compress.zlib", vrn_gz_opener);
}

static void gz_remove(void) {
  if (st.gzopen_fn != NULL && st.gzopen_fn->handler == vrn_gzopen) st.gzopen_fn->handler = st.gzopen_orig;
  st.gzopen_fn = NULL;
  wrapped_remove(&st.gz);
}

/* ---- Settings that name a file PHP writes ----------------------------------------- */

/* PHP opens its own log (error_log) and the mail log (mail.log) with open(2),
 * past the stream layer, and a script may change both at run time. A change
 * made by the script (ini_set, ini_alter) or by a directory's settings is
 * judged as an open of the file for appending, since that is what PHP will
 * do with it; a refusal keeps the setting as it was (ini_set returns false
 * with the warning of a refused open). */
typedef struct vrn_ini_guard {
  const char *name;
  size_t name_len;
  zend_ini_entry *entry;
  int (*orig)(zend_ini_entry *, zend_string *, void *, void *, void *, int);
} vrn_ini_guard;

static vrn_ini_guard ini_guards[] = {
    {"error_log", sizeof "error_log" - 1, NULL, NULL},
    {"mail.log", sizeof "mail.log" - 1, NULL, NULL},
};
#define VRN_INI_GUARDS (sizeof ini_guards / sizeof ini_guards[0])

static ZEND_INI_MH(vrn_ini_file_setting) {
  vrn_ini_guard *g = NULL;
  for (size_t i = 0; i < VRN_INI_GUARDS; i++)
    if (ini_guards[i].entry == entry) g = &ini_guards[i];
  if (g == NULL) return FAILURE; /* cannot happen: only guarded entries get this handler */
  if ((stage == ZEND_INI_STAGE_RUNTIME || stage == ZEND_INI_STAGE_HTACCESS) && VRN_INSPECTING &&
      st.hooks[VRN_STREAM_OPEN].hooked && new_value != NULL && ZSTR_LEN(new_value) > 0 &&
      strlen(ZSTR_VAL(new_value)) == ZSTR_LEN(new_value) &&
      /* the system logger, not a file */
      !(g->entry == ini_guards[0].entry && strcmp(ZSTR_VAL(new_value), "syslog") == 0)) {
    char path[MAXPATHLEN];
    resolve_open_path(ZSTR_VAL(new_value), true, path);
    if (!open_allowed(path, "a")) return FAILURE;
  }
  return g->orig != NULL ? g->orig(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage) : SUCCESS;
}

static void ini_guards_install(void) {
  for (size_t i = 0; i < VRN_INI_GUARDS; i++) {
    vrn_ini_guard *g = &ini_guards[i];
    zend_ini_entry *e = zend_hash_str_find_ptr(EG(ini_directives), g->name, g->name_len);
    if (e == NULL || e->on_modify == vrn_ini_file_setting) continue;
    g->entry = e;
    g->orig = e->on_modify;
    e->on_modify = vrn_ini_file_setting;
  }
}

static void ini_guards_remove(void) {
  for (size_t i = 0; i < VRN_INI_GUARDS; i++) {
    vrn_ini_guard *g = &ini_guards[i];
    if (g->entry != NULL && g->entry->on_modify == vrn_ini_file_setting) g->entry->on_modify = g->orig;
    g->entry = NULL;
    g->orig = NULL;
  }
}

/* ---- What the rest of the host calls ------------------------------------------------ */

/* Module start: the openers of the plain-files and php:// wrappers
 * replaced by ours. */
void vrn_streams_startup(void) {
  st.orig_wops = php_plain_files_wrapper.wops;
  st.wops = *st.orig_wops;
  st.wops.stream_opener = vrn_plain_opener;
  if (st.wops.url_stat != NULL) st.wops.url_stat = vrn_plain_url_stat;
  php_plain_files_wrapper.wops = &st.wops;
  wrapped_install(&st.php, "php", vrn_php_opener);
  ini_guards_install();
  gz_install();
}

/* Module end: the original opener back. */
void vrn_streams_shutdown(void) {
  ini_guards_remove();
  gz_remove();
  if (st.orig_wops != NULL && php_plain_files_wrapper.wops == &st.wops)
    php_plain_files_wrapper.wops = st.orig_wops;
  st.orig_wops = NULL;
  wrapped_remove(&st.php);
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
    vrn_host.streams_judge = true;
    return true;
  }
  return false;
}

void vrn_streams_unhook(void) {
  for (int i = 0; i < VRN_STREAM_NAMES; i++) {
    st.hooks[i].hooked = false;
    st.hooks[i].entry = NULL;
  }
  vrn_host.streams_judge = false;
}

/* The stream-layer names the rules inspect, for vrn_status(). */
void vrn_streams_list(zval *arr) {
  for (int i = 0; i < VRN_STREAM_NAMES; i++)
    if (st.hooks[i].hooked) add_next_index_string(arr, stream_names[i]);
}

/* The descriptor of a plain stream opened for writing (which has its own
 * operations table); false for any other stream. */
bool vrn_streams_write_fd(php_stream *stream, int *fd) {
  vrn_wstream *w = ws_of(stream);
  if (w == NULL || w->fd < 0) return false;
  *fd = w->fd;
  return true;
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
