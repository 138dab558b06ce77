// Reading rules whitelist files into a map, their YAML dump, and the
// whitelist test the recognizers share.
#include "rules/whitelist.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "containers/map_index.h"
#include "context/settings.h"
#include "util/checked_range.h"
#include "util/coding.h"
#include "vrn.h"

namespace {

using vrn::load_u16;
using vrn::load_u32;

// A buffer a whitelist file was read into. The entries of `owner` point
// into it, and it lives until that map is released or is read into again
// while it holds no entries. Small files use the static buffer when no map
// holds it; any other file gets a heap block of its own size, this header
// in front.
struct WlBuffer {
  WlBuffer* next;           // next buffer in use
  const void* owner;        // the map whose entries point into data
  unsigned char* data;
  size_t size;              // bytes at data
  int32_t api_ver;          // version word of the file read into it
  bool referenced;          // scratch mark of prune_buffers_of
};
constexpr size_t kWlHeapHeader = (sizeof(WlBuffer) + 15) & ~size_t{15};

alignas(16) unsigned char wl_static_buffer[vrn::kWlStaticBufferSize];
WlBuffer wl_static = {nullptr, nullptr, wl_static_buffer, vrn::kWlStaticBufferSize, 3, false};
bool wl_static_in_use = false;
WlBuffer* wl_buffers = nullptr;  // every buffer some map holds
int32_t wl_api_ver = 3;          // version word of the file read last
vrn::whitelist_change_hook wl_change_hook = nullptr;

// The default entry is kept as a copy of its numbers (a version 4 count byte
// and up to 255 numbers, or 32 numbers), so that it stays readable whatever
// happens to the buffer it came from; it is read in the layout of its file.
constexpr size_t kDefaultCopySize = 1 + 4 * 255;
alignas(8) unsigned char wl_default_copy[kDefaultCopySize + 3];
const void* wl_default_entry = nullptr;
int32_t wl_default_ver = 3;

// A buffer of `size` bytes (at least 1), not yet in use; null when memory
// ran out.
WlBuffer* take_buffer(size_t size) {
#ifdef VRN_FUZZ_HEAP_COPIES
  // Fuzz builds only: every file goes into a heap block of exactly its size,
  // where a read past its end meets AddressSanitizer's red zone.
  constexpr bool kStaticAllowed = false;
#else
  constexpr bool kStaticAllowed = true;
#endif
  if (kStaticAllowed && size < vrn::kWlStaticBufferSize && !wl_static_in_use) {
    wl_static_in_use = true;
    return &wl_static;
  }
  auto* block = static_cast<unsigned char*>(malloc(kWlHeapHeader + size));
  if (block == nullptr) return nullptr;
  auto* b = reinterpret_cast<WlBuffer*>(block);
  *b = WlBuffer{nullptr, nullptr, block + kWlHeapHeader, size, 3, false};
  return b;
}

void give_back(WlBuffer* b) {
  if (b == &wl_static) {
    wl_static_in_use = false;
  } else {
    free(b);
  }
}

void keep_buffer(WlBuffer* b, const void* owner, int32_t api_ver) {
  b->owner = owner;
  b->api_ver = api_ver;
  b->next = wl_buffers;
  wl_buffers = b;
}

// Releases every buffer held for `owner`; true when there was one.
bool release_buffers_of(const void* owner) {
  bool any = false;
  for (WlBuffer** link = &wl_buffers; *link != nullptr;) {
    WlBuffer* b = *link;
    if (b->owner == owner) {
      *link = b->next;
      give_back(b);
      any = true;
    } else {
      link = &b->next;
    }
  }
  return any;
}

// True when the byte at p lies in b's data.
bool buffer_holds(const WlBuffer* b, const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(b->data);
  return at >= start && at - start < b->size;
}

// The buffer in use that holds the byte at p, or null.
const WlBuffer* buffer_holding(const void* p) {
  for (const WlBuffer* b = wl_buffers; b != nullptr; b = b->next) {
    if (buffer_holds(b, p)) return b;
  }
  return nullptr;
}

// Releases the buffers held for `map` that none of its entries points into
// any more (a later file replaced them all).
void prune_buffers_of(vrn::whitelist_map* map) {
  for (WlBuffer* b = wl_buffers; b != nullptr; b = b->next) b->referenced = false;
  string_map_iterator it = map_iter_();
  while (map_next_(&map->base, &it) != nullptr) {
    const void* entry = vrn::load_ptr(map_value_(&it));
    for (WlBuffer* b = wl_buffers; b != nullptr; b = b->next) {
      if (b->owner == map && buffer_holds(b, entry)) b->referenced = true;
    }
  }
  for (WlBuffer** link = &wl_buffers; *link != nullptr;) {
    WlBuffer* b = *link;
    if (b->owner == map && !b->referenced) {
      *link = b->next;
      give_back(b);
    } else {
      link = &b->next;
    }
  }
}

void report_change(const vrn::whitelist_map* map) {
  vrn::context::verdict_inputs_changed();
  if (wl_change_hook != nullptr) wl_change_hook(map);
}

void set_default(const unsigned char* entry, size_t bytes) {
  memset(wl_default_copy, 0, sizeof wl_default_copy);
  memcpy(wl_default_copy, entry, bytes);
  wl_default_entry = wl_default_copy;
  wl_default_ver = wl_api_ver;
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

// Each reader returns how many entries it stored into the map.
size_t read_v3(vrn::whitelist_map* map, unsigned char* buf, size_t len, int fd) {
  size_t stored = 0;
  const vrn::CheckedRange file(buf, len);
  for (size_t at = 4; file.at(at, vrn::kWlV3RecordSize) != nullptr; at += vrn::kWlV3RecordSize) {
    unsigned char* rec = buf + at;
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
    stored++;
  }
  return stored;
}

size_t read_v4(vrn::whitelist_map* map, unsigned char* buf, size_t len, int fd) {
  size_t stored = 0;
  // A record is taken only when it lies whole inside the file: its name
  // starts before the end, its count byte and the start of its first number
  // lie before the end, and its numbers end at or before the end.
  const vrn::CheckedRange file(buf, len);
  size_t at = 4;
  while (file.at(at, 2 + 1) != nullptr) {
    size_t name_len = load_u16(buf + at);
    size_t name_at = at + 2;
    size_t count_at = name_at + name_len;
    if (file.at(count_at, 1 + 1) == nullptr) break;
    unsigned char* entry = buf + count_at;
    size_t count = *entry;
    unsigned char* ids = entry + 1;
    if (file.at(count_at + 1, 4 * count) == nullptr) break;
    // The name must carry its NUL inside its own bytes.
    const char* name = reinterpret_cast<const char*>(buf + name_at);
    if (name_len == 0 || memchr(name, '\0', name_len) == nullptr) break;
    at = count_at + 1 + 4 * count;

    if (count == 0) {
      if (fd >= 0) dprintf(fd, "\"%s\": []\n", name);
      vrn::map_set<void*>(map, name, entry);
      stored++;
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
    stored++;
  }
  return stored;
}

// The reading steps shared by both readers. Returns false when the file
// cannot be opened (nothing written); otherwise `*close_rc` is fclose's.
bool read_file(vrn::whitelist_map* map, const char* path, int fd, int* close_rc) {
  // A map without entries needs none of the buffers read for it before.
  bool had_entries = map->base.entry_count != 0;
  if (!had_entries) release_buffers_of(map);
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  if (fd >= 0) dprintf(fd, "---\n");
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    *close_rc = fclose(f);
    return true;
  }
  size_t len = 0;
  WlBuffer* buf = nullptr;
  if (st.st_size > 0 && st.st_size <= INT32_MAX) buf = take_buffer(static_cast<size_t>(st.st_size));
  if (buf != nullptr) len = fread(buf->data, 1, static_cast<size_t>(st.st_size), f);
  size_t stored = 0;
  if (len > 0) {
    // A file shorter than the version word reads as its bytes, zero-extended.
    unsigned char word[4] = {};
    memcpy(word, buf->data, len < 4 ? len : 4);
    wl_api_ver = static_cast<int32_t>(load_u32(word));
    if (fd >= 0) dprintf(fd, "# API_VER: %u\n", static_cast<uint32_t>(wl_api_ver));
    if (wl_api_ver == 3 && len >= 4 && (len - 4) % vrn::kWlV3RecordSize == 0) {
      stored = read_v3(map, buf->data, len, fd);
    } else if (wl_api_ver == 4) {
      stored = read_v4(map, buf->data, len, fd);
    }
  }
  // A buffer no entry points into goes back at once.
  if (buf != nullptr) {
    if (stored > 0) {
      keep_buffer(buf, map, wl_api_ver);
      if (had_entries) prune_buffers_of(map);
    } else {
      give_back(buf);
    }
  }
  if (fd >= 0) dprintf(fd, "...\n");
  *close_rc = fclose(f);
  return true;
}

}  // namespace

namespace vrn {

namespace {
bool last_opened = false;  // whether the last read_whitelist opened its file
}  // namespace

int read_whitelist(whitelist_map* map, const char* path, int fd) {
  if (map == nullptr) return 0;
  int rc = 0;
  bool opened = path != nullptr && read_file(map, path, fd, &rc);
  last_opened = opened;
  // Also a file that does not open: the caller may have emptied the map.
  report_change(map);
  return opened ? rc : 0;
}

bool last_whitelist_opened() { return last_opened; }

int32_t whitelist_api_version() { return wl_api_ver; }
const void* whitelist_default_entry() { return wl_default_entry; }

namespace {

// Whether the entry `e`, laid out as API version `ver`, exempts `id`. With
// `whole_script` a first number 0 exempts every rule (a script's entry; the
// default entry gives 0 no such meaning).
bool entry_exempts(const unsigned char* e, int32_t ver, uint32_t id, bool whole_script) {
  if (ver == 3) return (whole_script && load_u32(e) == 0) || contains(e, kWlV3IdCount, id);
  if (ver == 4) {
    return e[0] != 0 && ((whole_script && load_u32(e + 1) == 0) || contains(e + 1, e[0], id));
  }
  return false;
}

}  // namespace

bool whitelist_exempts(const void* script_entry, uint32_t id) {
  if (wl_api_ver != 3 && wl_api_ver != 4) return false;
  if (script_entry != nullptr) {
    const WlBuffer* b = buffer_holding(script_entry);
    int32_t ver = b != nullptr ? b->api_ver : wl_api_ver;
    if (entry_exempts(static_cast<const unsigned char*>(script_entry), ver, id, true)) return true;
  }
  return wl_default_entry != nullptr &&
         entry_exempts(static_cast<const unsigned char*>(wl_default_entry), wl_default_ver, id, false);
}

void free_rules_whitelist(whitelist_map* map) {
  if (map == nullptr) return;
  static const unsigned char zero[sizeof(whitelist_map)] = {};
  if (memcmp(map, zero, sizeof zero) == 0) {
    // Nothing points into buffers still held for an emptied map.
    if (release_buffers_of(map)) report_change(map);
    return;
  }
  for (;;) {
    string_map_iterator it = map_iter_();
    const char* key = map_next_(&map->base, &it);
    if (key == nullptr) break;
    map_remove_(&map->base, key);
  }
  map_deinit_(&map->base);
  wl_default_entry = nullptr;
  memset(static_cast<void*>(map), 0, sizeof *map);
  release_buffers_of(map);
  report_change(map);
}

void forget_rules_whitelist(whitelist_map* map) {
  if (map == nullptr) return;
  wl_default_entry = nullptr;
  release_buffers_of(map);
  // The map's bytes may be unreadable: its index goes without a look at them.
  map_index_drop(&map->base);
  report_change(map);
}

void set_whitelist_change_hook(whitelist_change_hook hook) { wl_change_hook = hook; }

}  // namespace vrn

extern "C" VRN_API void vrn_read_whitelist_from_file2(rules_whitelist_map* map, const char* path,
                                                     int fd) {
  vrn::context::verdict_inputs_changed();
  vrn::read_whitelist(vrn::internal_map(map), path, fd);
}

extern "C" VRN_API int vrn_read_whitelist_from_file(rules_whitelist_map* map, const char* path) {
  vrn::context::verdict_inputs_changed();
  return vrn::read_whitelist(vrn::internal_map(map), path, -1);
}

extern "C" VRN_API void vrn_free_rules_whitelist(rules_whitelist_map* map) {
  vrn::context::verdict_inputs_changed();
  vrn::free_rules_whitelist(vrn::internal_map(map));
}

// Every buffer is held by the map it was read into and goes when that map
// is released, so none is left here that a map does not still need.
extern "C" VRN_API void vrn_free_wl_buffer(void) {}

extern "C" VRN_API int vrn_wl_item_comp(const void* a, const void* b) {
  uint32_t x = load_u32(a), y = load_u32(b);
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}
