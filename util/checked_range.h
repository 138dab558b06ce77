// A range of stored bytes (a mapped file, a restored region, a buffer read
// from a file) and the one way to reach inside it: every access names an
// offset or a pointer and a size, and gets a pointer only when all of those
// bytes lie inside the range.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn {

struct CheckedRange {
  const unsigned char* base = nullptr;
  size_t length = 0;

  CheckedRange() = default;
  CheckedRange(const void* b, size_t n) : base(static_cast<const unsigned char*>(b)), length(n) {}

  // The `size` bytes at `offset`, or null when they do not all lie inside.
  const unsigned char* at(uint64_t offset, size_t size) const {
    if (base == nullptr || offset > length || size > length - offset) return nullptr;
    return base + offset;
  }
  // True when the `size` bytes at `p` lie inside.
  bool holds(const void* p, size_t size) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t lo = reinterpret_cast<uintptr_t>(base);
    return base != nullptr && a >= lo && a - lo <= length && size <= length - (a - lo);
  }
  // `p` itself when its `size` bytes lie inside, else null.
  template <class T>
  const T* within(const T* p, size_t size = sizeof(T)) const {
    return holds(p, size) ? p : nullptr;
  }
  // True when a NUL-terminated text starts at `p` and ends (its NUL
  // included) inside the range, within `max` bytes.
  bool holds_text(const char* p, size_t max) const {
    if (!holds(p, 1)) return false;
    size_t room = length - (reinterpret_cast<const unsigned char*>(p) - base);
    if (room > max) room = max;
    for (size_t i = 0; i < room; ++i) {
      if (p[i] == '\0') return true;
    }
    return false;
  }
};

}  // namespace vrn
