// The parameter table of the intercepted call and the caller-owned parameter
// lists, with their debug log printers.
//
// Table layout: 11 entries of 1035 bytes. Entries 0 to 9 start with an
// 8-character prefix "PHPFP_A=" .. "PHPFP_J=" followed by the value, so an
// entry read from its start is one environment-style assignment; entry 10
// holds "PHPFP_NAM=" and is never written. The value area of an entry is 1027
// bytes and an add writes at most its first 1026, so the last byte of every
// entry stays zero.
//
// Beside the table each parameter keeps its whole value for the checks (see
// context/call_view.h). A value the table holds whole (at most 1024 bytes,
// no zero byte within) is read from its entry; any other is copied whole
// into the copy store, one buffer that grows by doubling and is reused from
// call to call (a request's calls allocate nothing once it is large enough;
// a store grown past kStoreKept is released when the table is cleared), or,
// for a value added through vrn_add_func_param_lent, read where the host
// keeps it.
//
// A lent value or a number (vrn_add_func_param_int) does not fill its table
// entry when it is added: the entry is written when something reads the
// table (the host's walks, the raw entries, the debug printer), all
// pending entries at once. A number is formatted only when a check reads
// it or the table is filled, so a call whose entry reads neither pays for
// neither.
#include "context/params.h"

#include <stdlib.h>
#include <string.h>

#include "vrn.h"

