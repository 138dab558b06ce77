// Small text helpers of the host interface: SHA-256 as hex text, trimming,
// number-to-text conversion, bounded appending and a prefix test.

// The danger-mark check forms a marker name per file named by a call. The
// one-shot SHA256() of libcrypto 3 looks the algorithm up on every call,
// which costs several times the digest of a path; the context form used
// below does not, and allocates nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <ctype.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "vrn/util.h"

namespace vrn {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Digits of `value` in `base`, least significant first, then reversed in
// place. Values of 0 or below give "0": negative numbers get no sign.
template <typename T>
int to_text(T value, char* buf, T base) {
  static_assert(std::is_signed_v<T>);
  if (buf == nullptr) return 0;
  if (value <= 0) {
    buf[0] = '0';
    buf[1] = '\0';
    return 1;
  }
  // Base 0 would divide by zero, base 1 never end, and digits beyond z
  // have no letter.
  if (base < 2 || base > 36) {
    buf[0] = '\0';
    return 0;
  }
  int n = 0;
  while (value > 0) {
    buf[n++] = kDigits[value % base];
    value /= base;
  }
  for (int a = 0, b = n - 1; a < b; ++a, --b) {
    char t = buf[a];
    buf[a] = buf[b];
    buf[b] = t;
  }
  buf[n] = '\0';
  return n;
}

}  // namespace
}  // namespace vrn

extern "C" VRN_API void vrn_make_sha256_ex(const void* data, size_t len, char* hex_out) {
  if (hex_out == nullptr || (data == nullptr && len > 0)) return;
  static const unsigned char kEmpty = 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const unsigned char* bytes = data != nullptr ? static_cast<const unsigned char*>(data) : &kEmpty;
#if OPENSSL_VERSION_MAJOR < 4
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes, len);
  SHA256_Final(digest, &ctx);
#else
  SHA256(bytes, len, digest);
#endif
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex_out[2 * i] = vrn::kHexDigits[digest[i] >> 4];
    hex_out[2 * i + 1] = vrn::kHexDigits[digest[i] & 0x0f];
  }
}

extern "C" VRN_API char* vrn_my_strtrim(const char* text) {
  if (text == nullptr) return nullptr;
  const char* begin = text;
  while (*begin != '\0' && isspace(static_cast<unsigned char>(*begin))) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  size_t n = static_cast<size_t>(end - begin);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, begin, n);
  copy[n] = '\0';
  return copy;
}

extern "C" VRN_API int vrn_itoa(int value, char* buf, int base) {
  return vrn::to_text<int>(value, buf, base);
}

extern "C" VRN_API int vrn_ltoa(int64_t value, char* buf, int64_t base) {
  return vrn::to_text<int64_t>(value, buf, base);
}

extern "C" VRN_API int vrn_lltoa(long long value, char* buf, int64_t base) {
  return vrn::to_text<long long>(value, buf, static_cast<long long>(base));
}

extern "C" VRN_API int vrn_hex(uint64_t value, char* out) {
  if (out == nullptr) return 0;
  int n = 0;
  for (int shift = 60; shift >= 0; shift -= 4) {
    unsigned d = static_cast<unsigned>((value >> shift) & 0x0f);
    if (n == 0 && d == 0) continue;  // no leading zeros
    out[n++] = vrn::kHexDigits[d];
  }
  out[n] = '\0';
  return n;
}

extern "C" VRN_API void vrn_strnadd(char* buf, const char* src, size_t src_len, size_t buf_size,
                                    size_t* remaining) {
  if (buf == nullptr || remaining == nullptr) return;
  size_t free_count = *remaining;
  // A free count above the buffer's size would put the write position in
  // front of the buffer.
  if (free_count > buf_size) return;
  size_t n = src_len < free_count ? src_len : free_count;
  if (n > 0 && src == nullptr) return;
  char* at = buf + (buf_size - free_count);
  if (n > 0) memcpy(at, src, n);
  free_count -= n;
  *remaining = free_count;
  if (free_count > 0) at[n] = '\0';
}

extern "C" VRN_API int vrn_has_prefix(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}
