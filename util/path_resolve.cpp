// Lexical path normalisation and resolution against a base directory.
//
// Everything works in fixed kPathMax-byte stack buffers: these run on every
// intercepted call that names a file, so nothing here allocates.

#include "util/path_resolve.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace vrn {
namespace {

static_assert(kPathMax == PATH_MAX, "path buffers are sized for realpath");

// Normalises `in` into `out` (kPathMax bytes) in one left-to-right pass.
// Fails as soon as the output would have to hold a kPathMax-th character,
// even when a later "/../" would have shortened it again. The output never
// runs ahead of the input, so `out` may equal `in`.
bool normalise(const char* in, char* out) {
  constexpr size_t kMaxLen = kPathMax - 1;
  size_t o = 0;
  size_t i = 0;
  while (in[i] != '\0') {
    char c = in[i];
    if (c == '/') {
      char n1 = in[i + 1];
      if (n1 == '/') {  // a run of slashes becomes its last one
        ++i;
        continue;
      }
      if (n1 == '\0' && o > 0) {  // a final slash goes, but for "/" alone
        ++i;
        continue;
      }
      if (n1 == '.') {
        char n2 = in[i + 2];
        if (n2 == '/') {  // "/./": go on at the second slash
          i += 2;
          continue;
        }
        if (n2 == '.' && in[i + 3] == '/') {
          // "/../": cut back to the last slash written (the slash after the
          // dots takes its place), or to nothing when none was written.
          while (o > 0 && out[o - 1] != '/') --o;
          if (o > 0) --o;
          i += 3;
          continue;
        }
      }
    }
    if (o == kMaxLen) return false;
    out[o++] = c;
    ++i;
  }
  out[o] = '\0';
  return true;
}

// Copies at most out_size - 1 characters of `src` and a terminator.
void copy_out(char* out, int out_size, const char* src) {
  size_t cap = static_cast<size_t>(out_size) - 1;
  size_t n = strnlen(src, cap);
  memmove(out, src, n);  // `out` may be the caller's own `path`
  out[n] = '\0';
}

// The lexical part shared by both resolutions. Leaves in `*result` either
// `work2` (normalised text) or, for an absolute path that cannot be
// normalised, `path` itself. Returns false when a relative path cannot be
// resolved: the base does not normalise, or the joined text does not fit.
bool resolve_lexically(const char* path, const char* base_dir, char* work1, char* work2,
                       const char** result) {
  if (path[0] == '/') {
    *result = normalise(path, work2) ? work2 : path;
    return true;
  }
  if (base_dir == nullptr || !normalise(base_dir, work1)) return false;
  size_t len = strlen(work1);
  if (len > 0) {
    if (len == kPathMax - 1) return false;
    work1[len++] = '/';
  }
  // A joined text that would not fit is refused rather than cut: a cut path
  // names some other file.
  size_t plen = strlen(path);
  if (plen > kPathMax - 1 - len) return false;
  memcpy(work1 + len, path, plen + 1);
  if (!normalise(work1, work2)) return false;
  *result = work2;
  return true;
}

}  // namespace
}  // namespace vrn

extern "C" VRN_API char* vrn_resolve_path(const char* path, char* resolved) {
  if (path == nullptr || resolved == nullptr) return nullptr;
  return vrn::normalise(path, resolved) ? resolved : nullptr;
}

extern "C" VRN_API char* vrn_realpath_local(const char* path, const char* base_dir, char* out,
                                            int out_size) {
  if (path == nullptr || out == nullptr || out_size < 1) return nullptr;
  char work1[vrn::kPathMax];
  char work2[vrn::kPathMax];
  const char* result;
  if (!vrn::resolve_lexically(path, base_dir, work1, work2, &result)) return nullptr;
  vrn::copy_out(out, out_size, result);
  return out;
}

extern "C" VRN_API int vrn_translate_to_real_path(const char* path, const char* base_dir,
                                                  char* out, int out_size) {
  if (path == nullptr || out == nullptr || out_size < 1) return 1;
  char work1[vrn::kPathMax];
  char work2[vrn::kPathMax];
  const char* lexical;
  if (!vrn::resolve_lexically(path, base_dir, work1, work2, &lexical)) return 1;
  vrn::copy_out(out, out_size, lexical);
  // The system resolves the whole lexical text, not the copy in `out`,
  // which may have been cut to out_size and then name another file. The
  // joined text in work1 is no longer needed and takes the answer.
  if (realpath(lexical, work1) == nullptr) return 1;
  // A resolved path that `out` cannot hold whole is no answer.
  if (strlen(work1) >= static_cast<size_t>(out_size)) return 1;
  vrn::copy_out(out, out_size, work1);
  return 0;
}
