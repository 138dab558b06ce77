// Server variables: the environment entries whose names are in a fixed set
// of 21, collected into the server-variable list for the host; the set test,
// a CRC-8 of a text and a checked read of one environment variable.
#include "context/env.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "vrn.h"

extern char** environ;

namespace {

// ---- Saved-name set: a static perfect hash ---------------------------------
//
// slot = length + weight[name[1]] + weight[name[10]] (names over 10) +
// weight[name[13]] (names over 13). Every member gets its own slot in 0..36;
// a character that occurs in no member at those positions weighs 37, which
// sends any name holding it past the table.

constexpr std::string_view kSavedNames[] = {
    "HTTP_HOST",          "SERVER_NAME",      "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",     "REQUEST_METHOD",   "REQUEST_URI",         "QUERY_STRING",
    "SCRIPT_URI",         "SCRIPT_NAME",      "SCRIPT_FILENAME",     "PHPE_REQUEST_URI",
    "PHPE_REQUEST_METHOD", "PHPE_REQUEST_SCHEME", "PHPE_SCRIPT_URI", "PHPE_DOCUMENT_ROOT",
    "PHPE_SERVER_NAME",   "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE",   "HTTP_JENKINS_JOB",
    "DOCUMENT_ROOT",
};
constexpr size_t kNameCount = std::size(kSavedNames);
constexpr int kSlots = 37;
constexpr size_t kMinName = 9;
constexpr size_t kMaxName = 20;

constexpr std::array<uint8_t, 256> make_weights() {
  std::array<uint8_t, 256> w{};
  for (auto& x : w) x = kSlots;
  struct CharWeight {
    char c;
    uint8_t w;
  };
  constexpr CharWeight used[] = {
      {'A', 18}, {'C', 6}, {'D', 18}, {'E', 2}, {'H', 2},  {'I', 15}, {'J', 8}, {'M', 8},
      {'N', 8},  {'O', 6}, {'R', 0},  {'S', 0}, {'T', 1},  {'U', 14}, {'_', 2},
  };
  for (const CharWeight& cw : used) w[static_cast<unsigned char>(cw.c)] = cw.w;
  return w;
}
constexpr std::array<uint8_t, 256> kWeight = make_weights();

constexpr unsigned slot_of(const char* name, size_t len) {
  unsigned s = static_cast<unsigned>(len) + kWeight[static_cast<unsigned char>(name[1])];
  if (len > 10) s += kWeight[static_cast<unsigned char>(name[10])];
  if (len > 13) s += kWeight[static_cast<unsigned char>(name[13])];
  return s;
}

struct Slot {
  const char* name;  // null for an empty slot
  uint8_t len;
};

constexpr std::array<Slot, kSlots> make_slots() {
  std::array<Slot, kSlots> t{};
  for (std::string_view n : kSavedNames) {
    unsigned s = slot_of(n.data(), n.size());
    if (s < kSlots) t[s] = Slot{n.data(), static_cast<uint8_t>(n.size())};
  }
  return t;
}
constexpr std::array<Slot, kSlots> kSlotTable = make_slots();

// Every member lands in its own slot of the table.
static_assert([] {
  for (std::string_view n : kSavedNames) {
    unsigned s = slot_of(n.data(), n.size());
    if (s >= kSlots || kSlotTable[s].name != n.data()) return false;
  }
  return true;
}(), "the saved-name hash is not perfect");
static_assert(kNameCount == 21);
static_assert([] {
  for (std::string_view n : kSavedNames)
    if (n.size() < kMinName || n.size() > kMaxName) return false;
  return true;
}());

const char* find_saved_name(const char* name, size_t len) {
  if (name == nullptr || len < kMinName || len > kMaxName) return nullptr;
  unsigned s = slot_of(name, len);
  if (s >= kSlots) return nullptr;
  const Slot& e = kSlotTable[s];
  if (e.name == nullptr || e.len != len || memcmp(e.name, name, len) != 0) return nullptr;
  return e.name;
}

// ---- The server-variable list -------------------------------------------

func_param_list global_server = {};

// Length of an entry's name: up to its first "=" within len bytes, or len.
size_t name_length(const char* entry, size_t len) {
  const void* eq = memchr(entry, '=', len);
  return eq ? static_cast<size_t>(static_cast<const char*>(eq) - entry) : len;
}

// Appends the entry of `len` bytes when its name is in the set.
void consider_entry(const char* entry, size_t len) {
  if (find_saved_name(entry, name_length(entry, len)) == nullptr) return;
  int max = len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
  vrn_add_func_param(&global_server, entry, max);
}

}  // namespace

