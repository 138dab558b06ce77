// Internal view of the host's settings and of the debug log writer.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace vrn::context {

// The malware directory as the host passed it, or null when not configured.
const char* malware_dir_path();
// Its descriptor (opened as a directory), or -1.
int malware_dir_fd();
// Both, for the view of a call: whether one is configured, and the
// descriptor.
struct MalwareDirState {
  bool configured;
  int fd;
};
MalwareDirState malware_dir_state();

// The calling thread's RCE logger log mode: true when set.
bool rce_log_mode();

// The epoch of what a signature check's verdict rests on besides the call's
// own inputs: loaded rule files of every kind (pd database, rules copy,
// whitelists, script rules, exclusion list), the current script with its
// whitelist entry, and the host's settings. Every change of any of them
// moves it on, so a verdict kept under an older epoch is never reused (the
// verdict memo, pd/verdict_memo.h). Starts at 1.
extern uint64_t verdict_epoch_now;  // read through verdict_epoch
inline uint64_t verdict_epoch() { return verdict_epoch_now; }
inline void verdict_inputs_changed() { verdict_epoch_now++; }

// Size of the buffer a debug log message is formatted into.
constexpr size_t kDebugMessageMax = 16000;

// Writes one debug log record of `kind` for the wall-clock time `sec`.`usec`
// to `f`: the time stamp prints seconds and whole milliseconds.
void write_debug_record(FILE* f, int kind, long long sec, long long usec, const char* message);

}  // namespace vrn::context
