/*
 * Arguments and paths: what the library sees of a call, made from the
 * arguments as PHP will use them.
 *
 *  - An object given where PHP takes a string is converted once, here, the
 *    way PHP's own parameter parsing does it, and the string is put into the
 *    argument: PHP then uses the very text that was judged (a __toString()
 *    that throws ends the call as PHP would end it).
 *  - A number is recorded as PHP converts it for that parameter: the integer
 *    of an int parameter (a port given as 25.0 or "25" is 25), the text of a
 *    string parameter.
 *  - A parameter that names a file is recorded as the path PHP will open
 *    (resolve_path), its raw text added after the call's arguments when it
 *    differs.
 *  - The check's data is what the call acts on: the bytes a writer writes
 *    (arrays joined as the function joins them, a format applied to its
 *    values, CSV fields as written), the whole command of a command array,
 *    the content of the file a rename gives a new name (moved_content),
 *    else parameter 0.
 *
 * The parameters are lent, not copied (a string behind a reference, and
 * texts made here for one call, excepted). The data is lent in place when
 * the string is the process's own and not lent as a parameter already,
 * copied otherwise: the library may upper-case the data's first byte while
 * it still reads the parameters, which must stay as they were.
 */
#include "vrn_host.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include "zend_exceptions.h"
#include "zend_smart_str.h"
#include "ext/standard/file.h"
#include "main/fopen_wrappers.h"
#include "main/php_streams.h"
#include "main/streams/php_stream_plain_wrapper.h"

/* ---- What each function's arguments mean --------------------------------- */

#define P(i) (1u << (i))

/* Parameters naming a file: `paths` are opened as PHP opens them (a final
 * symbolic link is followed), `nofollow` name the link itself (unlink,
 * rename, lstat). `link_target`: parameter 0 is a symbolic link's target,
 * relative to the directory of the link (parameter 1). */
