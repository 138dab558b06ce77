/*
 * Builds the new content in a mkstemp file beside the target, because rename replaces a name
 * atomically only within one file system.
 */
#include "util/atomic_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrn {

bool write_file_atomically(const char* path, const void* data, size_t len, mode_t mode) {
  size_t plen = strlen(path);
  char* tmp = static_cast<char*>(malloc(plen + 8));
  if (tmp == nullptr) return false;
  memcpy(tmp, path, plen);
  // Eight bytes: the dot, six X's and the terminator, matching plen + 8.
  memcpy(tmp + plen, ".XXXXXX", 8);
  int fd = mkstemp(tmp);
  if (fd < 0) {
    free(tmp);
    return false;
  }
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
  int saved = 0;
  if (ok && fsync(fd) != 0) ok = false;
  // Kept now because close and unlink may overwrite errno.
  if (!ok) saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // mkstemp creates with mode 0600, so the mode is set before readers can open path.
  if (ok && (chmod(tmp, mode) != 0 || rename(tmp, path) != 0)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp);
    errno = saved;
  }
  free(tmp);
  return ok;
}

}  // namespace vrn
