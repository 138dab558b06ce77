// Reading rules whitelist files into a map, their YAML dump, and the
// whitelist test the recognizers share.
#include "rules/whitelist.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "util/checked_range.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::load_u16;
using vrn::load_u32;

// The whole file read last. Map entries point into it.
alignas(8) unsigned char wl_static_buffer[vrn::kWlStaticBufferSize];
unsigned char* wl_buffer = wl_static_buffer;
int32_t wl_buffer_size = static_cast<int32_t>(vrn::kWlStaticBufferSize);
int32_t wl_api_ver = 3;

// The default entry is kept as a copy of its numbers (a version 4 count byte
// and up to 255 numbers, or 32 numbers), so that it stays readable when a
// later file overwrites or replaces the buffer it came from.
constexpr size_t kDefaultCopySize = 1 + 4 * 255;
alignas(8) unsigned char wl_default_copy[kDefaultCopySize + 3];
const void* wl_default_entry = nullptr;

void set_default(const unsigned char* entry, size_t bytes) {
  memset(wl_default_copy, 0, sizeof wl_default_copy);
  memcpy(wl_default_copy, entry, bytes);
  wl_default_entry = wl_default_copy;
}

void sort_ids(unsigned char* ids, size_t n) { qsort(ids, n, 4, vrn_wl_item_comp); }

// Binary search for id in n numbers sorted in descending order.
bool contains(const unsigned char* ids, size_t n, uint32_t id) {
  size_t low = 0, high = n;
  while (low < high) {
    size_t mid = (low + high) / 2;
    uint32_t v = load_u32(ids + 4 * mid);
    if (v > id) {
      low = mid + 1;
    } else if (v < id) {
      high = mid;
    } else {
      return true;
    }
  }
  return false;
}

void dump_padding(int fd, const unsigned char* ids) {
  if (reinterpret_cast<uintptr_t>(ids) % 4 != 0) {
    dprintf(fd, "# rules bad padding warning [%p]\n", static_cast<const void*>(ids));
  } else {
    dprintf(fd, "# rules padding ok [%p]\n", static_cast<const void*>(ids));
  }
}

void read_v3(vrn::whitelist_map* map, size_t len, int fd) {
  const vrn::CheckedRange file(wl_buffer, len);
  for (size_t at = 4; file.at(at, vrn::kWlV3RecordSize) != nullptr; at += vrn::kWlV3RecordSize) {
    unsigned char* rec = wl_buffer + at;
    // A path without its NUL ends at the last byte of its field.
    rec[vrn::kWlV3PathOffset + vrn::kWlV3PathSize - 1] = '\0';
    const char* path = reinterpret_cast<const char*>(rec + vrn::kWlV3PathOffset);
    unsigned char* ids = rec + vrn::kWlV3IdsOffset;
    bool any = false;
    for (size_t i = 0; i < vrn::kWlV3IdCount; i++) any |= load_u32(ids + 4 * i) != 0;
    if (fd >= 0) {
      if (!any) {
        dprintf(fd, "\"%s\": []\n", path);
      } else {
        dprintf(fd, "\"%s\":\n", path);
        dump_padding(fd, ids);
        for (size_t i = 0; i < vrn::kWlV3IdCount; i++) {
          uint32_t v = load_u32(ids + 4 * i);
          if (v != 0) dprintf(fd, "- %u\n", v);
        }
      }
    }
    if (any) sort_ids(ids, vrn::kWlV3IdCount);
    if (path[0] == '\0' && wl_default_entry == nullptr && any) {
      set_default(ids, 4 * vrn::kWlV3IdCount);
      continue;
    }
    vrn::map_set<void*>(map, path, ids);
  }
}

void read_v4(vrn::whitelist_map* map, size_t len, int fd) {
  // A record is taken only when it lies whole inside the file: its name
  // starts before the end, its count byte and the start of its first number
  // lie before the end, and its numbers end at or before the end.
  const vrn::CheckedRange file(wl_buffer, len);
  size_t at = 4;
  while (file.at(at, 2 + 1) != nullptr) {
    size_t name_len = load_u16(wl_buffer + at);
    size_t name_at = at + 2;
    size_t count_at = name_at + name_len;
    if (file.at(count_at, 1 + 1) == nullptr) break;
    unsigned char* entry = wl_buffer + count_at;
    size_t count = *entry;
    unsigned char* ids = entry + 1;
    if (file.at(count_at + 1, 4 * count) == nullptr) break;
    // The name must carry its NUL inside its own bytes.
    const char* name = reinterpret_cast<const char*>(wl_buffer + name_at);
    if (name_len == 0 || memchr(name, '\0', name_len) == nullptr) break;
    at = count_at + 1 + 4 * count;

    if (count == 0) {
      if (fd >= 0) dprintf(fd, "\"%s\": []\n", name);
      vrn::map_set<void*>(map, name, entry);
      continue;
    }
    bool any = false;
    for (size_t i = 0; i < count; i++) any |= load_u32(ids + 4 * i) != 0;
    if (fd >= 0) {
      dprintf(fd, "\"%s\":\n", name);
      dump_padding(fd, ids);
      for (size_t i = 0; i < count; i++) dprintf(fd, "- %u\n", load_u32(ids + 4 * i));
    }
    if (any) sort_ids(ids, count);
    if (name[0] == '\0' && wl_default_entry == nullptr && any) {
      set_default(entry, 1 + 4 * count);
      continue;
    }
    vrn::map_set<void*>(map, name, entry);
  }
}