static const vrn_func_spec specs[] = {
    /* writers: data_arg and the argument that may cut it */
    {"file_put_contents", 1, -1, VRN_DATA_WRITE, P(0), 0, false},
    {"fwrite", 1, 2, VRN_DATA_WRITE, 0, 0, false},
    {"fputs", 1, 2, VRN_DATA_WRITE, 0, 0, false},
    {"gzwrite", 1, 2, VRN_DATA_WRITE, 0, 0, false},
    {"gzputs", 1, 2, VRN_DATA_WRITE, 0, 0, false},
    {"fputcsv", 1, -1, VRN_DATA_CSV, 0, 0, false},
    {"fprintf", 1, -1, VRN_DATA_PRINTF, 0, 0, false},
    {"vfprintf", 1, -1, VRN_DATA_VPRINTF, 0, 0, false},
    /* commands */
    {"proc_open", 0, -1, VRN_DATA_COMMAND, 0, 0, false},
    {"pcntl_exec", 0, -1, VRN_DATA_EXEC, 0, 0, false},
    /* files */
    {"fopen", 0, -1, VRN_DATA_PARAM, P(0), 0, false, true},
    {"file_get_contents", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"readfile", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"copy", 0, -1, VRN_DATA_PARAM, P(0) | P(1), 0, false},
    {"rename", 0, -1, VRN_DATA_MOVED, 0, P(0) | P(1), false},
    {"link", 0, -1, VRN_DATA_PARAM, 0, P(0) | P(1), false},
    {"symlink", 0, -1, VRN_DATA_PARAM, 0, P(1), true},
    {"unlink", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"rmdir", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"mkdir", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"touch", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"chmod", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"chown", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"chgrp", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"lchown", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"lchgrp", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"tempnam", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"move_uploaded_file", 0, -1, VRN_DATA_PARAM, P(0) | P(1), 0, false},
    {"chdir", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"opendir", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"scandir", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"dir", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"glob", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"file_exists", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_dir", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_writable", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_writeable", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_readable", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_executable", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"is_link", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"readlink", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"lstat", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
    {"stat", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"filesize", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"filemtime", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"fileperms", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"realpath", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"parse_ini_file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"highlight_file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"show_source", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"php_strip_whitespace", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"md5_file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"sha1_file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"hash_file", 0, -1, VRN_DATA_PARAM, P(1), 0, false},
    {"gzopen", 0, -1, VRN_DATA_PARAM, P(0), 0, false, true},
    {"gzfile", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"readgzfile", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"simplexml_load_file", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"xmlwriter_open_uri", 0, -1, VRN_DATA_PARAM, P(0), 0, false},
    {"imagepng", 0, -1, VRN_DATA_PARAM, P(1), 0, false},
    {"imagejpeg", 0, -1, VRN_DATA_PARAM, P(1), 0, false},
    {"imagegif", 0, -1, VRN_DATA_PARAM, P(1), 0, false},
    {"imagewebp", 0, -1, VRN_DATA_PARAM, P(1), 0, false},
    {"imagebmp", 0, -1, VRN_DATA_PARAM, P(1), 0, false},
    {"posix_mkfifo", 0, -1, VRN_DATA_PARAM, 0, P(0), false},
};

/* Every other function: its data is parameter 0 and no parameter is taken
 * as a path. */
static const vrn_func_spec plain_spec = {"", 0, -1, VRN_DATA_PARAM, 0, 0, false};

const vrn_func_spec *vrn_func_spec_find(const char *name) {
  for (size_t i = 0; i < sizeof specs / sizeof specs[0]; i++)
    if (strcmp(name, specs[i].name) == 0) return &specs[i];
  return &plain_spec;
}

/* The resolved path of the data argument, when it names a file: in a path
 * slot of the call, or in the data buffer when no slot was free (then null
 * for vrn_args_opening, since a call made inside this one reuses that
 * buffer). */
static char *resolved_data;
static size_t resolved_len;
static bool resolved_slot;
/* The data argument's string was lent as its parameter: the check's data
 * is then a copy, since the library may mark the data by upper-casing its
 * first byte while it still reads the parameters. */
static bool data_arg_lent;

/* ---- Buffers ---------------------------------------------------------------- */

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

/* ---- Paths ------------------------------------------------------------------- */

static bool has_prefix_ci(const char *s, size_t len, const char *p) {
  size_t n = strlen(p);
  return len >= n && strncasecmp(s, p, n) == 0;
}

/* Strips the wrappers that name a local file: file://, php://filter/.../
 * resource=, compress.zlib://, compress.bzip2://, glob://. Returns false
 * when what is left names something else than a local file (another
 * scheme). */
static bool unwrap_local(const char **s, size_t *len) {
  for (int round = 0; round < 8; round++) {
    const char *p = *s;
    size_t n = *len;
    /* An absolute path names no scheme: the common case, decided here. */
    if (n > 0 && p[0] == '/') return true;
    if (has_prefix_ci(p, n, "file://")) {
      /* file:///x and file://localhost/x; anything else is a remote host,
       * which PHP refuses. */
      if (has_prefix_ci(p, n, "file://localhost/")) {
        *s = p + 16;
        *len = n - 16;
      } else if (n > 7 && p[7] == '/') {
        *s = p + 7;
        *len = n - 7;
      } else {
        return false;
      }
      continue;
    }
    if (has_prefix_ci(p, n, "php://filter/")) {
      const char *r = NULL;
      for (size_t i = 13; i + 9 <= n; i++)
        if (strncasecmp(p + i, "resource=", 9) == 0 && (p[i - 1] == '/')) {
          r = p + i + 9;
          break;
        }
      if (r == NULL) return false;
      *len = n - (size_t)(r - p);
      *s = r;
      continue;
    }
    static const char *const plain[] = {"compress.zlib://", "compress.bzip2://", "glob://"};
    bool stripped = false;
    for (size_t k = 0; k < sizeof plain / sizeof plain[0]; k++) {
      if (has_prefix_ci(p, n, plain[k])) {
        size_t m = strlen(plain[k]);
        *s = p + m;
        *len = n - m;
        stripped = true;
        break;
      }
    }
    if (stripped) continue;
    /* Another scheme (letters, digits, +, -, . then "://") is not a local
     * file; neither is data: (PHP takes "data:" without slashes). */
    size_t i = 0;
    while (i < n && (isalnum((unsigned char)p[i]) || p[i] == '+' || p[i] == '-' || p[i] == '.'))
      i++;
    if (i > 1 && i + 2 < n && p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') return false;
    if (has_prefix_ci(p, n, "data:")) return false;
    return true;
  }
  return false;
}

/* Appends the components of rel (split on '/') to out, which holds `len`
 * bytes, dropping empty ones and "." and taking ".." back one component,
 * never above the root. Returns the length of out. */
static size_t append_lexical(char *out, size_t len, size_t cap, const char *rel) {
  if (len == 0 && rel[0] == '/') {
    /* An absolute path with no empty, "." or ".." component and no slash
     * at its end is its own lexical form (the common case): copied whole. */
    const char *q = rel; /* at a slash */
    for (;;) {
      char c = q[1];
      if (c == '/' || c == '\0') break;
      if (c == '.' && (q[2] == '/' || q[2] == '\0' || (q[2] == '.' && (q[3] == '/' || q[3] == '\0'))))
        break;
      const char *e = strchrnul(q + 1, '/');
      if (*e == '\0') {
        size_t n = (size_t)(e - rel);
        if (n + 1 >= cap) break;
        memcpy(out, rel, n + 1);
        return n;
      }
      q = e;
    }
  }
  const char *p = rel;
  while (*p != '\0') {
    while (*p == '/') p++;
    if (*p == '\0') break;
    const char *e = strchr(p, '/');
    size_t n = e != NULL ? (size_t)(e - p) : strlen(p);
    if (n == 1 && p[0] == '.') {
      /* nothing */
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 1 && out[len - 1] != '/') len--;
      if (len > 1) len--;
      out[len] = '\0';
    } else if (len + 1 + n + 1 < cap) {
      if (len == 0 || out[len - 1] != '/') out[len++] = '/';
      memcpy(out + len, p, n);
      len += n;
      out[len] = '\0';
    }
    p += n;
  }
  if (len == 0) {
    out[0] = '/';
    out[1] = '\0';
    len = 1;
  }
  return len;
}

/* "/proc/self/fd/N" for a descriptor, without the cost of PHP's printf. */
void vrn_fd_link(char link[32], int fd) {
  /* The same few descriptor numbers come back (the lowest free one): the
   * last text is kept. */
  static int last_fd = -1;
  static char last[32];
  if (fd == last_fd && fd >= 0) {
    memcpy(link, last, 32);
    return;
  }
  static const char pre[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  unsigned v = fd < 0 ? 0u : (unsigned)fd;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  memcpy(link, pre, sizeof pre - 1);
  char *p = link + sizeof pre - 1;
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  if (fd >= 0) {
    memcpy(last, link, 32);
    last_fd = fd;
  }
}

/* Whether the kernel offers openat2 (Linux 5.6), and whether /proc/self/fd
 * names an open descriptor's file; each is cleared for the rest of the
 * process the first time it is found missing. */
static bool have_openat2 = true;
static bool proc_fd_names = true;

/* Opens `path` for nothing but its name (O_PATH) if no component of it is
 * a symbolic link: 1 when it was so (the descriptor closed again), 2 when a
 * component is missing and no link came before it, 0 when the path cannot
 * be reached otherwise (not a directory, not searchable), -1 when a link is
 * on the way or this cannot tell. */
static int open_without_links(const char *path) {
#ifdef SYS_openat2
  if (!have_openat2) return -1;
  struct open_how how = {.flags = O_PATH | O_CLOEXEC, .resolve = RESOLVE_NO_SYMLINKS};
  long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd >= 0) {
    close((int)fd);
    return 1;
  }
  if (errno == ENOENT) return 2;
  if (errno == ENOTDIR || errno == EACCES) return 0;
  if (errno == ENOSYS || errno == EINVAL || errno == EPERM || errno == E2BIG) have_openat2 = false;
#else
  (void)path;
#endif
  return -1;
}

/* The canonical path of an existing absolute `path` as the kernel resolves
 * it: every symbolic link on the way and a final one followed, `..` taken
 * physically. The same answer as realpath(), whose walk costs a system
 * call per component, for fewer:
 *  - a path with no symbolic link on it is its own canonical name once
 *    `.`, `..` and `//` are taken out (nothing on the way can make `..`
 *    differ from its lexical meaning): one open that refuses links and
 *    its close; when that open finds a component missing before any link,
 *    `*by_text` is set: the part that exists has no link, so the whole
 *    path, the missing rest taken lexically, is its text made lexical;
 *  - else the path opened without reading it (O_PATH), the kernel
 *    following the links, and the name of what was reached read back from
 *    /proc/self/fd: three calls.
 * Falls back to the walk where the kernel's name is not a plain path: no
 * /proc, a deleted file, a name that is no path (pipe:[N]), a name too
 * long. Returns the length of the name written to out, 0 when the path
 * does not exist (or cannot be searched). */
static size_t kernel_realpath(const char *path, char *out, bool *by_text) {
  *by_text = false;
  int plain = open_without_links(path);
  if (plain == 0) return 0;
  if (plain == 2) {
    *by_text = true;
    return 0;
  }
  if (plain == 1) {
    out[0] = '\0';
    return append_lexical(out, 0, VRN_PATH_MAX, path);
  }
  if (proc_fd_names) {
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return 0;
    } else {
      char link[32];
      vrn_fd_link(link, fd);
      ssize_t n = readlink(link, out, VRN_PATH_MAX);
      int err = errno;
      close(fd);
      if (n < 0 && err == ENOENT) proc_fd_names = false;
      static const char deleted[] = " (deleted)";
      const size_t dl = sizeof deleted - 1;
      if (n > 0 && n < VRN_PATH_MAX && out[0] == '/' &&
          !((size_t)n >= dl && memcmp(out + n - dl, deleted, dl) == 0)) {
        out[n] = '\0';
        return (size_t)n;
      }
    }
  }
  char real[MAXPATHLEN > PATH_MAX ? MAXPATHLEN : PATH_MAX];
  if (realpath(path, real) == NULL) return 0;
  size_t n = strlen(real);
  if (n >= VRN_PATH_MAX) return 0;
  memcpy(out, real, n + 1);
  return n;
}