namespace {

using vrn::context::CallText;
using vrn::context::kParamEntrySize;
using vrn::context::kParamMax;
using vrn::context::kParamPrefixLen;
using vrn::context::kParamValueMax;

constexpr int kEntryCount = 11;

using vrn::context::params_detail::ready;
using vrn::context::params_detail::ready_bits;
using vrn::context::params_detail::ready_count;

char param_entries[kEntryCount][kParamEntrySize] = {
    "PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=", "PHPFP_F=",
    "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J=", "PHPFP_NAM=",
};
int param_lengths[kParamMax];
int& param_count_ = vrn::context::params_detail::count;

static_assert(kParamPrefixLen + kParamValueMax + 2 < kParamEntrySize,
              "an add writes at most value max + 2 bytes and leaves the last byte zero");

// Where the whole value of a parameter lies.
enum class Whole : unsigned char { table, store, lent, number };
struct WholeValue {
  Whole where;
  size_t offset;     // into the copy store
  const char* lent;  // the host's buffer
  size_t len;        // a number: 0 until it is formatted
  int64_t number;
};
WholeValue whole_values[kParamMax];
// The decimal texts of the number parameters, once formatted.
constexpr size_t kNumberText = 24;
char number_texts[kParamMax][kNumberText];
// Bit i: table entry i is not written yet (a lent value or a number).
uint32_t table_pending = 0;

// The copy store: `store_used` of `store_cap` bytes in use.
constexpr size_t kStoreFirst = 64 * 1024;
constexpr size_t kStoreKept = 1024 * 1024;
char* store = nullptr;
size_t store_cap = 0;
size_t store_used = 0;

// The store goes with the library: a host that unloads it (PHP unloads its
// extensions at shutdown) must not lose the buffer.
__attribute__((destructor)) void release_store_at_unload() {
  free(store);
  store = nullptr;
  store_cap = 0;
  store_used = 0;
}

// Room for `need` more bytes in the store; false when memory ran out.
bool store_reserve(size_t need) {
  if (need > SIZE_MAX - store_used) return false;
  size_t want = store_used + need;
  if (want <= store_cap) return true;
  size_t cap = store_cap != 0 ? store_cap : kStoreFirst;
  while (cap < want) cap = cap > SIZE_MAX / 2 ? want : cap * 2;
  char* grown = static_cast<char*>(realloc(store, cap));
  if (grown == nullptr) return false;
  store = grown;
  store_cap = cap;
  return true;
}

// Records where the whole value of parameter i lies, after the table entry
// was written; false when it had to be copied and memory ran out. The table
// holds it whole when its copy is exactly the `len` bytes and a zero byte.
bool keep_whole(int i, const char* value, size_t len, bool lend) {
  WholeValue& w = whole_values[i];
  w.len = len;
  const char* area = param_entries[i] + kParamPrefixLen;
  if (len <= kParamValueMax && strnlen(area, len + 1) == len) {
    w.where = Whole::table;
  } else if (lend) {
    w.where = Whole::lent;
    w.lent = value;
  } else {
    if (!store_reserve(len + 1)) return false;
    memcpy(store + store_used, value, len);
    store[store_used + len] = '\0';
    w.where = Whole::store;
    w.offset = store_used;
    store_used += len + 1;
  }
  return true;
}

// The length table entry i records for a value of `len` bytes.
int recorded_length(uint64_t len) {
  return len <= kParamValueMax ? static_cast<int>(len) : static_cast<int>(kParamValueMax - 1);
}

// Writes table entry i for `len` bytes of `value`. A value up to 1024 keeps
// len + 1 bytes; a longer one keeps 1024 (recorded as 1023). Copying stops
// after the first zero byte and the rest of the span is zero-filled.
void write_entry(int i, const char* value, uint64_t len) {
  char* area = param_entries[i] + kParamPrefixLen;
  size_t span = len <= kParamValueMax ? static_cast<size_t>(len) + 1 : kParamValueMax;
  strncpy(area, value, span);
  // When the host's text is longer than the span, no zero byte was copied;
  // end the text right after it so that no byte of an earlier value follows.
  area[span] = '\0';
}

// The decimal text of number parameter i, formatted on its first read.
CallText number_text(int i) {
  WholeValue& w = whole_values[i];
  if (w.len == 0) {
    char* out = number_texts[i];
    uint64_t u = w.number < 0 ? 0 - static_cast<uint64_t>(w.number) : static_cast<uint64_t>(w.number);
    char digits[kNumberText];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    size_t at = 0;
    if (w.number < 0) out[at++] = '-';
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
    w.len = at;
  }
  return {number_texts[i], w.len};
}

CallText whole_value(int i) {
  const WholeValue& w = whole_values[i];
  switch (w.where) {
    case Whole::store:
      return {store + w.offset, w.len};
    case Whole::lent:
      return {w.lent, w.len};
    case Whole::number:
      return number_text(i);
    default:
      return {param_entries[i] + kParamPrefixLen, w.len};
  }
}

// Notes where the whole value of parameter i lies for whole_params, when
// that cannot change until the parameter is replaced: a lent value or the
// table's copy (not the copy store, which moves as it grows, nor a number
// still to be formatted).
void note_ready(int i) {
  const WholeValue& w = whole_values[i];
  if (w.where == Whole::lent || w.where == Whole::table) {
    ready[i] = whole_value(i);
    ready_bits |= 1u << i;
    if (ready_count == i) ready_count = i + 1;
  } else {
    ready_bits &= ~(1u << i);
  }
}

// Writes the table entries that are still pending.
void fill_table() {
  for (uint32_t bits = table_pending; bits != 0; bits &= bits - 1) {
    int i = __builtin_ctz(bits);
    CallText t = whole_value(i);
    write_entry(i, t.ptr, t.len);
    param_lengths[i] = recorded_length(t.len);
  }
  table_pending = 0;
}

int add_param(const char* value, uint64_t len, bool lend) {
  if (param_count_ >= kParamMax) return -1;
  int i = param_count_;
  const bool none = value == nullptr;
  if (none) value = "";
  if (lend && !none && len <= SIZE_MAX - 1) {
    // Read in place; the table entry is written when the table is read.
    whole_values[i] = {Whole::lent, 0, value, static_cast<size_t>(len), 0};
    param_lengths[i] = recorded_length(len);
    table_pending |= 1u << i;
    note_ready(i);
    param_count_ = i + 1;
    return 0;
  }
  int recorded = recorded_length(len);
  write_entry(i, value, len);
  if (none) {
    // No bytes to keep whole; the table records the length as given.
    whole_values[i] = {Whole::table, 0, nullptr, 0, 0};
  } else if (len > SIZE_MAX - 1 || !keep_whole(i, value, static_cast<size_t>(len), lend)) {
    return -1;  // the count is unchanged: nothing is recorded
  }
  param_lengths[i] = recorded;
  table_pending &= ~(1u << i);
  note_ready(i);
  param_count_ = i + 1;
  return 0;
}

int add_number(int64_t value) {
  if (param_count_ >= kParamMax) return -1;
  int i = param_count_;
  whole_values[i] = {Whole::number, 0, nullptr, 0, value};
  table_pending |= 1u << i;
  note_ready(i);
  param_count_ = i + 1;
  return 0;
}

bool valid_index(int i) { return i >= 0 && i < param_count_ && i < kParamMax; }

const char* lookup(int* index, int* len_out, bool advance) {
  if (index == nullptr) {
    if (len_out != nullptr) *len_out = 0;
    return nullptr;
  }
  int i = *index;
  if (table_pending != 0) fill_table();
  if (!valid_index(i)) {
    *index = -1;
    if (len_out != nullptr) *len_out = 0;
    return nullptr;
  }
  if (len_out != nullptr) *len_out = param_lengths[i];
  if (advance) *index = i + 1;
  return param_entries[i] + kParamPrefixLen;
}

// Writes the first record of a parameter line, then each value, then the end.
template <typename ForEach>
void print_line(const char* func_name, const char* log_path, ForEach for_each) {
  vrn_write_debug_log(log_path, 2, "FUNC PARAMS %s:", func_name != nullptr ? func_name : "(null)");
  for_each([&](const char* v) { vrn_write_debug_log(log_path, 0, "%s,", v != nullptr ? v : ""); });
  vrn_write_debug_log(log_path, 3, "%s", "");
}

}  // namespace

