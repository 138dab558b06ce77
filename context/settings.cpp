// Host settings (malware directory, test flag, RCE logger mode) and the
// per-process debug log.
#include "context/settings.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include "util/paths.h"
#include "vrn.h"

namespace {

using vrn::kPathMax;

// The host's pointer is kept, not copied, so its string must outlive its use through
// malware_dir_path.
const char* malware_path = nullptr;
int malware_fd = -1;
int test_env_enabled = 0;
// Each thread starts at 0 and switches only its own mode, while the epoch that a switch moves on
// is shared by the threads.
thread_local int rce_log_mode_flag = 0;

}  // namespace

namespace vrn::context {

const char* malware_dir_path() { return malware_path; }
int malware_dir_fd() { return malware_fd; }
MalwareDirState malware_dir_state() { return {malware_path != nullptr, malware_fd}; }
bool rce_log_mode() { return rce_log_mode_flag == 1; }
uint64_t verdict_epoch_now = 1;

void write_debug_record(FILE* f, int kind, long long sec, long long usec, const char* message) {
  // Integer division cuts to whole milliseconds, and the stamp adds no leading zeros: 50999 gives
  // 50, 5000 gives 5.
  long long ms = usec / 1000;
  switch (kind) {
    case 1:
      fprintf(f, "[%lld.%lld] %s\n", sec, ms, message);
      break;
    case 2:
      fprintf(f, "[%lld.%lld] %s", sec, ms, message);
      break;
    case 0:
      // The message is already formatted, so it goes out through fputs; a "%" left in it must not
      // be read as a format again.
      fputs(message, f);
      break;
    default:
      fputs(message, f);
      fputc('\n', f);
      break;
  }
}

}  // namespace vrn::context

extern "C" VRN_API void vrn_set_malware_directory_config(const char* path) {
  vrn::context::verdict_inputs_changed();
  malware_path = path;
  // The old descriptor is closed before the new open, so replacing the directory does not leak it;
  // a failed open leaves malware_fd at -1.
  if (malware_fd >= 0) close(malware_fd);
  // An empty path still counts as configured in malware_dir_state, which tests only the pointer.
  if (path == nullptr || path[0] == '\0') {
    malware_fd = -1;
    return;
  }
  // Close-on-exec: the descriptor is the library's, not the scripts' it runs.
  malware_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

extern "C" VRN_API void vrn_check_test_enabled(void) { test_env_enabled = 0; }
extern "C" VRN_API int vrn_is_test_env_enabled(void) { return test_env_enabled; }

extern "C" VRN_API void vrn_reset_logger_rce(void) {
  rce_log_mode_flag = 0;
  vrn::context::verdict_inputs_changed();
}
extern "C" VRN_API void vrn_set_logger_rce(void) {
  rce_log_mode_flag = 1;
  vrn::context::verdict_inputs_changed();
}
extern "C" VRN_API int vrn_is_rce_logger_log_mode(void) { return rce_log_mode_flag == 1 ? 1 : 0; }

extern "C" VRN_API int vrn_write_debug_log(const char* log_path, int record_kind,
                                           const char* message_format, ...) {
  if (log_path == nullptr || message_format == nullptr) return 0;
  char name[kPathMax];
  snprintf(name, sizeof name, "%s.%d", log_path, static_cast<int>(getpid()));
  FILE* f = fopen(name, "a");
  if (f == nullptr) return 0;
  timeval tv;
  gettimeofday(&tv, nullptr);
  char message[vrn::context::kDebugMessageMax];
  va_list ap;
  va_start(ap, message_format);
  int n = vsnprintf(message, sizeof message, message_format, ap);
  va_end(ap);
  // After a formatting error the buffer's content cannot be relied on; with the message emptied, a
  // record of kind 1 still gets its time stamp and newline.
  if (n < 0) message[0] = '\0';
  vrn::context::write_debug_record(f, record_kind, static_cast<long long>(tv.tv_sec),
                                   static_cast<long long>(tv.tv_usec), message);
  fclose(f);
  return 0;
}