/* Paths resolved during the hooked call being made, for the stream layer
 * to reuse when the call opens the same path: the function hook and the
 * plain-files opener judge one open. Good for that call only (its epoch): a
 * path may name another file at the next call. */
#define PATH_MEMO 4
static struct {
  uint64_t epoch;
  bool follow;
  bool whole;
  size_t abs_len;
  size_t out_len;
  char abs[VRN_PATH_MAX];
  char out[VRN_PATH_MAX];
} path_memo[PATH_MEMO];
static int path_memo_next;
vrn_path_scope vrn_path_now;   /* of the call being made; epoch 0 outside calls */
uint64_t vrn_path_epoch_last;  /* the last epoch handed out */
#define path_scope vrn_path_now

/* The resolved paths of the calls being made, lent to the parameter table:
 * slots taken by a call are given back when it ends (vrn_paths_call_end),
 * so a call made from inside another (a callback, the stream layer) takes
 * the slots above those of the call it runs in and leaves them untouched. */
#define PATH_ARENA 16
static char path_arena[PATH_ARENA][VRN_PATH_MAX];
int vrn_path_arena_top;
#define path_arena_top vrn_path_arena_top

/* A free slot of VRN_PATH_MAX bytes until the current call ends; null when
 * all are in use (calls nested this deep copy their paths instead). */
static char *path_slot(void) {
  return path_arena_top < PATH_ARENA ? path_arena[path_arena_top++] : NULL;
}

/* Whether the memo may be used: inside a judged call, and not in code the
 * call runs on its way (a callback, a stream wrapper written in PHP), which
 * may change the file system between the call's judgement and its open. */
static bool path_memo_on(void) {
  return path_scope.epoch != 0 && path_scope.frame == EG(current_execute_data);
}

static int path_memo_find(const char *abs, size_t len, bool follow) {
  if (!path_memo_on()) return -1;
  uint64_t path_epoch = path_scope.epoch;
  for (int i = 0; i < PATH_MEMO; i++)
    if (path_memo[i].epoch == path_epoch && path_memo[i].follow == follow &&
        path_memo[i].abs_len == len && memcmp(path_memo[i].abs, abs, len) == 0)
      return i;
  return -1;
}

static inline void path_memo_put(const char *abs, size_t len, bool follow, bool whole,
                                 const char *out, size_t n) {
  if (path_scope.epoch == 0 || !path_memo_on() || len >= VRN_PATH_MAX) return;
  int i = path_memo_next;
  path_memo_next = (path_memo_next + 1) % PATH_MEMO;
  path_memo[i].epoch = path_scope.epoch;
  path_memo[i].follow = follow;
  path_memo[i].whole = whole;
  path_memo[i].abs_len = len;
  path_memo[i].out_len = n;
  memcpy(path_memo[i].abs, abs, len + 1);
  memcpy(path_memo[i].out, out, n + 1);
}

/* The path PHP will open for the text `raw`: wrappers of a local file
 * removed, made absolute against PHP's current directory, the part that
 * exists resolved by the kernel's own rules (symbolic links, "..", "//",
 * /proc/self/fd/N and /dev/fd/N), the rest taken lexically. With `follow`
 * false a final symbolic link is not followed (unlink, rename). `base`, when
 * set, is the directory a relative path is taken against (a link's target).
 * `whole` (may be null) tells whether the whole path was resolved by the
 * kernel, a final link followed, rather than its directory with the last
 * name kept. raw[len] is a zero byte (every caller hands a PHP string or
 * a C string). Returns the length of the path written to `out`
 * (VRN_PATH_MAX bytes), 0 when raw is not a local path (or holds a NUL
 * byte, which PHP refuses). */
VRN_LOCAL size_t resolve_path(const char *raw, size_t len, bool follow, const char *base,
                              char *out, bool *whole) {
  bool whole_scratch;
  if (whole == NULL) whole = &whole_scratch;
  *whole = false;
  if (len == 0 || memchr(raw, '\0', len) != NULL) return 0;
  const char *p = raw;
  size_t n = len;
  if (!unwrap_local(&p, &n) || n == 0 || n >= VRN_PATH_MAX) return 0;
  char absbuf[VRN_PATH_MAX * 2];
  char *abs = absbuf;
  size_t a;
  if (p[0] == '/') {
    /* An absolute path is read where it lies (its zero byte is raw's),
     * copied only to drop trailing slashes. */
    a = n;
    while (a > 1 && p[a - 1] == '/') a--;
    if (a == n) {
      abs = (char *)p; /* only read below */
    } else {
      memcpy(absbuf, p, a);
      absbuf[a] = '\0';
    }
  } else {
    char cwd[VRN_PATH_MAX];
    if (base != NULL) {
      snprintf(cwd, sizeof cwd, "%s", base);
    } else if (VCWD_GETCWD(cwd, sizeof cwd) == NULL) {
      return 0;
    }
    size_t c = strlen(cwd);
    if (c + 1 + n + 1 > sizeof absbuf) return 0;
    memcpy(abs, cwd, c);
    abs[c] = '/';
    memcpy(abs + c + 1, p, n);
    abs[c + 1 + n] = '\0';
    a = c + 1 + n;
    while (a > 1 && abs[a - 1] == '/') abs[--a] = '\0';
  }
  int m = path_memo_find(abs, a, follow);
  if (m >= 0) {
    memcpy(out, path_memo[m].out, path_memo[m].out_len + 1);
    *whole = path_memo[m].whole;
    return path_memo[m].out_len;
  }
  /* The last component decides whether the whole path may be resolved:
   * "." or ".." (abs starts with '/', so the bytes before are there). */
  bool dot = abs[a - 1] == '.' && a >= 2 &&
             (abs[a - 2] == '/' || (abs[a - 2] == '.' && a >= 3 && abs[a - 3] == '/'));
  /* Resolved by the kernel, not by PHP's realpath cache: an entry of that
   * cache may be up to realpath_cache_ttl old, and a directory replaced by
   * a symbolic link since (by another process) would be judged by its old
   * name while the kernel follows the link. */
  bool by_text = false;
  size_t k;
  if ((follow || dot) && (k = kernel_realpath(abs, out, &by_text)) != 0) {
    *whole = true;
    path_memo_put(abs, a, follow, true, out, k);
    return k;
  }
  if (by_text) {
    out[0] = '\0';
    k = append_lexical(out, 0, VRN_PATH_MAX, abs);
    path_memo_put(abs, a, follow, false, out, k);
    return k;
  }
  /* The longest leading part that exists, resolved; the rest lexically. */
  char head[VRN_PATH_MAX * 2];
  memcpy(head, abs, a + 1);
  size_t cut = a;
  for (;;) {
    const char *slash = memrchr(head, '/', cut);
    if (slash == NULL) return 0;
    cut = (size_t)(slash - head) + 1;
    /* head[0..cut-1] ends with '/': try it without the slash (or "/"). */
    size_t h = cut > 1 ? cut - 1 : 1;
    char save = head[h];
    head[h] = '\0';
    k = kernel_realpath(head, out, &by_text);
    head[h] = save;
    if (k != 0 || by_text) {
      if (by_text) {
        out[0] = '\0';
        k = 0;
      }
      k = append_lexical(out, k, VRN_PATH_MAX, by_text ? abs : abs + cut);
      path_memo_put(abs, a, follow, false, out, k);
      return k;
    }
    if (h == 1) return 0;
    cut = h;
  }
}