namespace vrn::context {

const char* param_value(int i) {
  if (table_pending != 0) fill_table();
  return param_entries[i] + kParamPrefixLen;
}
int param_length(int i) {
  if (table_pending != 0) fill_table();
  return param_lengths[i];
}

CallText whole_param(int i) { return whole_value(i); }

namespace params_detail {

int count = 0;
uint32_t ready_bits = 0;
int ready_count = 0;
CallText ready[kParamMax];

int whole_params_slow(int n, CallText* out) {
  for (int i = 0; i < n; i++) out[i] = whole_value(i);
  return n;
}

}  // namespace params_detail

size_t param_store_capacity() { return store_cap; }

}  // namespace vrn::context

extern "C" VRN_API int vrn_add_func_param_new(const char* value, uint64_t len) {
  return add_param(value, len, false);
}
extern "C" VRN_API int vrn_add_func_param_value_new(const char* value, uint64_t len) {
  return add_param(value, len, false);
}
extern "C" VRN_API int vrn_add_func_param_value_add_new(const char* value, uint64_t len) {
  return add_param(value, len, false);
}
extern "C" VRN_API int vrn_add_func_param_lent(const char* value, uint64_t len) {
  return add_param(value, len, true);
}
extern "C" VRN_API int vrn_add_func_param_int(int64_t value) { return add_number(value); }

extern "C" VRN_API void vrn_free_func_params_new(void) {
  param_count_ = 0;
  ready_count = 0;
  table_pending = 0;
  store_used = 0;
  if (store_cap > kStoreKept) {
    free(store);
    store = nullptr;
    store_cap = 0;
  }
}

extern "C" VRN_API const char* vrn_get_params_new(int* iter, int* len_out) {
  return lookup(iter, len_out, true);
}

extern "C" VRN_API const char* vrn_get_params_index_new(int* index, int* len_out) {
  return lookup(index, len_out, false);
}

extern "C" VRN_API int vrn_get_params_new_numb(void) { return param_count_; }

extern "C" VRN_API const char* vrn_get_params_new_raw(int i) {
  if (table_pending != 0) fill_table();
  return valid_index(i) ? param_entries[i] : nullptr;
}

extern "C" VRN_API void vrn_print_params_new(const char* func_name, const char* log_path) {
  if (log_path == nullptr || param_count_ == 0) return;
  if (table_pending != 0) fill_table();
  print_line(func_name, log_path, [](auto&& emit) {
    int n = param_count_ < kParamMax ? param_count_ : kParamMax;
    for (int i = 0; i < n; ++i) emit(param_entries[i] + kParamPrefixLen);
  });
}

// ---- Parameter lists -------------------------------------------------------

extern "C" VRN_API int vrn_add_func_param_value_add(func_param_list* list, const char* value,
                                                    const char* extra, int max) {
  if (list == nullptr) return -1;
  auto* node = static_cast<func_param_node*>(calloc(1, sizeof(func_param_node)));
  if (node == nullptr) {
    list->failed = 1;
    return -1;
  }
  int limit = max > static_cast<int>(kParamValueMax) ? static_cast<int>(kParamValueMax) : max;
  if (limit < 0) limit = 0;
  node->limit = limit;
  if (value == nullptr) value = "";
  size_t n = strnlen(value, static_cast<size_t>(limit));
  node->value = static_cast<char*>(malloc(n + 1));
  if (node->value == nullptr) {
    free(node);
    list->failed = 1;
    return -1;
  }
  memcpy(node->value, value, n);
  node->value[n] = '\0';
  if (extra != nullptr) {
    node->extra = strdup(extra);
    if (node->extra == nullptr) {
      free(node->value);
      free(node);
      list->failed = 1;
      return -1;
    }
  }
  if (list->tail == nullptr || list->head == nullptr) {
    node->position = 1;
    list->head = node;
    list->count = 1;
  } else {
    node->position = list->tail->position + 1;
    list->tail->next = node;
    list->count += 1;
  }
  list->tail = node;
  return 0;
}

extern "C" VRN_API int vrn_add_func_param(func_param_list* list, const char* value, int max) {
  return vrn_add_func_param_value_add(list, value, nullptr, max);
}

extern "C" VRN_API int vrn_add_func_param_value(func_param_list* list, const char* value,
                                                int64_t unused, int max) {
  return vrn_add_func_param_value_add(list, value, nullptr, max);
}

extern "C" VRN_API void vrn_free_func_params(func_param_list* list) {
  if (list == nullptr || list->head == nullptr) return;
  func_param_node* n = list->head;
  while (n != nullptr) {
    func_param_node* next = n->next;
    free(n->value);
    free(n->extra);
    free(n);
    n = next;
  }
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
}

extern "C" VRN_API void vrn_print_params(const func_param_list* list, const char* func_name,
                                         const char* log_path) {
  if (log_path == nullptr || list == nullptr) return;
  print_line(func_name, log_path, [list](auto&& emit) {
    for (const func_param_node* n = list->head; n != nullptr; n = n->next) emit(n->value);
  });
}
