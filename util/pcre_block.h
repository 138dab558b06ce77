// Checking a compiled PCRE block that comes from a file before it is run.
// PCRE trusts a compiled block: it takes the block's size, its name table
// and its code from the block's own header, so a block that was cut short
// or whose header was damaged makes pcre_exec read past the bytes that were
// actually loaded.
#pragma once

#include <stddef.h>

#include "util/pcre_layout.h"  // the fixed part of a compiled block

namespace vrn {

// The total size that the block at `block` states for itself, when it is a
// compiled pattern of this PCRE build (magic number and byte order, asked of
// pcre_fullinfo with PCRE_INFO_SIZE) whose stated size covers at least the
// fixed part and at most the `available` bytes that were loaded, and whose
// name table (after the fixed part) ends before the block does, so that the
// code PCRE starts from lies inside; 0 when it is not. Reads only inside
// those `available` bytes.
size_t pcre_block_size(const void* block, size_t available);

}  // namespace vrn
