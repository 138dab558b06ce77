// The compiled exclusion list as the library loads and checks it.
//
// The file "pd-combined-compiled" of the data directory holds exactly one
// compiled PCRE block as pcre_compile made it (written by
// vrn_compile_abs_regex). It is loaded whole into a heap block of the file's
// size and reloaded only when the file's modification time moves forward.
// PCRE runs a compiled block without checking it, so a loaded block is kept
// only when it is a compiled pattern of this PCRE build whose own stated
// size the file holds (pcre_block_size).
#include "exclusion/exclusion_list.h"

#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "context/call_view.h"
#include "context/script.h"
#include "context/settings.h"
#include "util/data_dir.h"
#include "util/data_files.h"
#include "util/path_resolve.h"
#include "util/paths.h"
#include "util/pcre_block.h"
#include "util/pcre_run.h"
#include "vrn.h"

namespace {

using vrn::kPathMax;
using vrn::exclusion::FileTime;

int exclude_list_enabled = 1;
void* exclude_list_pattern = nullptr;
size_t exclude_list_size = 0;
FileTime exclude_list_mtime = {0, 0};
// The root the host handed to the last load; kept for the host, read by no
// check.
char exclude_list_root[kPathMax];

void drop_pattern() {
  free(exclude_list_pattern);
  exclude_list_pattern = nullptr;
  exclude_list_size = 0;
}

// Whether `t` is later than the time taken up last. The order is that of
// nanosecond counts (seconds * 10^9 + nanoseconds); comparing the pair keeps
// it without overflow for times past the year 2262.
bool later_than_taken(const struct timespec& t) {
  if (t.tv_sec != exclude_list_mtime.sec) return t.tv_sec > exclude_list_mtime.sec;
  return t.tv_nsec > exclude_list_mtime.nsec;
}

// Reads exactly `size` bytes from the start of `fd`; false on an error or
// an early end of file.
bool read_whole(int fd, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace vrn::exclusion {

const void* loaded_pattern() { return exclude_list_pattern; }
size_t loaded_size() { return exclude_list_size; }
FileTime taken_time() { return exclude_list_mtime; }

void reset() {
  drop_pattern();
  exclude_list_enabled = 1;
  exclude_list_mtime = {0, 0};
  exclude_list_root[0] = '\0';
}

}  // namespace vrn::exclusion

extern "C" VRN_API void vrn_set_exclude_list_opt(int enabled) {
  vrn::context::verdict_inputs_changed();
  exclude_list_enabled = enabled;
}

extern "C" VRN_API void vrn_load_exclude_list(const char* root) {
  vrn::copy_path(exclude_list_root, root != nullptr ? root : "/");

  char path[kPathMax];
  if (!vrn::data_path(path, sizeof path, vrn::data_files::kExclusionCompiled)) return;
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size <= 0) return;
  if (!later_than_taken(st.st_mtim)) return;

  // Taken up before the read, so a file that cannot be read is not tried
  // again until it changes.
  exclude_list_mtime = {static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<int64_t>(st.st_mtim.tv_nsec)};
  drop_pattern();

  size_t size = static_cast<size_t>(st.st_size);
  void* block = calloc(1, size);
  if (block == nullptr) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    free(block);
    return;
  }
  bool read_ok = read_whole(fd, block, size);
  close(fd);
  if (!read_ok || vrn::pcre_block_size(block, size) == 0) {
    free(block);
    return;
  }
  vrn::context::verdict_inputs_changed();
  exclude_list_pattern = block;
  exclude_list_size = size;
}

extern "C" VRN_API void vrn_free_exclude_list(void) {
  vrn::context::verdict_inputs_changed();
  drop_pattern();
}

bool vrn::exclusion::exclude_list_hit(const vrn::context::CallView& call) {
  if (exclude_list_enabled == 0 || exclude_list_pattern == nullptr || call.count <= 0) return false;

  // Parameters name paths relative to the script's directory: the script
  // name up to its last "/" ("/" itself when it has none).
  char base[kPathMax];
  call.script_dir(base, "/");

  char resolved[kPathMax];
  for (int i = 0; i < call.count; ++i) {
    const vrn::context::CallText& p = call.param(i);
    if (p.len == 0) continue;
    // A path that cannot be resolved is tested whole as the host gave it;
    // a resolved one is a text within kPathMax bytes.
    vrn::context::CallText subject = p;
    if (vrn_translate_to_real_path(p.ptr, base, resolved, sizeof resolved) == 0) {
      subject = {resolved, strlen(resolved)};
    }
    int rc = vrn::pcre_run(exclude_list_pattern, nullptr, subject.ptr, subject.len,
                           PCRE_NO_START_OPTIMIZE);
    if (vrn::pcre_holds(rc, true)) return true;
  }
  return false;
}

extern "C" VRN_API int vrn_check_exclude_list(void) {
  return vrn::exclusion::exclude_list_hit(vrn::context::view_of_call()) ? 1 : 0;
}