/* The path of an open plain file, from its descriptor, looked up once per
 * stream and request (resource numbers are not reused within a request). */
static HashTable stream_paths;
static bool stream_paths_init;

void vrn_args_request_end(void) {
  /* Slots and a scope left by a call that a fatal error ended. */
  path_arena_top = 0;
  path_scope = (vrn_path_scope){0};
  if (stream_paths_init) {
    zend_hash_destroy(&stream_paths);
    stream_paths_init = false;
  }
}

static bool stream_path_lookup(php_stream *stream, int wfd, char *out);

static void stream_paths_start(void) {
  if (!stream_paths_init) {
    zend_hash_init(&stream_paths, 8, NULL, ZVAL_PTR_DTOR, 0);
    stream_paths_init = true;
  }
}

/* The resolved path a call's file parameter 0 was judged with, for a call
 * that opens a stream (fopen, gzopen); false when there is none. */
const char *vrn_args_opening(const vrn_hook *h) {
  if (h->spec == NULL || !h->spec->opens || resolved_data == NULL || !resolved_slot) return NULL;
  return resolved_data;
}

/* A plain-file stream the call returned is known by the path it was
 * judged with, so its later calls need no look-up. */
void vrn_args_opened(zval *rv, const char *path) {
  if (Z_TYPE_P(rv) != IS_RESOURCE ||
      (Z_RES_TYPE_P(rv) != php_file_le_stream() && Z_RES_TYPE_P(rv) != php_file_le_pstream()))
    return;
  php_stream *stream = (php_stream *)Z_RES_VAL_P(rv);
  int fd;
  if (stream == NULL ||
      (stream->ops != &php_stream_stdio_ops && !vrn_streams_write_fd(stream, &fd)))
    return;
  stream_paths_start();
  zval v;
  ZVAL_STRING(&v, path);
  zend_hash_index_update(&stream_paths, (zend_ulong)Z_RES_HANDLE_P(rv), &v);
}

/* The path of a plain stream, kept in stream_paths for the rest of the
 * request (an entry is never replaced: resource numbers are not reused
 * within a request), so it may be lent; null when it has none. */
static zend_string *stream_path(php_stream *stream) {
  /* A plain file's stream, or one opened for writing (whose descriptor is
   * taken from its record: a cast would do its pending truncation). */
  int wfd = -1;
  if (stream->res == NULL ||
      (stream->ops != &php_stream_stdio_ops && !vrn_streams_write_fd(stream, &wfd)))
    return NULL;
  stream_paths_start();
  zend_ulong key = (zend_ulong)stream->res->handle;
  zval *known = zend_hash_index_find(&stream_paths, key);
  if (known == NULL) {
    char out[VRN_PATH_MAX];
    bool ok = stream_path_lookup(stream, wfd, out);
    zval v;
    ZVAL_STRING(&v, ok ? out : "");
    known = zend_hash_index_update(&stream_paths, key, &v);
  }
  return Z_STRLEN_P(known) != 0 ? Z_STR_P(known) : NULL;
}

static bool stream_path_lookup(php_stream *stream, int wfd, char *out) {
  php_socket_t fd = wfd;
  if (fd < 0 &&
      (php_stream_cast(stream, PHP_STREAM_AS_FD_FOR_SELECT, (void **)&fd, 0) != SUCCESS || fd < 0))
    return false;
  char link[64];
  vrn_fd_link(link, (int)fd);
  ssize_t n = readlink(link, out, VRN_PATH_MAX - 1);
  if (n <= 0 || out[0] != '/') return false;
  out[n] = '\0';
  return true;
}

/* ---- Arguments as PHP will use them --------------------------------------- */

/* The declared type of argument i of fn (a variadic argument takes the
 * last declared one); 0 when undeclared. */
static uint32_t arg_mask(const zend_function *fn, uint32_t i, bool *has_class) {
  *has_class = false;
  const zend_internal_arg_info *ai = fn->internal_function.arg_info;
  if (ai == NULL) return 0;
  uint32_t num = fn->common.num_args;
  if (i >= num) {
    if (!(fn->common.fn_flags & ZEND_ACC_VARIADIC)) return 0;
    i = num;
  }
  zend_type t = ai[i].type;
  *has_class = ZEND_TYPE_IS_COMPLEX(t);
  return ZEND_TYPE_FULL_MASK(t);
}

/* Converts an object to its string the way PHP's parameter parsing does
 * (the class's cast handler, __toString() for user classes) and puts the
 * string in its place. False when the conversion threw. */
static bool object_to_string(zval *v) {
  zend_object *obj = Z_OBJ_P(v);
  zval out;
  ZVAL_UNDEF(&out);
  if (obj->handlers->cast_object(obj, &out, IS_STRING) == SUCCESS && Z_TYPE(out) == IS_STRING) {
    zval_ptr_dtor(v);
    ZVAL_COPY_VALUE(v, &out);
    return true;
  }
  zval_ptr_dtor(&out);
  /* Not convertible: left to PHP, which raises its own type error. */
  return EG(exception) == NULL;
}

/* The objects of an array (also behind a reference), converted in a copy
 * of the array put in the argument's place: the caller's array and
 * variables are not touched. */
