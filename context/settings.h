// Internal view of the host's settings and of the debug log writer.
#pragma once

#include <stdio.h>

namespace vrn::context {

// The malware directory as the host passed it, or null when not configured.
const char* malware_dir_path();
// Its descriptor (opened as a directory), or -1.
int malware_dir_fd();

// The calling thread's RCE logger log mode: true when set.
bool rce_log_mode();

// Size of the buffer a debug log message is formatted into.
constexpr size_t kDebugMessageMax = 16000;

// Writes one debug log record of `kind` for the wall-clock time `sec`.`usec`
// to `f`: the time stamp prints seconds and whole milliseconds.
void write_debug_record(FILE* f, int kind, long long sec, long long usec, const char* message);

}  // namespace vrn::context
