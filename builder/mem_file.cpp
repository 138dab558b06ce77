/*
 * Backs a byte buffer with an anonymous memfd whose /proc/self/fd path lets path-based code open
 * it like an ordinary file.
 */
#include "builder/mem_file.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "builder/install.h"

namespace vrn::builder {

MemFile::MemFile() : fd_(memfd_create("vrn-rulec", MFD_CLOEXEC)) {}

MemFile::~MemFile() {
  if (fd_ >= 0) close(fd_);
}

std::string MemFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool MemFile::write(const std::string& bytes) {
  if (ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  // pwrite may store fewer bytes than asked, so the loop resumes at the offset reached; an
  // interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool MemFile::read(std::string* out) const { return read_whole_file(path(), out); }

}  // namespace vrn::builder
