// Compiling the joined exclusion pattern and writing its compiled block.
#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "compiler/compile_regex.h"
#include "vrn.h"

namespace {

const char* test_subject = nullptr;

[[noreturn]] void fail(const char* format, const char* path) {
  fprintf(stderr, format, path);
  exit(255);
}

// Writes `len` bytes to a temporary file beside `path`, sets mode 0644 and
// renames it over `path`, so that a reader never sees a partial block.
// Returns false, with the temporary file removed, when any step failed.
bool write_file_atomically(const char* path, const void* data, size_t len) {
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  size_t left = len;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && chmod(tmp.c_str(), 0644) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path) != 0) ok = false;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace

namespace vrn {
void set_test_subject(const char* subject) { test_subject = subject; }
}  // namespace vrn

extern "C" VRN_API void vrn_compile_abs_regex(const char* joined_pattern, const char* output_path,
                                              int anchored) {
  const char* error_text = nullptr;
  int error_offset = 0;
  pcre* compiled = pcre_compile(joined_pattern, 0, &error_text, &error_offset, nullptr);
  if (compiled == nullptr) fail("Can't compile %s regex\n", output_path);

  size_t size = 0;
  if (pcre_fullinfo(compiled, nullptr, PCRE_INFO_SIZE, &size) != 0) {
    fail("Can't get info for %s regex\n", output_path);
  }
  void* copy = calloc(1, size);
  if (copy == nullptr) fail("Can't allocate data for %s regex\n", output_path);
  memcpy(copy, compiled, size);

  if (!write_file_atomically(output_path, copy, size)) {
    fail("Can't write data for %s regex\n", output_path);
  }

  if (test_subject != nullptr) {
    int options = PCRE_NO_START_OPTIMIZE | (anchored ? PCRE_ANCHORED : 0);
    int offsets[30];
    int rc = pcre_exec(compiled, nullptr, test_subject, static_cast<int>(strlen(test_subject)), 0,
                       options, offsets, 30);
    printf(rc > 0 ? "%s match\n" : "%s no match\n", test_subject);
  }
  pcre_free(compiled);
  free(copy);
}
