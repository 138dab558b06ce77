/*
 * What the files of the host share: the state of the process, the record of
 * a hooked function, the call's data and the functions one file offers the
 * others. Nothing here is seen outside the extension (hidden symbols).
 *
 *   vrn.c         module and settings: php.ini entries, module and request
 *                 phases, request start (script, server variables, the
 *                 request-init verdict), vrn_status()
 *   vrn_log.c     log lines in PHP's log and the debug log
 *   vrn_hooks.c   function hooks: hooking what the rules inspect, the
 *                 verdict of a call, the handler of every hooked function
 *   vrn_args.c    arguments and paths: the parameter table and the check's
 *                 data made from a call's arguments
 *   vrn_streams.c the plain-files stream layer
 *   vrn_include.c includes and eval: the engine's file- and string-compile hooks
 *   vrn_reload.c  rule files: loading, release, the reload check
 */
#ifndef VRN_HOST_H
#define VRN_HOST_H

#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "php.h"

#include <vrn.h>

#include "php_vrn.h"

#define VRN_LOCAL __attribute__((visibility("hidden")))

#define VRN_PATH_MAX 4096
#define VRN_MAX_PARAMS 10
/* The data buffer is kept between calls; a larger one is given back at
 * request end. */
#define VRN_DATA_KEEP (256 * 1024)

/* How a function's data is made from its arguments (vrn_args.c). */
typedef enum {
  VRN_DATA_PARAM,   /* the argument data_arg as it is (parameter 0 by default) */
  VRN_DATA_WRITE,   /* the bytes written: a string, cut by len_arg, or an array joined */
  VRN_DATA_CSV,     /* the CSV line written from the fields in data_arg */
  VRN_DATA_PRINTF,  /* the format in data_arg applied to the arguments after it */
  VRN_DATA_VPRINTF, /* the format in data_arg applied to the array after it */
  VRN_DATA_COMMAND, /* a command: a string, or an array joined with spaces */
  VRN_DATA_EXEC,    /* a program (0) and its argument list (1) as one command line */
  VRN_DATA_MOVED,   /* the content of the regular file data_arg names (rename) */
} vrn_data_kind;

/* The most bytes of a renamed file handed as its data: one byte more than
 * VRN_MOVED_READ, so that a rule can tell (min_size) a file longer than
 * what is read from one read whole. */
#define VRN_MOVED_READ (8 * 1024 * 1024)

/* What a function's arguments mean: where its data is, and which of its
 * parameters name files (bit i: parameter i). */
typedef struct vrn_func_spec {
  const char *name;
  signed char data_arg;
  signed char len_arg;  /* argument that limits the bytes written, or -1 */
  vrn_data_kind data;
  uint32_t paths;       /* opened as PHP opens them: a final symbolic link followed */
  uint32_t nofollow;    /* naming the entry itself: a final symbolic link kept */
  bool link_target;     /* parameter 0 is a link's target, relative to parameter 1 */
  bool opens;           /* returns a stream opened on the file of parameter 0 */
} vrn_func_spec;

/* One function the rules may inspect. Records are kept for the life of the
 * process (a closure may hold a copy of a function with our handler, so the
 * original handler must stay findable by name); `hooked` says whether the
 * rules loaded now inspect it. */
typedef struct vrn_hook {
  zend_string *name;          /* the function's own name (persistent) */
  zend_internal_function *fn; /* its record in the function table; null for a construct */
  zif_handler orig;           /* handler before hooking */
  const pd_func_entry *entry; /* pd database entry; null in rules-copy mode */
  bool hooked;
  char code;          /* call-queue code: the entry's letter or the descriptor's first byte */
  const vrn_func_spec *spec; /* what its arguments mean */
  /* Worked out once from the argument table (vrn_func_spec) and the
   * function's declared types (vrn_hook_prepare): */
  bool has_paths;          /* some parameter names a file */
  signed char incpath_arg; /* the argument asking for the include path, or -1 */
  bool incpath_flags;      /* it is flags holding FILE_USE_INCLUDE_PATH, not a boolean */
  uint16_t int_params;     /* bit i: parameter i is declared int only (no string, float, class) */
  uint16_t int_nullable;   /* bit i: and may be null */
} vrn_hook;

/* The language constructs judged through the compile hooks: the includes
 * (file compiles) and eval (string compiles). */
enum { VRN_INCLUDE, VRN_INCLUDE_ONCE, VRN_REQUIRE, VRN_REQUIRE_ONCE, VRN_EVAL, VRN_CONSTRUCTS };
VRN_LOCAL extern const char *const vrn_construct_names[VRN_CONSTRUCTS];

/* The rule files whose identity decides a reload (vrn_reload.c). */
#define VRN_RULE_FILES 9
#define VRN_SCRIPT_FILES 256