namespace vrn::context {

void fill_global_server_from_file(const char* path) {
  vrn_free_func_params(&global_server);
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return;
  // Read the whole file, doubling the buffer whenever a read fills what was
  // asked for.
  size_t cap = 4096;
  char* buf = static_cast<char*>(malloc(cap));
  if (buf == nullptr) {
    fclose(f);
    return;
  }
  size_t used = 0;
  size_t ask = cap;
  for (;;) {
    size_t n = fread(buf + used, 1, ask, f);
    used += n;
    if (n != ask) break;
    char* grown = static_cast<char*>(realloc(buf, cap * 2));
    if (grown == nullptr) {
      fclose(f);
      free(buf);
      return;
    }
    buf = grown;
    ask = cap;
    cap *= 2;
  }
  fclose(f);
  // Entries end at a zero byte or at the end of the data.
  const char* p = buf;
  const char* end = buf + used;
  while (p < end) {
    const void* z = memchr(p, '\0', static_cast<size_t>(end - p));
    const char* entry_end = z ? static_cast<const char*>(z) : end;
    consider_entry(p, static_cast<size_t>(entry_end - p));
    p = entry_end + 1;
  }
  free(buf);
}

}  // namespace vrn::context

extern "C" VRN_API void vrn_init_global_server(void) {
  vrn_free_func_params(&global_server);
  char** env = environ;
  if (env != nullptr) {
    for (char** e = env; *e != nullptr; ++e) consider_entry(*e, strlen(*e));
    return;
  }
  vrn::context::fill_global_server_from_file("/proc/self/environ");
}

extern "C" VRN_API void vrn_init_global_server_no_env(void) { vrn_free_func_params(&global_server); }
extern "C" VRN_API void vrn_clean_global_server(void) { vrn_free_func_params(&global_server); }

extern "C" VRN_API void vrn_add_value_to_global_server(const char* text, int max) {
  vrn_add_func_param(&global_server, text, max);
}

extern "C" VRN_API func_param_list* vrn_get_global_server(void) { return &global_server; }

extern "C" VRN_API const char* vrn_env_filter_check(const char* name, uint32_t len) {
  return find_saved_name(name, len);
}

extern "C" VRN_API int vrn_need_save_env_variable(const char* entry, int len) {
  if (entry == nullptr || len <= 0) return 0;
  size_t n = static_cast<size_t>(len);
  return find_saved_name(entry, name_length(entry, n)) != nullptr ? 1 : 0;
}

namespace {

constexpr std::array<uint8_t, 256> make_crc_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t r = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b) r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ 0x31) : static_cast<uint8_t>(r << 1);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();

}  // namespace

extern "C" VRN_API uint8_t vrn_env_gencrc(const char* text) {
  uint8_t r = 0xFF;
  if (text == nullptr) return r;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) r = kCrcTable[r ^ *p];
  return r;
}

extern "C" VRN_API char* vrn_getenv(const char* name, const char* fallback) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const char* v = getenv(name);
  if (v != nullptr && v[0] != '\0') {
    bool clean = true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p && clean; ++p)
      clean = isalnum(*p) || *p == '-' || *p == '_';
    if (clean) return strdup(v);
  }
  if (fallback != nullptr && fallback[0] != '\0') return strdup(fallback);
  return nullptr;
}
