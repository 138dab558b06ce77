#include "shared-storage/dumper/scramble.h"

#include "util/coding.h"

namespace vrn {

void scramble(ScrambleState* st, const uint8_t* in, uint8_t* out, size_t n) {
  const uint8_t k = st->key;
  uint8_t s1 = st->s1, s2 = st->s2;
  size_t i = 0;
  for (; i < n && st->done + i < 2; ++i) {
    uint8_t s = in[i] ^ k;
    out[i] = s;
    s2 = s1;
    s1 = s;
  }
  for (; i < n; ++i) {
    uint8_t s = in[i] ^ s1 ^ s2 ^ k;
    out[i] = s;
    s2 = s1;
    s1 = s;
  }
  st->s1 = s1;
  st->s2 = s2;
  st->done += n;
}

void unscramble(ScrambleState* st, uint8_t* buf, size_t n) {
  const uint8_t k = st->key;
  uint8_t s1 = st->s1, s2 = st->s2;
  size_t i = 0;
  for (; i < n && st->done + i < 2; ++i) {
    uint8_t s = buf[i];
    buf[i] = s ^ k;
    s2 = s1;
    s1 = s;
  }
  // Eight bytes per step. `carry` holds the two stored bytes before the word
  // (s[i-2] low, s[i-1] high); the word shifted by one and two bytes with
  // them shifted in gives s[i-1..i+6] and s[i-2..i+5].
  const uint64_t kk = 0x0101010101010101ull * k;
  uint64_t carry = uint64_t(s2) | uint64_t(s1) << 8;
  for (; i + 8 <= n; i += 8) {
    uint64_t cur = load_u64(buf + i);
    uint64_t sh1 = (cur << 8) | (carry >> 8);
    uint64_t sh2 = (cur << 16) | carry;
    store_u64(buf + i, cur ^ sh1 ^ sh2 ^ kk);
    carry = cur >> 48;
  }
  s2 = uint8_t(carry);
  s1 = uint8_t(carry >> 8);
  for (; i < n; ++i) {
    uint8_t s = buf[i];
    buf[i] = s ^ s1 ^ s2 ^ k;
    s2 = s1;
    s1 = s;
  }
  st->s1 = s1;
  st->s2 = s2;
  st->done += n;
}

}  // namespace vrn