static bool array_objects_to_strings(zval *arr) {
  bool any = false;
  zval *m;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(arr), m) {
    ZVAL_DEREF(m);
    if (Z_TYPE_P(m) == IS_OBJECT) any = true;
  }
  ZEND_HASH_FOREACH_END();
  if (!any) return true;
  SEPARATE_ARRAY(arr);
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(arr), m) {
    if (Z_ISREF_P(m) && Z_TYPE_P(Z_REFVAL_P(m)) == IS_OBJECT) {
      zval copy;
      ZVAL_COPY(&copy, Z_REFVAL_P(m));
      zval_ptr_dtor(m);
      ZVAL_COPY_VALUE(m, &copy);
    }
    if (Z_TYPE_P(m) == IS_OBJECT && !object_to_string(m)) return false;
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

/* Converts the objects of the call's arguments that PHP would take as
 * strings: where the parameter is typed as a string (not in strict mode, as
 * PHP's parameter parsing does), and where the function itself converts
 * (the members of command arrays, argument lists, format values, CSV fields,
 * written arrays; file_put_contents's data). False when a conversion threw
 * (the call is not made). */
/* The argument of a command's environment (proc_open's env_vars), or -1. */
static int env_arg_of(const vrn_func_spec *spec) {
  return spec->data == VRN_DATA_COMMAND && strcmp(spec->name, "proc_open") == 0 ? 4 : -1;
}

static bool convert_arguments(const vrn_func_spec *spec, zend_execute_data *ex, uint32_t nargs) {
  for (uint32_t i = 0; i < nargs; i++) {
    zval *v = ZEND_CALL_ARG(ex, i + 1);
    if (Z_TYPE_P(v) != IS_ARRAY && Z_TYPE_P(v) != IS_OBJECT) continue;
    bool is_data = (int)i == spec->data_arg;
    bool has_class;
    uint32_t mask = arg_mask(ex->func, i, &has_class);
    if (Z_TYPE_P(v) == IS_ARRAY) {
      bool members = (spec->data == VRN_DATA_EXEC && i == 1) || (int)i == env_arg_of(spec) ||
                     (is_data && (spec->data == VRN_DATA_CSV || spec->data == VRN_DATA_COMMAND ||
                                  spec->data == VRN_DATA_WRITE));
      if (members && !array_objects_to_strings(v)) return false;
      continue;
    }
    if (is_data && spec->data == VRN_DATA_WRITE && (mask & MAY_BE_OBJECT)) {
      /* Taken as text by the function itself, whatever the typing mode. */
      if (!object_to_string(v)) return false;
      continue;
    }
    if (has_class || !(mask & MAY_BE_STRING) || (mask & MAY_BE_OBJECT) || ZEND_ARG_USES_STRICT_TYPES())
      continue;
    if (!object_to_string(v)) return false;
  }
  return true;
}

/* ---- The parameter table -------------------------------------------------- */

/* Appends one member's text as PHP converts it, without PHP's warnings
 * (a nested array is "Array", an object that is no string is left out). */
static void smart_append_member(smart_str *s, zval *m) {
  ZVAL_DEREF(m);
  switch (Z_TYPE_P(m)) {
    case IS_ARRAY:
      smart_str_appends(s, "Array");
      return;
    case IS_OBJECT:
      return;
    default: {
      zend_string *t = zval_get_string(m);
      smart_str_append(s, t);
      zend_string_release(t);
    }
  }
}

static zend_string *join_array(HashTable *ht, const char *sep, size_t sep_len) {
  smart_str s = {0};
  bool first = true;
  zval *m;
  ZEND_HASH_FOREACH_VAL(ht, m) {
    if (!first) smart_str_appendl(&s, sep, sep_len);
    first = false;
    smart_append_member(&s, m);
  }
  ZEND_HASH_FOREACH_END();
  smart_str_0(&s);
  return s.s != NULL ? s.s : ZSTR_EMPTY_ALLOC();
}

/* An integer's decimal text in buf (at least 21 bytes), as PHP writes it;
 * its length. PHP's own printf costs some hundred instructions more. */
static size_t long_text(zend_long l, char *buf, size_t cap) {
  char tmp[MAX_LENGTH_OF_LONG + 1];
  char *end = tmp + sizeof tmp - 1;
  *end = '\0';
  char *start = zend_print_long_to_buf(end, l);
  size_t n = (size_t)(end - start);
  if (n + 1 > cap) n = cap - 1;
  memcpy(buf, start, n);
  buf[n] = '\0';
  return n;
}

/* The text of an integer parameter as PHP converts the value; false when
 * PHP would refuse it. */
static bool int_text(zval *v, bool nullable, char *buf, size_t cap) {
  zend_long l;
  switch (Z_TYPE_P(v)) {
    case IS_LONG: l = Z_LVAL_P(v); break;
    case IS_DOUBLE:
      if (!zend_finite(Z_DVAL_P(v)) || zend_isnan(Z_DVAL_P(v))) return false;
      l = zend_dval_to_lval(Z_DVAL_P(v));
      break;
    case IS_TRUE: l = 1; break;
    case IS_FALSE: l = 0; break;
    case IS_NULL:
      if (nullable) return false;
      l = 0;
      break;
    case IS_STRING: {
      double d;
      zend_uchar t = is_numeric_string(Z_STRVAL_P(v), Z_STRLEN_P(v), &l, &d, true);
      if (t == IS_DOUBLE) {
        if (!zend_finite(d) || zend_isnan(d)) return false;
        l = zend_dval_to_lval(d);
      } else if (t != IS_LONG) {
        return false;
      }
      break;
    }
    default: return false;
  }
  long_text(l, buf, cap);
  return true;
}

/* Functions that may look for an existing file through the include path:
 * the argument that asks for it (a boolean, or flags holding
 * FILE_USE_INCLUDE_PATH). */
static const struct {
  const char *name;
  signed char arg;
  bool flags;
} incpath[] = {
    {"fopen", 2, false},    {"file_get_contents", 1, false}, {"readfile", 1, false},
    {"file", 1, true},      {"file_put_contents", 2, true},  {"gzopen", 2, false},
    {"gzfile", 1, false},   {"readgzfile", 1, false},
};

void vrn_hook_prepare(vrn_hook *h) {
  const vrn_func_spec *spec = h->spec;
  h->has_paths = spec->paths != 0 || spec->nofollow != 0 || spec->link_target;
  h->incpath_arg = -1;
  for (size_t k = 0; k < sizeof incpath / sizeof incpath[0]; k++) {
    if (strcmp(spec->name, incpath[k].name) == 0) {
      h->incpath_arg = incpath[k].arg;
      h->incpath_flags = incpath[k].flags;
    }
  }
  h->int_params = 0;
  h->int_nullable = 0;
  const zend_function *fn = (const zend_function *)h->fn;
  for (uint32_t i = 0; i < VRN_MAX_PARAMS; i++) {
    bool has_class;
    uint32_t mask = arg_mask(fn, i, &has_class);
    if (!has_class && (mask & MAY_BE_LONG) && !(mask & (MAY_BE_STRING | MAY_BE_DOUBLE))) {
      h->int_params |= (uint16_t)(1u << i);
      if (mask & MAY_BE_NULL) h->int_nullable |= (uint16_t)(1u << i);
    }
  }
}

/* The existing file an include-path lookup finds for a relative path, as
 * PHP finds it; NULL when the call does not ask for one or none is found. */
static zend_string *include_path_file(const vrn_hook *h, zend_execute_data *ex,
                                      zend_string *path) {
  if (h->incpath_arg < 0 || ZSTR_LEN(path) == 0 || ZSTR_VAL(path)[0] == '/' ||
      PG(include_path) == NULL)
    return NULL;
  if ((uint32_t)h->incpath_arg >= ZEND_CALL_NUM_ARGS(ex)) return NULL;
  zval *f = ZEND_CALL_ARG(ex, h->incpath_arg + 1);
  ZVAL_DEREF(f);
  bool on = h->incpath_flags ? (Z_TYPE_P(f) == IS_LONG && (Z_LVAL_P(f) & PHP_FILE_USE_INCLUDE_PATH))
                             : zend_is_true(f);
  if (!on) return NULL;
  return php_resolve_path(ZSTR_VAL(path), ZSTR_LEN(path), PG(include_path));
}

/* Records a string argument: lent when nothing can change it before the
 * table is cleared (a string held by the call's frame), copied when it sits
 * behind a reference (code the check runs, such as a stream wrapper of
 * the include-path lookup, could assign to the variable). */
static void add_string_arg(zend_string *s, bool ref) {
  if (ref)
    add_param(ZSTR_VAL(s), ZSTR_LEN(s));
  else
    add_param_lent(ZSTR_VAL(s), ZSTR_LEN(s));
}

/* Records path argument i (a string) as the path PHP will open, in a path
 * slot of the call; false (nothing recorded) when it names no local file.
 * Kept out of record_arg, whose other cases need none of its buffers. */
static zend_never_inline bool record_path_arg(const vrn_hook *h, zend_execute_data *ex, uint32_t i,
                                          zval *arg, bool ref, zend_string **raw_out) {
  const vrn_func_spec *spec = h->spec;
  uint32_t bit = P(i);
  /* The resolved path goes to a slot of this call, lent from there. */
  char local[VRN_PATH_MAX];
  char *slot = path_slot();
  char *out = slot != NULL ? slot : local;
  char dir[VRN_PATH_MAX];
  const char *base = NULL;
  size_t n;
  if (spec->link_target && i == 0) {
    /* A link's target is taken against the directory of the link. */
    zval *lk = ZEND_CALL_NUM_ARGS(ex) > 1 ? ZEND_CALL_ARG(ex, 2) : NULL;
    if (lk != NULL) ZVAL_DEREF(lk);
    if (lk != NULL && Z_TYPE_P(lk) == IS_STRING &&
        resolve_path(Z_STRVAL_P(lk), Z_STRLEN_P(lk), false, NULL, dir, NULL)) {
      char *slash = strrchr(dir, '/');
      if (slash == dir) slash[1] = '\0';
      else if (slash != NULL) *slash = '\0';
      base = dir;
    }
    n = base != NULL ? resolve_path(Z_STRVAL_P(arg), Z_STRLEN_P(arg), true, base, out, NULL) : 0;
  } else {
    zend_string *found = include_path_file(h, ex, Z_STR_P(arg));
    zend_string *p = found != NULL ? found : Z_STR_P(arg);
    n = resolve_path(ZSTR_VAL(p), ZSTR_LEN(p), (spec->paths & bit) != 0, NULL, out, NULL);
    if (found != NULL) zend_string_release(found);
  }
  if (n != 0) {
    if (slot != NULL) {
      add_param_lent(out, n);
    } else {
      add_param(out, n);
      if ((int)i == spec->data_arg) {
        /* No slot: the data is a copy in the data buffer. */
        out = data_reserve(n);
        memcpy(out, local, n + 1);
      }
    }
    if ((int)i == spec->data_arg) {
      resolved_data = out;
      resolved_len = n;
      resolved_slot = slot != NULL;
    }
    if (n != Z_STRLEN_P(arg) || memcmp(out, Z_STRVAL_P(arg), n) != 0)
      *raw_out = ref ? zend_string_copy(Z_STR_P(arg)) : Z_STR_P(arg);
    return true;
  }
  if (slot != NULL) path_arena_top--; /* not used: given back */
  return false;
}

/* Records argument i. `raw_out`: set when a path was resolved and differs
 * from the text given: the argument's own string, held (a reference the
 * caller releases) when it sits behind a reference. */
static void record_arg(const vrn_hook *h, zend_execute_data *ex, uint32_t i,
                       zend_string **raw_out) {
  const vrn_func_spec *spec = h->spec;
  zval *arg = ZEND_CALL_ARG(ex, i + 1);
  bool ref = Z_ISREF_P(arg);
  ZVAL_DEREF(arg);
  uint32_t bit = P(i); /* i < VRN_MAX_PARAMS */
  if ((h->int_params & bit) && Z_TYPE_P(arg) != IS_LONG && Z_TYPE_P(arg) <= IS_STRING) {
    char buf[64];
    if (int_text(arg, (h->int_nullable & bit) != 0, buf, sizeof buf))
      add_param(buf, strlen(buf));
    else
      add_param_lent("", 0);
    return;
  }
  if (h->has_paths && Z_TYPE_P(arg) == IS_STRING &&
      (spec->paths & bit || spec->nofollow & bit || (spec->link_target && i == 0)) &&
      record_path_arg(h, ex, i, arg, ref, raw_out))
    return;
  switch (Z_TYPE_P(arg)) {
    case IS_STRING:
      add_string_arg(Z_STR_P(arg), ref);
      if (!ref && (int)i == spec->data_arg) data_arg_lent = true;
      return;
    case IS_LONG:
      /* Formatted by the library, and only when something reads it. */
      vrn_add_func_param_int((int64_t)Z_LVAL_P(arg));
      return;
    case IS_DOUBLE: {
      zend_string *s = zend_double_to_str(Z_DVAL_P(arg));
      add_param(ZSTR_VAL(s), ZSTR_LEN(s));
      zend_string_release(s);
      return;
    }
    case IS_TRUE:
      add_param_lent("1", 1);
      return;
    case IS_ARRAY: {
      /* Command arrays and argument lists as the command line they make;
       * CSV fields and written arrays as their text. */
      const char *sep = "";
      if (spec->data == VRN_DATA_COMMAND || spec->data == VRN_DATA_EXEC ||
          spec->data == VRN_DATA_VPRINTF)
        sep = " ";
      else if (spec->data == VRN_DATA_CSV)
        sep = ",";
      zend_string *s = join_array(Z_ARRVAL_P(arg), sep, strlen(sep));
      add_param(ZSTR_VAL(s), ZSTR_LEN(s));
      zend_string_release(s);
      return;
    }
    case IS_RESOURCE:
      if (Z_RES_TYPE_P(arg) == php_file_le_stream() || Z_RES_TYPE_P(arg) == php_file_le_pstream()) {
        /* The stream stays open while the frame holds it: its paths are
         * lent (a reference could close it, so then they are copied). */
        php_stream *stream = (php_stream *)Z_RES_VAL_P(arg);
        zend_string *path = stream != NULL ? stream_path(stream) : NULL;
        if (path != NULL) {
          add_param_lent(ZSTR_VAL(path), ZSTR_LEN(path));
          return;
        }
        if (stream != NULL && stream->orig_path != NULL) {
          if (ref)
            add_param(stream->orig_path, strlen(stream->orig_path));
          else
            add_param_lent(stream->orig_path, strlen(stream->orig_path));
          return;
        }
      }
      add_param_lent("", 0);
      return;
    default:
      add_param_lent("", 0);
      return;
  }
}

/* ---- The check's data -------------------------------------------------------- */

static void data_copy(call_data *cd, const char *s, size_t len) {
  char *d = data_reserve(len);
  memcpy(d, s, len);
  d[len] = '\0';
  cd->buf = d;
  cd->len = len;
}

/* Appends an array's members as file_put_contents writes them. */
static void data_from_array(call_data *cd, HashTable *ht) {
  zend_string *s = join_array(ht, "", 0);
  data_copy(cd, ZSTR_VAL(s), ZSTR_LEN(s));
  zend_string_release(s);
}

/* fprintf and vfprintf: the text is made here, once, by PHP's own
 * vsprintf (values converted as the format asks: an object for %d as a
 * number, for %s by __toString()), judged, and written by the handler in
 * place of the original call, which would write the same text (so nothing
 * is converted twice). Left to the original when its arguments are not a
 * stream, a format and values (PHP raises its own error). False when making
 * the text threw. */
static bool data_printf(call_data *cd, zend_execute_data *ex, uint32_t nargs, int fmt_arg,
                        bool varargs) {
  if ((uint32_t)fmt_arg >= nargs || (!varargs && nargs != (uint32_t)fmt_arg + 2)) return true;
  zval *res = ZEND_CALL_ARG(ex, 1);
  ZVAL_DEREF(res);
  if (Z_TYPE_P(res) != IS_RESOURCE || Z_RES_VAL_P(res) == NULL ||
      (Z_RES_TYPE_P(res) != php_file_le_stream() && Z_RES_TYPE_P(res) != php_file_le_pstream()))
    return true;
  zval *format = ZEND_CALL_ARG(ex, fmt_arg + 1);
  ZVAL_DEREF(format);
  if (Z_TYPE_P(format) != IS_STRING) return true;
  zval values;
  if (varargs) {
    array_init(&values);
    for (uint32_t i = (uint32_t)fmt_arg + 1; i < nargs; i++) {
      zval *v = ZEND_CALL_ARG(ex, i + 1);
      ZVAL_DEREF(v);
      Z_TRY_ADDREF_P(v);
      add_next_index_zval(&values, v);
    }
  } else {
    zval *v = ZEND_CALL_ARG(ex, fmt_arg + 2);
    ZVAL_DEREF(v);
    if (Z_TYPE_P(v) != IS_ARRAY) return true;
    ZVAL_COPY(&values, v);
  }
  zval fname, ret, params[2];
  ZVAL_STRINGL(&fname, "vsprintf", sizeof("vsprintf") - 1);
  ZVAL_COPY_VALUE(&params[0], format);
  ZVAL_COPY_VALUE(&params[1], &values);
  ZVAL_UNDEF(&ret);
  /* User code may run here (__toString()), and vsprintf may itself be
   * hooked: both are judged as any call, which is why the text is made
   * before this call's parameter table and data are. */
  zend_result rc = call_user_function(CG(function_table), NULL, &fname, &ret, 2, params);
  zval_ptr_dtor(&fname);
  zval_ptr_dtor(&values);
  /* A value whose conversion threw leaves its place empty and the text is
   * still written, the exception raised after: as the original does. */
  if (EG(exception) != NULL && Z_TYPE(ret) != IS_STRING) {
    zval_ptr_dtor(&ret);
    return false;
  }
  if (rc == SUCCESS && Z_TYPE(ret) == IS_STRING) {
    cd->made = zend_string_copy(Z_STR(ret));
    cd->out = (php_stream *)Z_RES_VAL_P(res);
  }
  zval_ptr_dtor(&ret);
  return true;
}

/* One CSV option: a one-byte string, else the default (PHP refuses the call
 * itself when the option is wrong). */
static int csv_char(zend_execute_data *ex, uint32_t nargs, uint32_t i, int def, bool none_ok) {
  if (i >= nargs) return def;
  zval *v = ZEND_CALL_ARG(ex, i + 1);
  ZVAL_DEREF(v);
  if (Z_TYPE_P(v) != IS_STRING) return def;
  if (Z_STRLEN_P(v) == 1) return (unsigned char)Z_STRVAL_P(v)[0];
  if (Z_STRLEN_P(v) == 0 && none_ok) return PHP_CSV_NO_ESCAPE;
  return def;
}

/* The line fputcsv writes: each field quoted when it holds the delimiter,
 * the enclosure, the escape character or white space, the enclosure
 * doubled inside (not after the escape character), the end of line. */
static void data_csv(call_data *cd, zend_execute_data *ex, uint32_t nargs) {
  if (nargs < 2) return;
  zval *fields = ZEND_CALL_ARG(ex, 2);
  ZVAL_DEREF(fields);
  if (Z_TYPE_P(fields) != IS_ARRAY) return;
  char delim = (char)csv_char(ex, nargs, 2, ',', false);
  char encl = (char)csv_char(ex, nargs, 3, '"', false);
  int esc = csv_char(ex, nargs, 4, '\\', true);
  smart_str s = {0};
  bool first = true;
  zval *m;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(fields), m) {
    if (!first) smart_str_appendc(&s, delim);
    first = false;
    smart_str f = {0};
    smart_append_member(&f, m);
    smart_str_0(&f);
    const char *p = f.s != NULL ? ZSTR_VAL(f.s) : "";
    size_t n = f.s != NULL ? ZSTR_LEN(f.s) : 0;
    bool quote = false;
    for (size_t k = 0; k < n && !quote; k++) {
      char c = p[k];
      quote = c == delim || c == encl || (esc != PHP_CSV_NO_ESCAPE && c == (char)esc) ||
              c == '\n' || c == '\r' || c == '\t' || c == ' ';
    }
    if (!quote) {
      smart_str_appendl(&s, p, n);
    } else {
      bool escaped = false;
      smart_str_appendc(&s, encl);
      for (size_t k = 0; k < n; k++) {
        char c = p[k];
        if (esc != PHP_CSV_NO_ESCAPE && c == (char)esc) escaped = true;
        else if (!escaped && c == encl) smart_str_appendc(&s, encl);
        else escaped = false;
        smart_str_appendc(&s, c);
      }
      smart_str_appendc(&s, encl);
    }
    smart_str_free(&f);
  }
  ZEND_HASH_FOREACH_END();
  zval *e = nargs > 5 ? ZEND_CALL_ARG(ex, 6) : NULL;
  if (e != NULL) ZVAL_DEREF(e);
  if (e != NULL && Z_TYPE_P(e) == IS_STRING) smart_str_append(&s, Z_STR_P(e));
  else smart_str_appendc(&s, '\n');
  smart_str_0(&s);
  data_copy(cd, ZSTR_VAL(s.s), ZSTR_LEN(s.s));
  smart_str_free(&s);
}

