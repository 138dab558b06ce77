// The prepared buffer of request texts and the queue of recent call codes.
//
// The queue text (newest entry first, each a code and "|") lies at the end of
// a fixed buffer and grows towards its front, so adding an entry costs no
// copying; only when the front is reached is the text moved back to the end.
#include <ctype.h>
#include <string.h>

#include "vrn.h"

namespace {

constexpr int kPreparedSlots = 100;
constexpr size_t kPreparedSlotSize = 4096;
constexpr int kRequestDataLimit = 80;

char prepared_buffer[kPreparedSlots][kPreparedSlotSize];
int prepared_count = 0;
int prepared_fixed = 0;

int add_prepared(const char* text, int limit) {
  if (text == nullptr) return 0;
  if (prepared_count >= limit) return -1;
  // The last byte of a slot is never written, so every slot stays terminated.
  strncpy(prepared_buffer[prepared_count], text, kPreparedSlotSize - 1);
  ++prepared_count;
  return 1;
}

constexpr size_t kQueueBufferSize = 4048;
constexpr uint64_t kQueueMaxEntries = 512;
static_assert(kQueueMaxEntries * 2 + 1 + 2 <= kQueueBufferSize, "a full queue fits with room for one more entry");

char queue_buffer[kQueueBufferSize];
char* queue_head = nullptr;
uint64_t queue_len = 0;
uint64_t queue_entries = 0;
uint64_t queue_repeat = 0;
uint64_t queue_repeat_limit = 0;

}  // namespace

extern "C" VRN_API void vrn_clear_prepared_buffer(void) {
  memset(prepared_buffer, 0, sizeof prepared_buffer);
  prepared_count = 0;
  prepared_fixed = 0;
}

extern "C" VRN_API int vrn_add_prepared_buffer_req_data(const char* text) {
  return add_prepared(text, kRequestDataLimit);
}

extern "C" VRN_API void vrn_fix_prepared_buffer(void) { prepared_fixed = prepared_count; }

extern "C" VRN_API int vrn_add_prepared_buffer_dyn_data(const char* text) {
  return add_prepared(text, kPreparedSlots);
}

extern "C" VRN_API void vrn_restore_buffer_for_dynamic(void) { prepared_count = prepared_fixed; }
extern "C" VRN_API int vrn_is_prepared_buffer_fixed(void) { return prepared_fixed; }
extern "C" VRN_API int vrn_prepared_buffer_length(void) { return prepared_count; }

extern "C" VRN_API const char* vrn_prepared_buffer_get(int i) {
  return (i >= 0 && i < prepared_count) ? prepared_buffer[i] : nullptr;
}

extern "C" VRN_API void vrn_queue_buffer_init(uint64_t repeat_limit) {
  queue_repeat_limit = repeat_limit;
  queue_head = queue_buffer + kQueueBufferSize - 1;
  *queue_head = '\0';
  queue_len = 1;
  queue_entries = 0;
  queue_repeat = 0;
}

extern "C" VRN_API void vrn_queue_buffer_anyop(void) { ++queue_repeat; }

extern "C" VRN_API void vrn_queue_buffer_add(char code) {
  if (queue_head == nullptr) return;  // not initialised: there is no queue yet
  if (code == queue_head[0] && queue_repeat < queue_repeat_limit) {
    queue_repeat = 0;
    return;
  }
  if (queue_entries >= kQueueMaxEntries) {
    // Drop the oldest entry: the terminator moves two places to the front.
    queue_head[queue_len - 3] = '\0';
    queue_len -= 2;
  } else {
    ++queue_entries;
  }
  if (queue_head - queue_buffer < 2) {
    char* dest = queue_buffer + kQueueBufferSize - queue_len;
    memmove(dest, queue_head, queue_len);
    queue_head = dest;
  }
  queue_head -= 2;
  queue_head[0] = code;
  queue_head[1] = '|';
  queue_len += 2;
  queue_repeat = 0;
}

extern "C" VRN_API const char* vrn_queue_buffer_string(void) { return queue_head; }

extern "C" VRN_API void vrn_queue_buffer_uppercase_last(void) {
  if (queue_len != 0 && queue_head != nullptr)
    queue_head[0] = static_cast<char>(toupper(static_cast<unsigned char>(queue_head[0])));
}

extern "C" VRN_API uint64_t vrn_queue_buffer_string_len(void) { return queue_len == 0 ? 0 : queue_len - 1; }
