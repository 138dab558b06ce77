// CRC-32 of region dumps (polynomial 0x04C11DB7, MSB first, init 0, no final
// XOR) in three equivalent forms: the byte-at-a-time definition, slicing by
// eight, and folding with carry-less multiplication.
#include "shared-storage/dumper/dump_crc.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vrn {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0][b] is the CRC of the single byte b; tables[k][b] is the CRC of b
// followed by k zero bytes, so eight bytes fold in one step.
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b)
      t[k][b] = t[0][t[k - 1][b] >> 24] ^ (t[k - 1][b] << 8);
  return t;
}

constexpr Tables kTables = make_tables();

inline uint32_t bytewise(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t0 = kTables[0];
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ t0[(crc >> 24) ^ p[i]];
  return crc;
}

uint32_t sliced(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  while (n >= 8) {
    uint32_t hi = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) ^ crc;
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  return bytewise(crc, p, n);
}

#if defined(__x86_64__)

// x^d mod P: multiplying a 64-bit part by it moves the part d bits further
// along the message without changing the remainder.
constexpr uint64_t xpow_mod(unsigned d) {
  uint32_t r = 1;
  for (unsigned i = 0; i < d; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
  return r;
}

// Folding: the message is read as 128-bit blocks, most significant byte
// first. A block A = hi * x^64 + lo that lies d bits before block B is
// replaced by hi * (x^(d+64) mod P) + lo * (x^d mod P) and added to B; the
// remainder of the whole message is unchanged. Four blocks are folded side
// by side, then into one, and the last 128 bits and the tail go through the
// table: the CRC of those bytes is the CRC of the whole.
constexpr long long kX128 = xpow_mod(128), kX192 = xpow_mod(192), kX256 = xpow_mod(256),
                    kX320 = xpow_mod(320), kX384 = xpow_mod(384), kX448 = xpow_mod(448),
                    kX512 = xpow_mod(512), kX576 = xpow_mod(576);

#define VRN_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

VRN_CLMUL_TARGET inline __m128i load_be(const uint8_t* q) {
  const __m128i swap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), swap);
}

// a * x^d mod P, up to 96 bits, for k = (x^(d+64) mod P, x^d mod P).
VRN_CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

VRN_CLMUL_TARGET uint32_t folded(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i swap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i k512 = _mm_set_epi64x(kX576, kX512);
  const __m128i k384 = _mm_set_epi64x(kX448, kX384);
  const __m128i k256 = _mm_set_epi64x(kX320, kX256);
  const __m128i k128 = _mm_set_epi64x(kX192, kX128);

  // The running CRC joins the first four message bytes.
  __m128i x0 = _mm_xor_si128(load_be(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = load_be(p + 16), x2 = load_be(p + 32), x3 = load_be(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load_be(p));
    x1 = _mm_xor_si128(fold(x1, k512), load_be(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load_be(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load_be(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, k384), fold(x1, k256)),
                            _mm_xor_si128(fold(x2, k128), x3));
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load_be(p));
    p += 16;
    n -= 16;
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), _mm_shuffle_epi8(x, swap));
  return sliced(sliced(0, last, 16), p, n);
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}

#endif

}  // namespace

uint32_t dump_crc_update_bytewise(uint32_t crc, const void* data, size_t n) {
  return bytewise(crc, static_cast<const uint8_t*>(data), n);
}

uint32_t dump_crc_update_sliced(uint32_t crc, const void* data, size_t n) {
  return sliced(crc, static_cast<const uint8_t*>(data), n);
}

uint32_t dump_crc_update(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (n >= 256 && have_clmul()) return folded(crc, p, n);
#endif
  return sliced(crc, p, n);
}

}  // namespace vrn
