/*
 * Has process_vm_readv copy within this same process, so an unreadable page gives a short count or
 * -1, not a signal.
 */
#include "util/kernel_read.h"

#include <sys/uio.h>
#include <unistd.h>

namespace vrn {

bool read_through_kernel(void* dst, const void* src, size_t n) {
  struct iovec local = {dst, n};
  struct iovec remote = {const_cast<void*>(src), n};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

}  // namespace vrn
