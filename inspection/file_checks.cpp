// Checks about the file an intercepted call names: the danger mark in the
// malware directory, the empty-file test and the read-only access test.
//
// A danger marker is an entry of the malware directory named by the SHA-256
// of a file's absolute path, as 64 lower-case hex digits. Its type and
// content do not matter, only that it exists (a symbolic link counts when it
// leads to an existing entry).
//
// These build on the request context (context/): the current script, the
// call's parameters and the malware directory setting. The matcher and the
// recognizer, above them, call them on the view of the call.
#include <ctype.h>
#include <fcntl.h>
#include <libgen.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inspection/file_checks.h"

#include "context/call_view.h"
#include "context/script.h"
#include "context/settings.h"
#include "util/path_resolve.h"
#include "vrn.h"

namespace vrn {
namespace {

constexpr size_t kMarkerNameSize = 64 + 1;

// True when the malware directory open as dir_fd holds the marker of the
// `len` bytes of `path`; fstatat follows a marker that is a link.
bool has_marker(int dir_fd, const char* path, size_t len) {
  char name[kMarkerNameSize];
  vrn_make_sha256_ex(path, len, name);
  name[64] = '\0';
  struct stat st;
  return fstatat(dir_fd, name, &st, 0) == 0;
}

// Writes into `dir` (kPathMax bytes) the directory `path` lies in: the text
// before its last "/", or "/" when that slash is the first character or
// there is none.
void parent_dir(const char* path, char* dir) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) {
    dir[0] = '/';
    dir[1] = '\0';
    return;
  }
  size_t n = static_cast<size_t>(slash - path);  // below kPathMax: path fits in one
  memcpy(dir, path, n);
  dir[n] = '\0';
}

// vrn_check_open_read on the view of the call.
int check_open_read(const context::CallView& call, const char* func_name, int kind, uint32_t rule_id) {
  if (kind != 4 || rule_id < 80000 || rule_id > 119999 || func_name == nullptr) return 0;
  if (strcmp(func_name, "file_get_contents") == 0) return 1;
  if (strcmp(func_name, "fopen") != 0) return 0;
  if (call.count < 2) return 0;
  const context::CallText& mode = call.param(1);
  if (mode.len != 1 && mode.len != 2) return 0;
  if (tolower(static_cast<unsigned char>(mode.ptr[0])) != 'r') return 0;
  return (mode.len == 2 && mode.ptr[1] == '+') ? 0 : 1;
}

}  // namespace

bool some_param_marked_dangerous(const context::CallView& call) {
  if (!call.malware_dir || !call.has_script() || call.count <= 0) return false;
  for (int i = 0; i < call.count; i++) {
    const context::CallText& p = call.param(i);
    if (p.len == 0) continue;
    if (vrn_check_if_file_marked_as_danger(p.ptr, call.script.ptr, call.malware_fd) != 0) return true;
  }
  return false;
}

}  // namespace vrn

using vrn::kPathMax;

extern "C" VRN_API int vrn_check_if_file_marked_as_danger(const char* path, const char* script_name,
                                                          int dir_fd) {
  if (dir_fd < 0 || path == nullptr) return 0;

  // The base directory: dirname of the script name, cut to what a path holds.
  char base_buf[kPathMax];
  vrn::copy_path(base_buf, script_name);
  const char* base = dirname(base_buf);

  char resolved[kPathMax];
  if (vrn_realpath_local(path, base, resolved, static_cast<int>(kPathMax)) == nullptr) return 0;
  size_t resolved_len = strlen(resolved);
  if (vrn::has_marker(dir_fd, resolved, resolved_len)) return 1;

  // One step through a symbolic link. readlink fails for anything that is
  // not a link (or does not exist), so no lstat is needed first.
  char target[kPathMax];
  ssize_t got = readlink(resolved, target, kPathMax - 1);
  if (got <= 0) return 0;
  target[got] = '\0';
  // An absolute target is hashed as read; a relative one is resolved
  // against the link's own directory.
  if (target[0] == '/') return vrn::has_marker(dir_fd, target, static_cast<size_t>(got)) ? 1 : 0;
  // The base buffer is free again and takes the link's directory; the
  // resolution may write over its own input.
  vrn::parent_dir(resolved, base_buf);
  if (vrn_realpath_local(target, base_buf, target, static_cast<int>(kPathMax)) == nullptr) return 0;
  return vrn::has_marker(dir_fd, target, strlen(target)) ? 1 : 0;
}

extern "C" VRN_API int vrn_precheck_params_for_inclusion_rinit(const char* path) {
  if (vrn::context::malware_dir_path() == nullptr || path == nullptr) return 0;
  if (strstr(path, "index.php") != nullptr) return 0;
  // The path is its own script name: a relative one starts from its own
  // directory.
  return vrn_check_if_file_marked_as_danger(path, path, vrn::context::malware_dir_fd()) != 0 ? 1 : 0;
}

extern "C" VRN_API int vrn_check_null_file_size(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // The current script's directory: its name cut at its last "/", the slash
  // removed (the empty text for a script directly under the root or a name
  // without "/"; a relative path then resolves against the current
  // directory).
  char base[kPathMax];
  vrn::context::view_of_call().script_dir(base, "");
  char real[kPathMax];
  const char* test = path;
  if (vrn_translate_to_real_path(path, base, real, static_cast<int>(kPathMax)) == 0) test = real;
  struct stat st;
  if (stat(test, &st) != 0) return 1;
  return st.st_size == 0 ? 1 : 0;
}

extern "C" VRN_API int vrn_check_open_read(const char* func_name, int64_t unused, int kind,
                                           uint32_t rule_id) {
  return vrn::check_open_read(vrn::context::view_of_call(), func_name, kind, rule_id);
}
