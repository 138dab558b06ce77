// Reading memory that may have lost its backing: a page of a file mapping
// whose file was truncated in place kills the process with SIGBUS on a
// plain read, while the kernel's copy answers EFAULT.
#pragma once

#include <stddef.h>

namespace vrn {

// Copies n bytes from src to dst through the kernel; false (dst unspecified)
// when any of them cannot be read.
bool read_through_kernel(void* dst, const void* src, size_t n);

}  // namespace vrn
