// Little-endian loads and stores of stored data. Region payloads, dumps and
// mapped files carry no alignment, so every multi-byte field is read and
// written through memcpy here, never through a cast pointer.
#pragma once

#include <stdint.h>
#include <string.h>

namespace vrn {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored data is little-endian");

inline uint16_t load_u16(const void* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32(const void* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load_u64(const void* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void* load_ptr(const void* p) {
  void* v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void store_u16(void* p, uint16_t v) { memcpy(p, &v, sizeof v); }
inline void store_u32(void* p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void store_u64(void* p, uint64_t v) { memcpy(p, &v, sizeof v); }
inline void store_ptr(void* p, const void* v) { memcpy(p, &v, sizeof v); }

}  // namespace vrn