typedef struct file_id {
  bool exists;
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  mode_t mode;
  uid_t uid;
} file_id;

/* The mapped script rule files present at a load, by name. */
typedef struct script_files {
  int count;
  char name[VRN_SCRIPT_FILES][256];
  file_id id[VRN_SCRIPT_FILES];
} script_files;

typedef struct vrn_host_state {
  bool started;     /* module start ran with vrn.enabled on */
  bool loaded;      /* rules are loaded and inspection is on */
  bool pd_mode;     /* the pd database answered the enumeration */
  bool block;       /* vrn.action = block, for this request */
  bool request_on;  /* vrn.enabled, for this request */
  bool in_request;  /* between request start and end */
  bool web;         /* a web server SAPI (not the command line) */
  bool off_logged;  /* the "inspection off" line was written since the last load */
  char data_dir[VRN_PATH_MAX];
  char malware_dir[VRN_PATH_MAX]; /* kept alive while set in the library */
  /* The current script, kept alive while set. The library caches the
   * script rules it found under the address of the name it was handed, so a
   * different script must come in a different buffer: the name moves to the
   * other slot whenever it changes. */
  char script_slots[2][VRN_PATH_MAX];
  int script_slot;
  file_id ids[VRN_RULE_FILES];    /* identity of the rule files at the last load */
  script_files scripts;           /* and of the mapped script rule files */
  script_files scripts_now;       /* scratch of the reload check */
  int in_use;                     /* index of the mapped file in use, or -1 */
  double last_check;              /* monotonic seconds of the last reload check */
  uint32_t refuse_request;        /* rule id that refused the request, 0 none */
  bool refuse_pending;            /* the refusal waits for the first compile */
  HashTable hooks;                /* name -> vrn_hook*, persistent */
  int handle;                     /* our slot of zend_function.reserved, or -1 */
  vrn_hook constructs[VRN_CONSTRUCTS];
  int hooked_count;
  zend_op_array *(*orig_compile_file)(zend_file_handle *, int);
  zend_op_array *(*orig_compile_string)(zend_string *, const char *, zend_compile_position);
  bool eval_hooked; /* our string-compile hook is in the engine's chain */
  bool compile_hooked;
  char *data;      /* the check's data buffer (persistent) */
  size_t data_cap;
  char empty[1];   /* data buffer of a call without data */
  bool streams_judge; /* the rules inspect the stream layer (stream_open, stream_write) */
  bool owner_set;  /* vrn.rules_owner names a user trusted beside root */
  uid_t owner;
} vrn_host_state;

VRN_LOCAL extern vrn_host_state vrn_host;
/* Whether this request's calls are judged. */
#define VRN_INSPECTING (vrn_host.loaded && vrn_host.request_on)
/* The current script's name (empty when none is set). */
#define CUR_SCRIPT (vrn_host.script_slots[vrn_host.script_slot])

/* The check's data: a buffer the library may change (its first byte may be
 * upper-cased), so a string is lent only when it is this process's own
 * (neither interned nor immutable, which may lie in memory shared between
 * processes) and no parameter is lent from the same bytes, and its first
 * byte is restored after the check. */
typedef struct call_data {
  char *buf;
  size_t len;
  char *lent; /* the string lent, whose first byte is restored */
  char first;
  zend_string *made; /* text the host writes itself in place of the call (fprintf) */
  struct _php_stream *out; /* and the stream it goes to */
} call_data;

/* vrn_log.c */
VRN_LOCAL void vrn_log(const char *fmt, ...) ZEND_ATTRIBUTE_FORMAT(printf, 1, 2);
/* The verdict line of a call or request ("refused", "logged" or
 * "internal"); func names the function, construct or "request". Parameter
 * 0 of the table is shown as the call's subject. */
VRN_LOCAL void vrn_log_verdict(const char *verdict, const char *func, const check_result *res,
                               size_t data_len);
/* The warning to the script for a call refused by `rule`, with the rule's
 * info when the last verdict line had it. */
VRN_LOCAL void vrn_warn_refused(uint32_t rule);
/* The same refusal thrown as an Error (a refused compile). */
VRN_LOCAL void vrn_throw_refused(uint32_t rule);
/* Remembers where the pd database at `path` is mapped (its rules' info
 * texts are read only there); called after each load. */
VRN_LOCAL void vrn_log_note_mapping(const char *path);
/* The line of a load ("load" or "reload") that succeeded, and of one that
 * failed with the library's reason. */
VRN_LOCAL void vrn_log_load(const char *event, int functions);
VRN_LOCAL void vrn_log_load_failed(const char *event, const char *reason);

/* vrn_hooks.c */
VRN_LOCAL void hook_dtor(zval *zv);
VRN_LOCAL void on_function(const char *name, const char *descriptor, int hooked, int second,
                           const pd_func_entry *entry);
