// Scrambling of the region bytes in a region dump file, with the one-byte
// key K and p the plain bytes, s the stored bytes:
//   s[0] = p[0] ^ K, s[1] = p[1] ^ K,
//   s[i] = p[i] ^ s[i-1] ^ s[i-2] ^ K for i >= 2.
// Unscrambling reads only stored bytes, p[i] = s[i] ^ s[i-1] ^ s[i-2] ^ K,
// so it runs a word at a time; scrambling is serial by nature.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vrn {

// State carried from one piece of a scrambled run to the next: the two
// stored bytes before the piece, and how many bytes came before it (only
// the first two bytes of a run are special).
struct ScrambleState {
  uint8_t key = 0;
  uint8_t s1 = 0;      // stored byte i-1
  uint8_t s2 = 0;      // stored byte i-2
  uint64_t done = 0;   // bytes handled so far
  explicit ScrambleState(uint8_t k) : key(k) {}
};

// Scrambles n plain bytes from `in` into `out` (which may be the same
// buffer), continuing the run described by st.
void scramble(ScrambleState* st, const uint8_t* in, uint8_t* out, size_t n);

// Unscrambles n stored bytes in place, continuing the run described by st.
void unscramble(ScrambleState* st, uint8_t* buf, size_t n);

}  // namespace vrn