/* pcntl_exec: the program and its argument list as one command line. */
static void data_exec(call_data *cd, zend_execute_data *ex, uint32_t nargs) {
  zval *path = ZEND_CALL_ARG(ex, 1);
  ZVAL_DEREF(path);
  if (Z_TYPE_P(path) != IS_STRING) return;
  smart_str s = {0};
  smart_str_append(&s, Z_STR_P(path));
  if (nargs > 1) {
    zval *a = ZEND_CALL_ARG(ex, 2);
    ZVAL_DEREF(a);
    if (Z_TYPE_P(a) == IS_ARRAY) {
      zend_string *j = join_array(Z_ARRVAL_P(a), " ", 1);
      smart_str_appendc(&s, ' ');
      smart_str_append(&s, j);
      zend_string_release(j);
    }
  }
  smart_str_0(&s);
  data_copy(cd, ZSTR_VAL(s.s), ZSTR_LEN(s.s));
  smart_str_free(&s);
}

/* A command's environment after the command, one line per variable as the
 * child gets it (`NAME=value`; a member without a string key as it is), so
 * that a command that runs what a variable holds is judged with it. */
static void data_add_env(call_data *cd, zval *env) {
  ZVAL_DEREF(env);
  if (Z_TYPE_P(env) != IS_ARRAY || zend_hash_num_elements(Z_ARRVAL_P(env)) == 0) return;
  smart_str s = {0};
  smart_str_appendl(&s, cd->buf, cd->len);
  zend_string *key;
  zval *m;
  ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(env), key, m) {
    ZVAL_DEREF(m);
    if (Z_TYPE_P(m) == IS_ARRAY || Z_TYPE_P(m) == IS_OBJECT) continue; /* not passed as text */
    smart_str_appendc(&s, '\n');
    if (key != NULL) {
      smart_str_append(&s, key);
      smart_str_appendc(&s, '=');
    }
    smart_append_member(&s, m);
  }
  ZEND_HASH_FOREACH_END();
  smart_str_0(&s);
  /* The command's first byte, when it was lent, is not changed by this
   * check: the data is a copy. */
  cd->lent = NULL;
  data_copy(cd, ZSTR_VAL(s.s), ZSTR_LEN(s.s));
  smart_str_free(&s);
}

