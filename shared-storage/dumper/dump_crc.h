// Checksum of region dump files: CRC-32 over the polynomial 0x04C11DB7,
// bits taken most significant first (no reflection), initial value 0 and no
// final XOR. The check value over the ASCII digits "123456789" is 0x89A1897F.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn {

// Continues a checksum over n more bytes; start with crc = 0. Uses
// carry-less multiplication where the processor has it, otherwise eight
// bytes per step through slicing tables; the result is always that of the
// byte-at-a-time definition.
uint32_t dump_crc_update(uint32_t crc, const void* data, size_t n);

inline uint32_t dump_crc(const void* data, size_t n) { return dump_crc_update(0, data, n); }

// The defining form, one byte per step:
// crc = (crc << 8) ^ table[(crc >> 24) ^ byte]. Kept as the reference the
// fast forms are tested against.
uint32_t dump_crc_update_bytewise(uint32_t crc, const void* data, size_t n);

// The table-only fast form (no carry-less multiplication), exposed so tests
// cover it on machines that would otherwise take the other path.
uint32_t dump_crc_update_sliced(uint32_t crc, const void* data, size_t n);

}  // namespace vrn