VRN_LOCAL void unhook_all(void);
VRN_LOCAL void dl_guard_install(void);
VRN_LOCAL void dl_guard_remove(void);
VRN_LOCAL uint32_t judge(const vrn_hook *h, const char *name, call_data *cd);

/* vrn_args.c */
VRN_LOCAL const vrn_func_spec *vrn_func_spec_find(const char *name);
/* Fills the fields of a new hook record worked out from its argument
 * table and its function's declared types. */
VRN_LOCAL void vrn_hook_prepare(vrn_hook *h);
VRN_LOCAL char *data_reserve(size_t n);
/* Records the next parameter, copied. */
VRN_LOCAL void add_param(const char *s, size_t len);
/* Records the next parameter, lent: its bytes and the zero byte after
 * them stay alive and unchanged until the table is cleared, which judge()
 * does before it returns. */
static inline void add_param_lent(const char *s, size_t len) {
  vrn_add_func_param_lent(s, (uint64_t)len);
}
VRN_LOCAL void vrn_args_request_end(void);
VRN_LOCAL const char *vrn_args_opening(const vrn_hook *h);
VRN_LOCAL void vrn_args_opened(zval *rv, const char *path);
VRN_LOCAL bool call_prepare(const vrn_hook *h, zend_execute_data *ex, call_data *cd);
VRN_LOCAL size_t resolve_path(const char *raw, size_t len, bool follow, const char *base,
                              char *out, bool *whole);
/* "/proc/self/fd/N", the name of descriptor N's file. */
VRN_LOCAL void vrn_fd_link(char link[32], int fd);
/* Around a hooked call or a judged compile: the paths it resolves are
 * reused by the opens it makes, and by nothing after it (when `memo` is
 * set at its start: only while the stream layer judges opens), and live in
 * path slots given back at its end. A call with the memo must end through
 * vrn_paths_call_end also when a fatal error ends it (zend_try); one
 * without leaves at worst an epoch of 0 and slots taken until the request
 * ends (vrn_args_request_end), which costs copies, never a wrong path. */
typedef struct vrn_path_scope {
  uint64_t epoch;    /* 0: no memo */
  const void *frame; /* the call's frame: code it runs on its way has others */
  int arena;         /* the path slots in use when it began */
} vrn_path_scope;
VRN_LOCAL extern vrn_path_scope vrn_path_now;
VRN_LOCAL extern uint64_t vrn_path_epoch_last;
VRN_LOCAL extern int vrn_path_arena_top;
static inline vrn_path_scope vrn_paths_call_begin(bool memo) {
  vrn_path_scope outer = vrn_path_now;
  vrn_path_now.epoch = memo ? ++vrn_path_epoch_last : 0;
  vrn_path_now.frame = EG(current_execute_data);
  vrn_path_now.arena = vrn_path_arena_top;
  return outer;
}
static inline void vrn_paths_call_end(vrn_path_scope outer) {
  vrn_path_arena_top = vrn_path_now.arena;
  vrn_path_now = outer;
}

/* vrn_streams.c */
VRN_LOCAL void vrn_streams_startup(void);
VRN_LOCAL void vrn_streams_shutdown(void);
/* Takes a name of the stream layer (stream_open, stream_write) from the
 * enumeration of the loaded rules; false for any other name. */
VRN_LOCAL bool vrn_streams_claim(const char *name, const pd_func_entry *entry, char code);
VRN_LOCAL void vrn_streams_unhook(void);
/* Adds the stream-layer names the rules inspect to a PHP array. */
VRN_LOCAL void vrn_streams_list(zval *arr);
/* A hooked call was refused whose first argument is this value: when it is
 * a stream opened for writing, its deferred truncation is not done. */
VRN_LOCAL void vrn_streams_refused(zval *arg);
/* The descriptor of a plain stream opened for writing; false for another. */
VRN_LOCAL bool vrn_streams_write_fd(struct _php_stream *stream, int *fd);

/* vrn_include.c */
VRN_LOCAL zend_op_array *vrn_compile_file(zend_file_handle *fh, int type);
/* After each load: the string-compile hook is in place exactly while the
 * loaded rules judge eval. */
VRN_LOCAL void vrn_eval_hook_sync(void);
VRN_LOCAL void vrn_eval_hook_remove(void);

/* vrn_reload.c */
VRN_LOCAL double monotonic_now(void);
/* Loads the rules; `reload` names the line "reload" rather than "load". */
VRN_LOCAL void rules_load(bool reload);
VRN_LOCAL void rules_release(void);
VRN_LOCAL void reload_check(void);

/* vrn.c */
VRN_LOCAL ZEND_COLD void refuse_request(void);

#endif