/* rename moves no bytes, yet a file written under a harmless name becomes
 * code when it is renamed to a PHP name: its data is the content the new
 * name will hold, read from the resolved source path. A final symbolic link
 * is moved as it is, and the new name then runs what the link points to, so
 * the content is read through the link; only a regular file is read (no
 * directory, device or pipe), opened without blocking. At most
 * VRN_MOVED_READ + 1 bytes are handed: a longer file is handed as that
 * prefix, which a size signature (min_size VRN_MOVED_READ + 1) finds, so
 * a policy refuses what it could not read whole rather than let its rest
 * through unread. Nothing (empty data) when the source is not a regular
 * file that can be read. */
static void moved_content(call_data *cd, const char *resolved) {
  if (resolved == NULL) return;
  /* The path may lie in the data buffer (no path slot was free), which the
   * content is read into. */
  char path[VRN_PATH_MAX];
  snprintf(path, sizeof path, "%s", resolved);
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  size_t want = (size_t)VRN_MOVED_READ + 1;
  if (st.st_size >= 0 && (uint64_t)st.st_size < want) want = (size_t)st.st_size;
  char *d = data_reserve(want);
  size_t got = 0;
  while (got < want) {
    ssize_t r = read(fd, d + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  d[got] = '\0';
  cd->buf = d;
  cd->len = got;
}

static bool call_data_fill(call_data *cd, const vrn_func_spec *spec, zend_execute_data *ex,
                           uint32_t nargs) {
  cd->buf = vrn_host.empty;
  cd->len = 0;
  cd->lent = NULL;
  vrn_host.empty[0] = '\0';
  switch (spec->data) {
    case VRN_DATA_CSV: data_csv(cd, ex, nargs); return true;
    case VRN_DATA_PRINTF:
    case VRN_DATA_VPRINTF:
      if (cd->made != NULL) data_copy(cd, ZSTR_VAL(cd->made), ZSTR_LEN(cd->made));
      return true;
    case VRN_DATA_EXEC: if (nargs > 0) data_exec(cd, ex, nargs); return true;
    case VRN_DATA_MOVED: moved_content(cd, resolved_data); return true;
    default: break;
  }
  if (spec->data_arg < 0 || (uint32_t)spec->data_arg >= nargs) return true;
  zval *v = ZEND_CALL_ARG(ex, spec->data_arg + 1);
  ZVAL_DEREF(v);
  if (Z_TYPE_P(v) == IS_ARRAY) {
    if (spec->data == VRN_DATA_COMMAND) {
      zend_string *j = join_array(Z_ARRVAL_P(v), " ", 1);
      data_copy(cd, ZSTR_VAL(j), ZSTR_LEN(j));
      zend_string_release(j);
    } else {
      data_from_array(cd, Z_ARRVAL_P(v));
    }
    return true;
  }
  /* A stream as the source: its bytes are not read here. */
  if (Z_TYPE_P(v) != IS_STRING) return true;
  if (resolved_data != NULL) {
    /* The resolved path, a copy: the parameter lends the path itself. */
    if (!resolved_slot) {
      cd->buf = resolved_data; /* already the copy in the data buffer */
      cd->len = resolved_len;
      return true;
    }
    data_copy(cd, resolved_data, resolved_len);
    return true;
  }
  zend_string *s = Z_STR_P(v);
  size_t len = ZSTR_LEN(s);
  if (spec->len_arg >= 0 && (uint32_t)spec->len_arg < nargs) {
    zval *l = ZEND_CALL_ARG(ex, spec->len_arg + 1);
    ZVAL_DEREF(l);
    char buf[64];
    if (Z_TYPE_P(l) != IS_NULL && int_text(l, true, buf, sizeof buf)) {
      zend_long n = ZEND_STRTOL(buf, NULL, 10);
      if (n >= 0 && (zend_ulong)n < len) len = (size_t)n;
    }
  }
  if (len == ZSTR_LEN(s) && len > 0 && !ZSTR_IS_INTERNED(s) && !(GC_FLAGS(s) & GC_IMMUTABLE) &&
      !data_arg_lent) {
    cd->buf = ZSTR_VAL(s);
    cd->len = len;
    cd->lent = ZSTR_VAL(s);
    cd->first = ZSTR_VAL(s)[0];
    return true;
  }
  data_copy(cd, ZSTR_VAL(s), len);
  return true;
}

/* Makes the parameter table and the data of a hooked call. False when
 * converting an argument threw: the call is not made and the exception
 * goes on as PHP would raise it. */
bool call_prepare(const vrn_hook *h, zend_execute_data *ex, call_data *cd) {
  const vrn_func_spec *spec = h->spec;
  uint32_t nargs = ZEND_CALL_NUM_ARGS(ex);
  cd->made = NULL;
  cd->out = NULL;
  if (!convert_arguments(spec, ex, nargs)) return false;
  if ((spec->data == VRN_DATA_PRINTF || spec->data == VRN_DATA_VPRINTF) &&
      !data_printf(cd, ex, nargs, spec->data_arg, spec->data == VRN_DATA_PRINTF))
    return false;
  uint32_t n = nargs < VRN_MAX_PARAMS ? nargs : VRN_MAX_PARAMS;
  vrn_free_func_params_new();
  resolved_data = NULL;
  data_arg_lent = false;
  zend_string *raw[VRN_MAX_PARAMS];
  bool raw_ref[VRN_MAX_PARAMS];
  uint32_t raws = 0;
  for (uint32_t i = 0; i < n; i++) {
    zend_string *r = NULL;
    record_arg(h, ex, i, &r);
    if (r != NULL) {
      raw_ref[raws] = Z_ISREF_P(ZEND_CALL_ARG(ex, i + 1));
      raw[raws++] = r;
    }
  }
  /* The raw spellings of resolved paths, after the call's arguments. */
  for (uint32_t i = 0; i < raws; i++) {
    if (n + i < VRN_MAX_PARAMS) add_string_arg(raw[i], raw_ref[i]);
    if (raw_ref[i]) zend_string_release(raw[i]);
  }
  if (!call_data_fill(cd, spec, ex, nargs)) return false;
  int env = env_arg_of(spec);
  if (env >= 0 && (uint32_t)env < nargs) data_add_env(cd, ZEND_CALL_ARG(ex, env + 1));
  return true;
}
