/*
 * Fills one flock record and retries F_SETLKW only on EINTR; other errors end the wait.
 */
#include "util/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

namespace vrn {

int lock_whole_file(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Zero length reaches the end of the file, however far it grows.
  fl.l_len = 0;
  int rc;
  do {
    rc = fcntl(fd, F_SETLKW, &fl);
  } while (rc == -1 && errno == EINTR);
  return rc == -1 ? -1 : 0;
}

}  // namespace vrn
