/*
 * Keeps the directory in one process-wide buffer that vrn_set_data_directory overwrites in place
 * and data_path reads, so text reached through an earlier data_dir pointer changes with the next
 * set.
 */
#include "util/data_dir.h"

#include <stdio.h>
#include <string.h>

#include <array>

#include "util/paths.h"
#include "vrn.h"

namespace {

using vrn::kPathMax;
// Constant-initialised with the default, so it holds it before any code runs.
constexpr std::array<char, kPathMax> default_dir() {
  std::array<char, kPathMax> a{};
  for (size_t i = 0; i < sizeof vrn::kDefaultDataDir; i++) a[i] = vrn::kDefaultDataDir[i];
  return a;
}
std::array<char, kPathMax> dir_buf = default_dir();
char* const current_dir = dir_buf.data();

static_assert(sizeof(vrn::kDefaultDataDir) < kPathMax);

}  // namespace

namespace vrn {

const char* data_dir() { return current_dir; }

bool data_path(char* out, size_t cap, const char* relative) {
  // The root already ends in a slash: "/" and "a" give "/a", not "//a".
  const char* sep = strcmp(current_dir, "/") == 0 ? "" : "/";
  int n = snprintf(out, cap, "%s%s%s", current_dir, sep, relative);
  // snprintf returns the length it needed without the terminator, so n == cap is already cut.
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    if (cap > 0) out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace vrn

extern "C" VRN_API int vrn_set_data_directory(const char* path) {
  if (path == nullptr) {
    memcpy(current_dir, vrn::kDefaultDataDir, sizeof vrn::kDefaultDataDir);
    return 0;
  }
  size_t len = strlen(path);
  while (len > 1 && path[len - 1] == '/') len--;
  // Refused before the copy, so the earlier directory stays in force.
  if (len == 0 || len >= kPathMax - 256) return -1;
  memcpy(current_dir, path, len);
  current_dir[len] = '\0';
  return 0;
}
