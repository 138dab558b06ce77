// Replacing a file as one step: readers (PHP processes that map or load it)
// see either the old file or the complete new one, never a partial write.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace vrn {

// Writes len bytes to a temporary file beside path, flushes it to disk, sets
// `mode`, and renames it over path. Returns false, with the temporary file
// removed and path untouched, when any step fails (errno tells why).
bool write_file_atomically(const char* path, const void* data, size_t len, mode_t mode = 0644);

}  // namespace vrn