void release_buffer() {
  if (wl_buffer != wl_static_buffer) free(wl_buffer);
  wl_buffer = wl_static_buffer;
  wl_buffer_size = static_cast<int32_t>(vrn::kWlStaticBufferSize);
}

// The reading steps shared by both readers. Returns false when the file
// cannot be opened (nothing written); otherwise `*close_rc` is fclose's.
bool read_file(vrn::whitelist_map* map, const char* path, int fd, int* close_rc) {
  if (map == nullptr || path == nullptr) return false;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  if (fd >= 0) dprintf(fd, "---\n");
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    *close_rc = fclose(f);
    return true;
  }
  size_t len = 0;
  bool have_buffer = true;
  if (st.st_size < 0 || st.st_size > INT32_MAX) {
    have_buffer = false;
  } else if (st.st_size >= wl_buffer_size) {
    release_buffer();
    auto* fresh = static_cast<unsigned char*>(malloc(static_cast<size_t>(st.st_size)));
    if (fresh == nullptr) {
      have_buffer = false;
    } else {
      wl_buffer = fresh;
      wl_buffer_size = static_cast<int32_t>(st.st_size);
    }
  }
  if (have_buffer) len = fread(wl_buffer, 1, static_cast<size_t>(st.st_size), f);
  if (len > 0) {
    // A file shorter than the version word reads as its bytes, zero-extended.
    unsigned char word[4] = {};
    memcpy(word, wl_buffer, len < 4 ? len : 4);
    wl_api_ver = static_cast<int32_t>(load_u32(word));
    if (fd >= 0) dprintf(fd, "# API_VER: %u\n", static_cast<uint32_t>(wl_api_ver));
    if (wl_api_ver == 3 && len >= 4 && (len - 4) % vrn::kWlV3RecordSize == 0) {
      read_v3(map, len, fd);
    } else if (wl_api_ver == 4) {
      read_v4(map, len, fd);
    }
  }
  if (fd >= 0) dprintf(fd, "...\n");
  *close_rc = fclose(f);
  return true;
}

}  // namespace

namespace vrn {

int read_whitelist(whitelist_map* map, const char* path, int fd) {
  int rc = 0;
  if (!read_file(map, path, fd, &rc)) return 0;
  return rc;
}

int32_t whitelist_api_version() { return wl_api_ver; }
const void* whitelist_default_entry() { return wl_default_entry; }

bool whitelist_exempts(const void* script_entry, uint32_t id) {
  const auto* s = static_cast<const unsigned char*>(script_entry);
  const auto* d = static_cast<const unsigned char*>(wl_default_entry);
  if (wl_api_ver == 3) {
    if (s != nullptr && (load_u32(s) == 0 || contains(s, kWlV3IdCount, id))) return true;
    return d != nullptr && contains(d, kWlV3IdCount, id);
  }
  if (wl_api_ver == 4) {
    if (s != nullptr && s[0] != 0 && (load_u32(s + 1) == 0 || contains(s + 1, s[0], id))) return true;
    return d != nullptr && contains(d + 1, d[0], id);
  }
  return false;
}

void free_rules_whitelist(whitelist_map* map) {
  if (map == nullptr) return;
  static const unsigned char zero[sizeof(whitelist_map)] = {};
  if (memcmp(map, zero, sizeof zero) == 0) return;
  for (;;) {
    string_map_iterator it = map_iter_();
    const char* key = map_next_(&map->base, &it);
    if (key == nullptr) break;
    map_remove_(&map->base, key);
  }
  map_deinit_(&map->base);
  wl_default_entry = nullptr;
  memset(static_cast<void*>(map), 0, sizeof *map);
}

}  // namespace vrn

extern "C" VRN_API void vrn_read_whitelist_from_file2(void* map, const char* path, int fd) {
  vrn::read_whitelist(static_cast<vrn::whitelist_map*>(map), path, fd);
}

extern "C" VRN_API int vrn_read_whitelist_from_file(void* map, const char* path) {
  return vrn::read_whitelist(static_cast<vrn::whitelist_map*>(map), path, -1);
}

extern "C" VRN_API void vrn_free_rules_whitelist(void* map) {
  vrn::free_rules_whitelist(static_cast<vrn::whitelist_map*>(map));
}

extern "C" VRN_API void vrn_free_wl_buffer(void) { release_buffer(); }

extern "C" VRN_API int vrn_wl_item_comp(const void* a, const void* b) {
  uint32_t x = load_u32(a), y = load_u32(b);
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}
